#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""What alpha costs the program's decode and encode, as ratios of interleaved runs.

    /usr/bin/python3 bench/alpha_speed.py --tolm build/release/TOLM SET_DIR [--rounds N] [--cpu C] [--threads]

For each RGBA image of SET_DIR (what bench/alpha_set.py writes) of at least
200 x 200 pixels, round after round on one pinned core with one thread (or,
with --threads, with the program's default threads and no pinning, where
the alpha plane decodes beside the colour): the decode of its TLM file to a
PAM file with the alpha (RGBA) and without it (--no-alpha, RGB), and its
default encode with and without the alpha. Prints the median time ratio
(with alpha / without) of each image and their geometric means.
"""
import argparse
import glob
import math
import os
import statistics
import subprocess
import tempfile
import time

from PIL import Image


def timed(cmd):
    start = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tolm", required=True)
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--cpu", type=int, default=3)
    ap.add_argument("--threads", action="store_true", help="default threads, unpinned")
    ap.add_argument("set")
    args = ap.parse_args()
    tolm = os.path.abspath(args.tolm)
    pin = [] if args.threads else ["taskset", "-c", str(args.cpu)]
    one = [] if args.threads else ["-T1"]
    images = [p for p in sorted(glob.glob(os.path.join(args.set, "*.png")))
              if min(Image.open(p).size) >= 200]
    print(f"{'image':40} {'pixels':>9} {'decode x':>9} {'encode x':>9}")
    decode_ratios, encode_ratios = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for png in images:
            tlm = os.path.join(tmp, "x.tlm")
            subprocess.run([tolm, "e", png, tlm], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            out = os.path.join(tmp, "out.pam")
            runs = {
                "decode alpha": pin + [tolm, "d", *one, tlm, out],
                "decode colour": pin + [tolm, "d", *one, "--no-alpha", tlm, out],
                "encode alpha": pin + [tolm, "e", *one, png, os.path.join(tmp, "a.tlm")],
                "encode colour": pin + [tolm, "e", *one, "--no-alpha", png, os.path.join(tmp, "b.tlm")],
            }
            times = {name: [] for name in runs}
            for _ in range(args.rounds):
                for name, cmd in runs.items():
                    times[name].append(timed(cmd))
            d = statistics.median(times["decode alpha"]) / statistics.median(times["decode colour"])
            e = statistics.median(times["encode alpha"]) / statistics.median(times["encode colour"])
            decode_ratios.append(d)
            encode_ratios.append(e)
            w, h = Image.open(png).size
            print(f"{os.path.basename(png)[:-4]:40} {w * h:>9} {d:>9.3f} {e:>9.3f}")
    g = lambda v: math.exp(sum(map(math.log, v)) / len(v))
    print(f"\n{len(images)} images; geometric mean time with alpha / without: decode {g(decode_ratios):.3f}, "
          f"encode {g(encode_ratios):.3f} ({'default threads' if args.threads else f'one thread on core {args.cpu}'}, "
          f"{args.rounds} rounds, medians)")


if __name__ == "__main__":
    main()
