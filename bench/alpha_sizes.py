#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Size and speed of the alpha chunk beside a grey PNG and WebP's lossless alpha.

    /usr/bin/python3 bench/alpha_sizes.py --bench build/release/bench/alpha_plane_bench SET_DIR [--markdown]

SET_DIR is what bench/alpha_set.py writes. For every image: the alpha chunk's
payload (the coder's output, which is the chunk's data), the alpha plane
alone as a grey PNG file (zlib level 9, the smallest of the five filters
used on every row and of the per-row choice by least sum of magnitudes),
and the data of the ALPH chunk of `cwebp -q 75 -alpha_q 100 -m 6`, as
`webpinfo` reports it (skipped when webp is not installed). Prints each
image and the geometric means of the ratios.
"""
import argparse
import glob
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

import numpy as np
from PIL import Image


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def filtered_rows(a, mode):
    h, w = a.shape
    a = a.astype(np.int16)
    up = np.vstack([np.zeros((1, w), np.int16), a[:-1]])
    left = np.hstack([np.zeros((h, 1), np.int16), a[:, :-1]])
    upleft = np.hstack([np.zeros((h, 1), np.int16), up[:, :-1]])
    if mode == 0:
        return a
    if mode == 1:
        return a - left
    if mode == 2:
        return a - up
    if mode == 3:
        return a - (left + up) // 2
    p = left + up - upleft
    pa, pb, pc = abs(p - left), abs(p - up), abs(p - upleft)
    pred = np.where((pa <= pb) & (pa <= pc), left, np.where(pb <= pc, up, upleft))
    return a - pred


def best_grey_png(a):
    """The smallest grey PNG file of the plane at zlib level 9 over the filter choices."""
    h, w = a.shape
    filtered = [(filtered_rows(a, m) & 0xFF).astype(np.uint8) for m in range(5)]
    choices = []
    for m in range(5):
        choices.append(np.hstack([np.full((h, 1), m, np.uint8), filtered[m]]))
    # Per row, the filter whose outputs have the least sum of magnitudes as signed bytes.
    cost = np.stack([np.abs(f.astype(np.int8).astype(np.int32)).sum(axis=1) for f in filtered])
    pick = cost.argmin(axis=0)
    choices.append(np.hstack([pick[:, None].astype(np.uint8), np.stack([filtered[pick[y]][y] for y in range(h)])]))
    ihdr = struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)
    best = None
    for raw in choices:
        idat = zlib.compress(raw.tobytes(), 9)
        size = 8 + len(png_chunk(b"IHDR", ihdr)) + len(png_chunk(b"IDAT", idat)) + len(png_chunk(b"IEND", b""))
        best = size if best is None else min(best, size)
    return best


def webp_alpha(png, tmp):
    out = os.path.join(tmp, "a.webp")
    subprocess.run(["cwebp", "-quiet", "-q", "75", "-alpha_q", "100", "-m", "6", png, "-o", out], check=True)
    info = subprocess.run(["webpinfo", out], check=True, capture_output=True, text=True).stdout
    m = re.search(r"Chunk ALPH\s+at offset\s+\d+,\s+length\s+(\d+)", info)
    if not m:
        return None
    return int(m.group(1)) - 8  # webpinfo counts the chunk's 8-byte header


def geomean(v):
    return math.exp(sum(math.log(x) for x in v) / len(v)) if v else float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bench", required=True, help="the alpha_plane_bench of a Release build")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--markdown", action="store_true")
    ap.add_argument("set")
    args = ap.parse_args()
    planes = sorted(glob.glob(os.path.join(args.set, "*.pgm")))
    run = subprocess.run([args.bench, "--rounds", str(args.rounds)] + planes, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit("alpha_plane_bench failed:\n" + run.stdout + run.stderr)
    ours = {}
    for line in run.stdout.splitlines()[1:]:
        f = line.split("\t")
        ours[f[0]] = (int(f[1]), int(f[2]), int(f[3]), float(f[5]), float(f[6]))
    have_webp = shutil.which("cwebp") and shutil.which("webpinfo")
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for pgm in planes:
            w, h, size, enc_ns, dec_ns = ours[pgm]
            a = np.asarray(Image.open(pgm))
            png = best_grey_png(a)
            webp = webp_alpha(pgm[:-4] + ".png", tmp) if have_webp else None
            rows.append((os.path.basename(pgm)[:-4], w, h, size, png, webp, enc_ns, dec_ns))
    if args.markdown:
        print("| image | size | alpha chunk | grey PNG | ratio | WebP ALPH | ratio |")
        print("|---|---|---|---|---|---|---|")
    else:
        print(f"{'image':52} {'size':>9} {'chunk':>7} {'png':>7} {'x png':>6} {'webp':>7} {'x webp':>6} {'enc ns':>6} {'dec ns':>6}")
    for name, w, h, size, png, webp, enc_ns, dec_ns in rows:
        rw = f"{size / webp:.3f}" if webp else "-"
        if args.markdown:
            print(f"| {name} | {w} x {h} | {size} | {png} | {size / png:.3f} | {webp if webp else '-'} | {rw} |")
        else:
            print(f"{name:52} {w:>4}x{h:<4} {size:>7} {png:>7} {size / png:>6.3f} {webp if webp else '-':>7} {rw:>6} {enc_ns:>6.1f} {dec_ns:>6.1f}")
    g_png = geomean([r[3] / r[4] for r in rows])
    webps = [r[3] / r[5] for r in rows if r[5]]
    g_webp = geomean(webps)
    total = sum(r[3] for r in rows), sum(r[4] for r in rows), sum(r[5] or 0 for r in rows)
    print()
    print(f"{len(rows)} images; geometric mean of chunk / grey PNG: {g_png:.3f}; of chunk / WebP ALPH: {g_webp:.3f} ({len(webps)} images)")
    print(f"totals: chunk {total[0]} bytes, grey PNG {total[1]}, WebP ALPH {total[2]}")


if __name__ == "__main__":
    main()
