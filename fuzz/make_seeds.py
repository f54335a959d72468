#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Writes the seed corpora of the fuzz targets.

  fuzz/make_seeds.py --tolm build/release/TOLM --image-writer build/release/tests/write_images \
                     --out build/fuzz/seeds

creates OUT/bmp (BMP files of every depth and header), OUT/round_trip (a
selector byte followed by a small BMP), OUT/decode (compressed files that
TOLM writes from those BMPs in several modes) and OUT/pixbuf (a selector byte
followed by one of those compressed files). With --image-writer (the tests'
program that writes small files of every kind TOLM reads) it adds the BMP
files of the later headers, bit fields and run-length coding to OUT/bmp, and
fills OUT/png, OUT/jpeg and OUT/ppm.
"""
import argparse
import os
import struct
import subprocess
import tempfile


def pattern(width, height, seed):
    """A small image with gradients, edges and a few colours."""
    pixels = []
    for y in range(height):
        row = []
        for x in range(width):
            r = (x * 255 // max(1, width - 1) + seed * 40) % 256
            g = (y * 255 // max(1, height - 1)) % 256
            b = 220 if (x // 5 + y // 3 + seed) % 3 == 0 else 40
            row.append((r, g, b))
        pixels.append(row)
    return pixels


def palette_of(pixels, bits):
    colours = []
    for row in pixels:
        for c in row:
            if c not in colours:
                colours.append(c)
    limit = 1 << bits
    if len(colours) > limit:
        return None
    return colours


def bmp(pixels, bits=24, header=40, top_down=False, colours_used=0, gap=0):
    height = len(pixels)
    width = len(pixels[0])
    palette = []
    if bits < 16:
        palette = palette_of(pixels, bits)
        if palette is None:
            # Quantise to the palette size by dropping low bits.
            shift = {1: 7, 4: 6, 8: 5}[bits]
            pixels = [[tuple((v >> shift) << shift for v in c) for c in row] for row in pixels]
            palette = palette_of(pixels, bits) or [(0, 0, 0)]
            palette = palette[: 1 << bits]
        entries = colours_used or (1 << bits)
        palette = palette + [(0, 0, 0)] * (entries - len(palette))
    entry = 3 if header == 12 else 4
    row_bytes = (width * bits + 7) // 8
    stride = (row_bytes + 3) & ~3
    offset = 14 + header + len(palette) * entry + gap
    out = bytearray(b"BM")
    out += struct.pack("<IHHI", offset + stride * height, 0, 0, offset)
    if header == 12:
        out += struct.pack("<IHHHH", 12, width, height, 1, bits)
    else:
        out += struct.pack("<IiiHHIIiiII", 40, width, -height if top_down else height, 1, bits, 0,
                           stride * height, 2835, 2835, colours_used, 0)
    for (r, g, b) in palette:
        out += bytes((b, g, r)) + (b"\0" if entry == 4 else b"")
    out += b"\xa5" * gap
    index = {c: i for i, c in enumerate(palette)}
    rows = range(height) if top_down else range(height - 1, -1, -1)
    for y in rows:
        line = bytearray(stride)
        for x, c in enumerate(pixels[y]):
            if bits == 1:
                line[x // 8] |= index.get(c, 0) << (7 - x % 8)
            elif bits == 4:
                line[x // 2] |= index.get(c, 0) << (0 if x % 2 else 4)
            elif bits == 8:
                line[x] = index.get(c, 0)
            elif bits == 16:
                v = (c[0] >> 3) << 10 | (c[1] >> 3) << 5 | (c[2] >> 3)
                line[2 * x:2 * x + 2] = struct.pack("<H", v)
            elif bits == 24:
                line[3 * x:3 * x + 3] = bytes((c[2], c[1], c[0]))
            else:
                line[4 * x:4 * x + 4] = bytes((c[2], c[1], c[0], 0))
        out += line
    return bytes(out)


def bmp_seeds():
    seeds = {}
    sizes = [(16, 16), (24, 20), (33, 17), (17, 40), (64, 64), (8, 8), (1, 1)]
    for n, (w, h) in enumerate(sizes):
        pixels = pattern(w, h, n)
        for bits in (1, 4, 8, 16, 24, 32):
            seeds[f"{w}x{h}_{bits}bit.bmp"] = bmp(pixels, bits)
        seeds[f"{w}x{h}_topdown.bmp"] = bmp(pixels, 24, top_down=True)
        seeds[f"{w}x{h}_core8.bmp"] = bmp(pixels, 8, header=12)
    seeds["used16_gap.bmp"] = bmp(pattern(20, 18, 3), 8, colours_used=16, gap=6)
    seeds["flat.bmp"] = bmp([[(90, 140, 200)] * 32 for _ in range(32)], 24)
    return seeds


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tolm", required=True, help="the TOLM binary, for the compressed seeds")
    parser.add_argument("--image-writer", help="program that writes image files of every kind into a folder")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    # alpha_plane starts from its kept corpus only (fuzz/corpus/alpha_plane).
    for sub in ("bmp", "round_trip", "decode", "png", "jpeg", "ppm", "pixbuf", "alpha_plane"):
        os.makedirs(os.path.join(args.out, sub), exist_ok=True)

    seeds = bmp_seeds()
    if args.image_writer:
        with tempfile.TemporaryDirectory() as written:
            subprocess.run([os.path.abspath(args.image_writer), written], check=True)
            # The BMP files go to the reader's seeds only: the round trip is about the codec.
            folders = {".bmp": "bmp", ".png": "png", ".jpg": "jpeg", ".ppm": "ppm", ".pgm": "ppm"}
            for name in sorted(os.listdir(written)):
                with open(os.path.join(written, name), "rb") as f:
                    data = f.read()
                folder = folders[os.path.splitext(name)[1]]
                with open(os.path.join(args.out, folder, name), "wb") as f:
                    f.write(data)
    for name, data in seeds.items():
        with open(os.path.join(args.out, "bmp", name), "wb") as f:
            f.write(data)
        for selector in (0x00, 0x01, 0x02, 0x04, 0x08 * 4, 0xE5, 0x03, 0x17, 0x23):
            with open(os.path.join(args.out, "round_trip", f"{selector:02x}_{name}"), "wb") as f:
                f.write(bytes((selector,)) + data)

    with tempfile.TemporaryDirectory() as work:
        for name in ("16x16_24bit.bmp", "33x17_24bit.bmp", "64x64_24bit.bmp", "17x40_24bit.bmp", "flat.bmp"):
            with open(os.path.join(work, name), "wb") as f:
                f.write(seeds[name])
            for options in ([], ["-f"], ["-m"], ["-r"], ["-v0"], ["-v4"], ["-w0"], ["-w2000"]):
                out = f"{name[:-4]}{''.join(options)}.tlm"
                result = subprocess.run([os.path.abspath(args.tolm), "e", *options, name, out], cwd=work,
                                        capture_output=True)
                if result.returncode == 0:
                    with open(os.path.join(work, out), "rb") as f:
                        data = f.read()
                    os.replace(os.path.join(work, out), os.path.join(args.out, "decode", out))
                    # Chunks of 1, 7, 4096 bytes and the whole file; the own size, half, one pixel, none.
                    for selector in (0x00, 0x02, 0x0D, 0x17, 0x1A, 0x07):
                        with open(os.path.join(args.out, "pixbuf", f"{selector:02x}_{out}"), "wb") as f:
                            f.write(bytes((selector,)) + data)
                elif b"too small" not in result.stderr:
                    raise SystemExit(f"TOLM failed on {name} {options}: {result.stderr.decode()}")


if __name__ == "__main__":
    main()
