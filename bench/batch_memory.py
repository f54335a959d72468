#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""The memory of many files at once against one file at a time.

Large BMP files (mosaics of the corpus photographs) are encoded with
--out-dir, and each alone, and the peak resident memory of each run is read
from /usr/bin/time -v; with --psnr too, which measures the files. Every
figure is the median over the rounds, the runs interleaved.

    bench/batch_memory.py --tolm build/release/TOLM [--baseline OLD_TOLM]
                          [--files 4] [--side 4096] [--rounds 3]

A batch of BMP files should need what one streamed encode of the largest
needs: each large image takes every thread in turn, and its rows are read as
the encode goes, never held whole. --baseline runs an earlier build beside.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from batch_bench import read_bmp, write_bmp  # noqa: E402

ROOT = os.path.dirname(HERE)


def mosaic(side, seed):
    corpus = os.path.join(ROOT, "tests", "corpus")
    tiles = [read_bmp(os.path.join(corpus, n)) for n in sorted(os.listdir(corpus)) if n.endswith(".bmp")]
    rng = np.random.default_rng(seed)
    image = np.zeros((side, side, 3), np.uint8)
    y = 0
    while y < side:
        x, row_height = 0, 0
        while x < side:
            tile = tiles[rng.integers(len(tiles))]
            h, w = min(tile.shape[0], side - y), min(tile.shape[1], side - x)
            image[y:y + h, x:x + w] = tile[:h, :w]
            x += w
            row_height = max(row_height, h)
        y += row_height
    return image


def peak_rss_mb(command):
    run = subprocess.run(["/usr/bin/time", "-v"] + command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True, check=True)
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1)) / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tolm", required=True)
    parser.add_argument("--baseline")
    parser.add_argument("--files", type=int, default=4)
    parser.add_argument("--side", type=int, default=4096)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    builds = [("this build", args.tolm)] + ([("baseline", args.baseline)] if args.baseline else [])
    with tempfile.TemporaryDirectory() as work:
        inputs = []
        for k in range(args.files):
            path = os.path.join(work, f"big{k}.bmp")
            write_bmp(path, mosaic(args.side, 100 + k))
            inputs.append(path)
        out_dir = os.path.join(work, "out")
        os.mkdir(out_dir)
        runs = {}
        for extra in ([], ["--psnr"]):
            for name, tolm in builds:
                runs[(name, "one file", tuple(extra))] = [tolm, "e", *extra, inputs[0], os.path.join(work, "one.tlm")]
                runs[(name, f"--out-dir, {args.files} files", tuple(extra))] = [tolm, "e", *extra, "--out-dir",
                                                                               out_dir, *inputs]
        peaks = {key: [] for key in runs}
        for _ in range(args.rounds):
            for key, command in runs.items():
                peaks[key].append(peak_rss_mb(command))
        mp = args.side * args.side / 1e6
        print(f"{args.files} BMP files of {args.side} x {args.side} pixels ({mp:.1f} MP, {3 * mp:.0f} MB of pixels "
              f"each); nproc {os.cpu_count()}; load {os.getloadavg()[0]:.1f}; median of {args.rounds} rounds\n")
        print("| build | run | options | peak resident memory |")
        print("|---|---|---|---|")
        for (name, run, extra), values in peaks.items():
            print(f"| {name} | {run} | {' '.join(extra) or '(default)'} | {statistics.median(values):.0f} MB |")


if __name__ == "__main__":
    main()
