#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Remakes the table of an encode's peak memory by input format
(docs/performance.md): one 12 MP mosaic of the corpus photos as a 24-bit
BMP, a PNG and a JPEG, each encoded by `TOLM e` on one thread and on every
thread, peak resident memory from /usr/bin/time -v, over the BMP's encode.
With --baseline, an earlier TOLM beside it.

    /usr/bin/python3 bench/input_memory.py [--tolm build/release/TOLM]
        [--baseline OLD_TOLM]

The PNG is written here (zlib, no filter); the JPEG needs Pillow or cjpeg.
Memory does not depend on the machine's load, speed does: no times here.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import speed  # noqa: E402


def write_png(path, width, height, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + row for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def write_jpeg(path, bmp):
    try:
        from PIL import Image
        with Image.open(bmp) as image:
            image.save(path, quality=90)
        return True
    except ImportError:
        pass
    if shutil.which("cjpeg"):
        with open(path, "wb") as out:
            subprocess.run(["cjpeg", "-quality", "90", bmp], stdout=out, check=True)
        return True
    return False


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tolm", default=os.path.join(speed.ROOT, "build", "release", "TOLM"))
    parser.add_argument("--baseline", help="an earlier TOLM to show beside")
    args = parser.parse_args()
    corpus = os.path.join(speed.ROOT, "tests", "corpus")
    parts = [speed.read_bmp24(os.path.join(corpus, n)) for n in sorted(os.listdir(corpus)) if n.endswith(".bmp")]
    threads = len(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as work:
        w, h, rows = speed.mosaic(parts, 9, 10)
        files = {"BMP": os.path.join(work, "m.bmp"), "PNG": os.path.join(work, "m.png"),
                 "JPEG": os.path.join(work, "m.jpg")}
        speed.write_bmp24(files["BMP"], w, h, rows)
        write_png(files["PNG"], w, h, rows)
        if not write_jpeg(files["JPEG"], files["BMP"]):
            del files["JPEG"]
        programs = [("TOLM", args.tolm)] + ([("the earlier build", args.baseline)] if args.baseline else [])
        print(f"{w} x {h} ({w * h / 1e6:.1f} MP); peak resident memory in MiB, and over the BMP's encode\n")
        print("| program, input | file MiB | encode -T1 | encode -T%d |\n|---|---|---|---|" % threads)
        out = os.path.join(work, "out.tlm")
        for label, program in programs:
            base = [speed.peak_kib([program, "e", f"-T{t}", files["BMP"], out]) for t in (1, threads)]
            for kind, path in files.items():
                peaks = base if kind == "BMP" else [speed.peak_kib([program, "e", f"-T{t}", path, out])
                                                     for t in (1, threads)]
                cells = " | ".join(f"{p / 1024:.1f}, {p / b:.2f}x" for p, b in zip(peaks, base))
                print(f"| {label}, {kind} | {os.path.getsize(path) / 2**20:.1f} | {cells} |")


if __name__ == "__main__":
    main()
