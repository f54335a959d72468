#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Remakes the tables of separate encodes at once (docs/performance.md): N
threads of one process against N processes (bench/threads_bench), on the
corpus photos (0.14 to 0.26 MP) and on a mosaic of them (1.6 MP), standard
and -Q50, N = 1, 2, 4, 8 and every CPU this process may run on.

    /usr/bin/python3 bench/threads.py [--build build/release] [--rounds 3]

The load of the machine (uptime) is printed beside each table: rerun on a
quiet machine for figures that stand for the code alone.
"""
import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import speed  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(speed.ROOT, "build", "release"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--counts", default=None, help="thread counts, e.g. 1,2,4,8,15")
    args = parser.parse_args()
    cpus = len(os.sched_getaffinity(0))
    counts = args.counts or ",".join(str(n) for n in sorted({1, 2, 4, 8, cpus}) if n <= cpus)
    corpus = os.path.join(speed.ROOT, "tests", "corpus")
    photos = [os.path.join(corpus, n) for n in sorted(os.listdir(corpus)) if n.endswith(".bmp")]
    with tempfile.TemporaryDirectory() as work:
        parts = [speed.read_bmp24(p) for p in photos]
        w, h, rows = speed.mosaic(parts, 4, 3)
        big = os.path.join(work, "mosaic4x3.bmp")
        speed.write_bmp24(big, w, h, rows)
        program = os.path.join(args.build, "bench", "threads_bench")
        for label, images in (("corpus photos", photos), (f"{w} x {h} mosaic", [big])):
            for quality in ([], ["--quality", "50"]):
                load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
                print(f"\n{label}; {load}", flush=True)
                subprocess.run([program, "--counts", counts, "--rounds", str(args.rounds), *quality, *images],
                               check=True)


if __name__ == "__main__":
    main()
