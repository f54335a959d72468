#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""The effort scale of the rate-distortion encoder: rate against time.

    /usr/bin/python3 bench/rd_effort.py [--tolm build/release/TOLM] [--mosaics 2x2 6x4]
        [--q 10 30 50 70 90] [--efforts 1 2 3 4 5 6 7 8 9] [--cores 3 5 7 9 11 13]

Encodes the corpus photos and their mosaics (as bench/rd_curves.py makes
them) at every -En of the list for each -Q point, and with the standard
encoder at -V0..-V4; decodes each file and measures bits per pixel and
PSNR-Y. Every encode runs on one thread pinned to one of --cores (taskset),
the levels of one image and point side by side, so that a machine's load
falls on all of them alike; the time taken is the process's own CPU time
(user and system), which a loaded machine disturbs far less than the clock.

Prints, for each level: its BD-rate (PSNR-Y) against -E5 and against the
standard encoder's curve (geometric mean over the images of the rate at
equal PSNR-Y), and its time against the default mode (-V2) at -Q50 and
over all the -Q points (geometric means over the images), as a Markdown
table. Needs numpy (Debian: python3-numpy).
"""
import argparse
import concurrent.futures
import math
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import rd_curves as rc  # noqa: E402  (the images, metrics and BD-rate of the curves)


def encode(tolm, core, options, source, out):
    """One pinned single-thread encode and its decode; the encode's CPU seconds."""
    p = subprocess.Popen(["taskset", "-c", str(core), tolm, "e", "-T1", "--quiet", *options, source, out])
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        sys.exit(f"TOLM e {' '.join(options)} {source} failed")
    subprocess.run([tolm, "d", "--quiet", "-T1", out, out + ".bmp"], check=True)
    return usage.ru_utime + usage.ru_stime


def geomean(values):
    return math.exp(sum(math.log(v) for v in values) / len(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tolm", default=os.path.join(rc.ROOT, "build", "release", "TOLM"))
    parser.add_argument("--images", nargs="*", default=[], help="further folders of 24-bit BMP files")
    parser.add_argument("--mosaics", nargs="*", default=["2x2", "6x4"])
    parser.add_argument("--q", nargs="*", type=int, default=[10, 30, 50, 70, 90])
    parser.add_argument("--efforts", nargs="*", type=int, default=list(range(1, 10)))
    parser.add_argument("--cores", nargs="*", type=int, default=[3, 5, 7, 9, 11, 13])
    args = parser.parse_args()
    if 5 not in args.efforts or 50 not in args.q:
        sys.exit("the list of efforts must hold 5 and that of -Q points 50: the others are measured against them")
    tolm = os.path.abspath(args.tolm)
    mosaics = [tuple(int(v) for v in m.split("x")) for m in args.mosaics]
    images = rc.load_images([os.path.join(rc.ROOT, "tests", "corpus")] + args.images, mosaics)
    work = tempfile.mkdtemp(prefix="tolm-effort-")
    for name, img in images:
        rc.write_bmp(os.path.join(work, name + ".bmp"), img)

    # Every job of one image and -Q point is submitted together, on the
    # cores in turn: the levels being compared run side by side.
    jobs = []
    n = 0
    with concurrent.futures.ThreadPoolExecutor(len(args.cores)) as pool:
        for name, _ in images:
            source = os.path.join(work, name + ".bmp")
            settings = [("V", v, [f"-V{v}"]) for v in range(5)]
            for q in args.q:
                settings += [(e, q, [f"-Q{q}", f"-E{e}"]) for e in args.efforts]
            for label, point, options in settings:
                out = os.path.join(work, f"{name}.{label}.{point}.tlm")
                core = args.cores[n % len(args.cores)]
                n += 1
                jobs.append((name, label, point, out, pool.submit(encode, tolm, core, options, source, out)))
        results = {}
        for name, label, point, out, job in jobs:
            seconds = job.result()
            img = dict(images)[name]
            decoded = rc.read_bmp(out + ".bmp")
            bpp = os.path.getsize(out) * 8.0 / (img.shape[0] * img.shape[1])
            results.setdefault((name, label), []).append((bpp, rc.psnr_y(img, decoded), seconds, point))

    print(f"images: {', '.join(f'{n} ({i.shape[1]} x {i.shape[0]})' for n, i in images)}; -Q points {args.q}")
    print()
    print("| level | BD-rate vs -E5 | BD-rate vs standard -V | time vs -V2 at -Q50 | time vs -V2, all -Q | vs -E5 at -Q50 |")
    print("|---|---|---|---|---|---|")
    for e in args.efforts:
        vs5, vsv, t50, tall, r50 = [], [], [], [], []
        for name, _ in images:
            pts = results[(name, e)]
            ref = results[(name, 5)]
            std = results[(name, "V")]
            v2 = [p for p in std if p[3] == 2][0][2]
            vs5.append(rc.bd_rate([p[:2] for p in ref], [p[:2] for p in pts]))
            vsv.append(rc.bd_rate([p[:2] for p in std], [p[:2] for p in pts]))
            at50 = [p for p in pts if p[3] == 50][0][2]
            t50.append(at50 / v2)
            tall.append(geomean([p[2] for p in pts]) / v2)
            r50.append(at50 / [p for p in ref if p[3] == 50][0][2])
        bd5 = (geomean([1 + b / 100 for b in vs5]) - 1) * 100
        bdv = (geomean([1 + b / 100 for b in vsv]) - 1) * 100
        print(f"| -E{e} | {bd5:+.2f} % | {bdv:+.1f} % | {geomean(t50):.2f}x | {geomean(tall):.2f}x | {geomean(r50):.2f}x |")
    print()
    print("Rate rises with n at every level:", all(
        all(a[0] < b[0] for a, b in zip(sorted(results[(n, e)], key=lambda p: p[3]),
                                        sorted(results[(n, e)], key=lambda p: p[3])[1:]))
        for n, _ in images for e in args.efforts))


if __name__ == "__main__":
    main()
