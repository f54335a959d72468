#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Remakes the thread tables of docs/performance.md.

  separate  N threads of one process encoding separate images against N
            processes doing the same (bench/threads_bench), on the corpus
            photos (0.14 to 0.26 MP) and on a mosaic of them (1.6 MP),
            standard and -Q50, N = 1, 2, 4, 8 and every CPU this process
            may run on
  default   `TOLM e` under `taskset -c` of three CPUs: the threads it starts
            by default, and its speed beside an earlier build's default
            (--baseline, one that took every CPU of the machine), interleaved
            round after round on a 3.2 MP mosaic

    /usr/bin/python3 bench/threads.py [--build build/release] [--rounds 3]
        [--baseline OLD_TOLM] [separate] [default]

The load of the machine (uptime) is printed beside each table: rerun on a
quiet machine for figures that stand for the code alone.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import speed  # noqa: E402


def most_threads(argv):
    """Runs argv and returns the most threads its process had at once."""
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    most = 0
    while child.poll() is None:
        try:
            most = max(most, len(os.listdir(f"/proc/{child.pid}/task")))
        except OSError:
            pass
        time.sleep(0.002)
    return most


def default_section(args, work, parts):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 4:
        print("default: needs four CPUs or more")
        return
    three = ",".join(map(str, cpus[:3]))
    w, h, rows = speed.mosaic(parts, 6, 4)
    image = os.path.join(work, "mosaic6x4.bmp")
    speed.write_bmp24(image, w, h, rows)
    program = os.path.join(args.build, "TOLM")
    out = os.path.join(work, "out.tlm")
    if not args.baseline:
        print("default: needs --baseline, an earlier TOLM to compare with")
        return
    ways = {"default": [program, "e", image, out], "the earlier build's default": [args.baseline, "e", image, out]}
    load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    print(f"\ntaskset -c {three}, {w} x {h} ({w * h / 1e6:.1f} MP); {load}")
    for label, argv in ways.items():
        print(f"  {label}: at most {most_threads(['taskset', '-c', three] + argv)} threads in the process")
    times = {label: [] for label in ways}
    for _ in range(args.rounds * 3):
        for label, argv in ways.items():
            start = time.perf_counter()
            subprocess.run(["taskset", "-c", three] + argv, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            times[label].append(time.perf_counter() - start)
    base = statistics.median(times["the earlier build's default"])
    for label in ways:
        m = statistics.median(times[label])
        print(f"  {label}: {w * h / 1e6 / m:.1f} MP/s, {base / m:.2f}x the earlier build's (median of {len(times[label])})")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(speed.ROOT, "build", "release"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--counts", default=None, help="thread counts, e.g. 1,2,4,8,15")
    parser.add_argument("--baseline", help="an earlier TOLM, for the default section")
    parser.add_argument("sections", nargs="*", choices=("separate", "default"), default=[])
    args = parser.parse_args()
    sections = args.sections or ["separate", "default"]
    cpus = len(os.sched_getaffinity(0))
    counts = args.counts or ",".join(str(n) for n in sorted({1, 2, 4, 8, cpus}) if n <= cpus)
    corpus = os.path.join(speed.ROOT, "tests", "corpus")
    photos = [os.path.join(corpus, n) for n in sorted(os.listdir(corpus)) if n.endswith(".bmp")]
    with tempfile.TemporaryDirectory() as work:
        parts = [speed.read_bmp24(p) for p in photos]
        w, h, rows = speed.mosaic(parts, 4, 3)
        big = os.path.join(work, "mosaic4x3.bmp")
        speed.write_bmp24(big, w, h, rows)
        if "default" in sections:
            default_section(args, work, parts)
        program = os.path.join(args.build, "bench", "threads_bench")
        for label, images in ([] if "separate" not in sections else (("corpus photos", photos), (f"{w} x {h} mosaic", [big]))):
            for quality in ([], ["--quality", "50"]):
                load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
                print(f"\n{label}; {load}", flush=True)
                subprocess.run([program, "--counts", counts, "--rounds", str(args.rounds), *quality, *images],
                               check=True)


if __name__ == "__main__":
    main()
