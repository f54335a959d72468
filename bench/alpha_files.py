#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Whole RGBA files beside lossy WebP with lossless alpha, at equal PSNR of the visible pixels.

    /usr/bin/python3 bench/alpha_files.py --tolm build/release/TOLM SET_DIR [--min-side 64]

For each RGBA image of SET_DIR (bench/alpha_set.py) whose sides are at least
--min-side: TOLM files at -Q 20, 40, 60, 80, 95 and WebP files of
`cwebp -q Q -alpha_q 100 -m 6` at the same Q, each decoded again (TOLM d
to PAM, dwebp -pam). The PSNR is over the RGB samples of the pixels whose
alpha is above 0 (what a viewer shows), against the source cropped to the
size TOLM codes. Each WebP point's PSNR is looked up on TOLM's curve
(log size, linearly between its points); the ratio of sizes there, averaged
geometrically over the points inside TOLM's range, is the image's figure.
Prints each image and the geometric mean. Needs numpy, Pillow and webp.
"""
import argparse
import glob
import math
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

QUALITIES = [20, 40, 60, 80, 95]


def read_pam(path):
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"ENDHDR\n") + 7
    fields = dict(line.split(b" ", 1) for line in data[:end].split(b"\n")[1:-2] if b" " in line)
    w, h, d = int(fields[b"WIDTH"]), int(fields[b"HEIGHT"]), int(fields[b"DEPTH"])
    return np.frombuffer(data[end:end + w * h * d], np.uint8).reshape(h, w, d)


def visible_psnr(source, decoded):
    h, w = decoded.shape[:2]
    src = source[:h, :w]
    mask = src[:, :, 3] > 0
    if not mask.any():
        return None
    err = (src[:, :, :3].astype(np.float64) - decoded[:, :, :3].astype(np.float64))[mask]
    mse = (err ** 2).mean()
    return 99.0 if mse == 0 else 10 * math.log10(255 ** 2 / mse)


def size_at(curve, psnr):
    """TOLM's size at this PSNR, by log size linear between its points; None outside."""
    pts = sorted(curve, key=lambda p: p[1])
    for (s0, p0), (s1, p1) in zip(pts, pts[1:]):
        if p0 <= psnr <= p1 and p1 > p0:
            t = (psnr - p0) / (p1 - p0)
            return math.exp(math.log(s0) + t * (math.log(s1) - math.log(s0)))
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tolm", required=True)
    ap.add_argument("--min-side", type=int, default=64)
    ap.add_argument("set")
    args = ap.parse_args()
    if not (shutil.which("cwebp") and shutil.which("dwebp")):
        sys.exit("needs cwebp and dwebp (Debian's webp)")
    tolm = os.path.abspath(args.tolm)
    ratios = []
    print(f"{'image':44} {'points':>6} {'TLM / WebP at equal PSNR':>25}")
    with tempfile.TemporaryDirectory() as tmp:
        for png in sorted(glob.glob(os.path.join(args.set, "*.png"))):
            source = np.asarray(Image.open(png).convert("RGBA"))
            if min(source.shape[:2]) < args.min_side:
                continue
            ours, theirs = [], []
            for q in QUALITIES:
                tlm, pam = os.path.join(tmp, "x.tlm"), os.path.join(tmp, "x.pam")
                subprocess.run([tolm, "e", f"-Q{q}", png, tlm], check=True, capture_output=True)
                subprocess.run([tolm, "d", tlm, pam], check=True, capture_output=True)
                p = visible_psnr(source, read_pam(pam))
                if p is not None:
                    ours.append((os.path.getsize(tlm), p))
                webp, wpam = os.path.join(tmp, "x.webp"), os.path.join(tmp, "w.pam")
                subprocess.run(["cwebp", "-quiet", "-q", str(q), "-alpha_q", "100", "-m", "6", png, "-o", webp],
                               check=True)
                subprocess.run(["dwebp", "-quiet", webp, "-pam", "-o", wpam], check=True)
                p = visible_psnr(source, read_pam(wpam))
                if p is not None:
                    theirs.append((os.path.getsize(webp), p))
            here = [size_at(ours, p) / s for s, p in theirs if size_at(ours, p)]
            name = os.path.basename(png)[:-4]
            if here:
                r = math.exp(sum(map(math.log, here)) / len(here))
                ratios.append(r)
                print(f"{name:44} {len(here):>6} {r:>25.3f}")
            else:
                print(f"{name:44} {0:>6} {'(no common PSNR range)':>25}")
    if ratios:
        g = math.exp(sum(map(math.log, ratios)) / len(ratios))
        print(f"\n{len(ratios)} images; geometric mean of TLM size / WebP size at equal visible PSNR: {g:.3f}")


if __name__ == "__main__":
    main()
