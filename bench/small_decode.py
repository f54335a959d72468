#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Remakes the table of a small decode's fixed cost in docs/performance.md.

For each build given (the first is the baseline), `TOLM d -T1 small.tlm
out.bmp` of a 320 x 224 crop of the first corpus photo (0.07 MP), whole
process, and `djpeg -bmp` of the same crop when djpeg is installed:

  - instructions of the whole run (callgrind; they do not depend on the
    machine's load),
  - page faults, user and system time of the process (getrusage of the
    child), and its wall time, pinned to one CPU with taskset, the commands
    in turn round after round; medians of the rounds, and each build's
    over the baseline's.

    /usr/bin/python3 bench/small_decode.py [--rounds 200] [--cpu 3] BUILD_TOLM ...

The load of the machine (uptime) is printed beside the table: rerun on a
quiet machine for wall times that stand for the code alone.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import speed  # noqa: E402

CORPUS = os.path.join(HERE, "..", "tests", "corpus")


def load():
    return open("/proc/loadavg").read().split()[0]


def instructions(argv, work):
    data = os.path.join(work, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={data}"] + argv, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    text = subprocess.run(["callgrind_annotate", data], capture_output=True, text=True, check=True).stdout
    m = re.search(r"([\d,]+)\s+\(100.0%\)\s+PROGRAM TOTALS", text)
    return int(m[1].replace(",", "")) if m else 0


def run_once(argv):
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"failed: {' '.join(argv)}")
    return {"wall": wall * 1000, "user": usage.ru_utime * 1000, "sys": usage.ru_stime * 1000,
            "faults": usage.ru_minflt}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="+", help="TOLM programs, the baseline first")
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--cpu", type=int, default=sorted(os.sched_getaffinity(0))[0])
    args = parser.parse_args()
    builds = [os.path.abspath(b) for b in args.builds]
    with tempfile.TemporaryDirectory(prefix="tolm-small-") as work:
        name = sorted(n for n in os.listdir(CORPUS) if n.endswith(".bmp"))[0]
        w, h, rows = speed.read_bmp24(os.path.join(CORPUS, name))
        small = os.path.join(work, "small.bmp")
        speed.write_bmp24(small, 320, 224, [r[:320 * 3] for r in rows[:224]])
        tlm = os.path.join(work, "small.tlm")
        subprocess.run([builds[0], "e", small, tlm], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out = os.path.join(work, "out.bmp")
        commands = [(b, [b, "d", "-T1", tlm, out]) for b in builds]
        if shutil.which("djpeg") and shutil.which("cjpeg"):
            jpg = os.path.join(work, "small.jpg")
            with open(jpg, "wb") as f:
                subprocess.run(["cjpeg", small], check=True, stdout=f)
            commands.append(("djpeg -bmp", ["djpeg", "-bmp", "-outfile", out, jpg]))
        counts = {label: instructions(argv, work) for label, argv in commands}
        print(f"`TOLM d -T1` of a 320 x 224 file, whole process; {args.rounds} rounds pinned to CPU {args.cpu}, "
              f"load {load()}")
        got = {label: [] for label, _ in commands}
        for _ in range(args.rounds):
            for label, argv in commands:
                if os.path.exists(out):
                    os.remove(out)
                got[label].append(run_once(["taskset", "-c", str(args.cpu)] + argv))
        base = None
        print("| run | instructions | page faults | user ms | system ms | wall ms | wall over the first's |")
        print("|---|---|---|---|---|---|---|")
        for label, _ in commands:
            med = {k: statistics.median(r[k] for r in got[label]) for k in got[label][0]}
            base = base or med["wall"]
            print(f"| {label} | {counts[label] / 1e6:.3f} M | {med['faults']:.0f} | {med['user']:.2f} | "
                  f"{med['sys']:.2f} | {med['wall']:.2f} | {med['wall'] / base:.3f}x |")
        print(f"(load {load()} after)")


if __name__ == "__main__":
    main()
