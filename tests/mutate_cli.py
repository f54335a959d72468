#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Runs the TOLM binary on seeded mutations of small valid files.

Small BMP images (at most 128 x 128 pixels) are encoded by TOLM itself; with
--image-writer, the program that writes small files of every other kind TOLM
reads (BMP headers, bit fields and RLE; PNG; JPEG; PGM and PPM) adds those.
Then thousands of damaged copies of the image and TLM files (truncations,
header field changes with checksums kept right, stream offset and length
changes, changed and inserted bytes) are given to `TOLM e` and `TOLM d`. A
run fails the check when it dies by a signal, runs out of time, leaves a
temporary file behind, exits 0 without a valid output, exits non-zero but
leaves an output, or fails without one line "TOLM: ..." on standard error
(besides the notes of an encode, each known and given once). Every file TOLM encodes must decode again.

  tests/mutate_cli.py --binary build/release/TOLM [--image-writer build/release/tests/write_images]
                      [--cases 4000] [--seed 1]
"""
import argparse
import concurrent.futures
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

# The notes an encode may give, each at most once: the orientation applied,
# what the TLM file keeps and does not keep, and the crop; a decode's notes
# of damaged metadata and of what its output cannot carry.
NOTE = re.compile(
    r"TOLM: note: (.+ as its EXIF orientation [2-8] asks \(--no-orient keeps the stored order\)"
    r"|the alpha channel is dropped \(TLM files have none\)|a greyscale image is stored as colour"
    r"|the image is grey, and kept so: PNG and PGM outputs are grey"
    r"|the ICC profile is (not )?kept|metadata \((EXIF|XMP|IPTC|text|comment)(, (EXIF|XMP|IPTC|text|comment))*\) is "
    r"(not )?kept"
    r"|damaged metadata left out: .+|an? [A-Z]+ file cannot carry the .+ \(a \.png name keeps them\)"
    r"|the image is grey; an? [A-Z]+ file stores it as colour \(a \.png or \.pgm name keeps it grey\)"
    r"|\d+ x \d+ cropped to \d+ x \d+ to fit 8 x [48] blocks \(--keep-size keeps it whole\))\n$")


def image_bmp(width, height, seed):
    """A 24-bit bottom-up BMP of a small pattern."""
    rng = random.Random(seed)
    stride = (3 * width + 3) & ~3
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            r = (x * 255 // max(1, width - 1) + rng.randrange(8)) % 256
            g = (y * 255 // max(1, height - 1)) % 256
            b = 200 if (x // 6 + y // 4) % 3 == 0 else 60
            row += bytes((b, g, r))
        row += bytes(stride - 3 * width)
        rows.append(bytes(row))
    pixels = b"".join(reversed(rows))
    header = b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
    header += struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 0, 0, 0, 0)
    return header + pixels


def palette_bmp(width, height, bits, seed):
    """A palette BMP (1, 4 or 8 bits) with a 40-byte header."""
    rng = random.Random(seed)
    entries = 1 << bits
    palette = b"".join(bytes((rng.randrange(256), rng.randrange(256), rng.randrange(256), 0)) for _ in range(entries))
    row_bytes = (width * bits + 7) // 8
    stride = (row_bytes + 3) & ~3
    pixels = bytes(rng.randrange(256) for _ in range(stride * height))
    offset = 54 + len(palette)
    header = b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset)
    header += struct.pack("<IiiHHIIiiII", 40, width, -height, 1, bits, 0, len(pixels), 0, 0, 0, 0)
    return header + palette + pixels


def mutate_tlm(data, rng):
    d = bytearray(data)
    kind = rng.randrange(8)
    if kind == 0:  # truncation
        return bytes(d[: rng.randrange(len(d))]), "truncate"
    if kind == 1:  # a header field
        offset, size = rng.choice([(4, 4), (8, 2), (10, 2), (12, 2), (14, 2), (16, 1), (17, 1), (18, 1), (19, 1)])
        value = rng.choice([0, 1, 2, 3, 7, 8, 16, 0x7F, 0xFF, 0xFFFF, rng.randrange(1 << (8 * size))])
        d[offset:offset + size] = (value & ((1 << (8 * size)) - 1)).to_bytes(size, "little")
        return bytes(d), f"header field {offset}"
    if kind == 2:  # a stream offset
        slot = rng.randrange(19)
        at = 20 + 4 * slot
        old = struct.unpack_from("<I", d, at)[0]
        new = rng.choice([old + rng.choice([-8, -4, -1, 1, 4, 8]), 0, 96, len(d), len(d) - 4, rng.randrange(len(d) + 16),
                          0xFFFFFFFF])
        struct.pack_into("<I", d, at, new & 0xFFFFFFFF)
        return bytes(d), f"offset of slot {slot}"
    if kind == 3:  # a stream's length word
        slot = rng.randrange(19)
        at = struct.unpack_from("<I", d, 20 + 4 * slot)[0]
        if at + 4 <= len(d):
            old = struct.unpack_from("<I", d, at)[0]
            struct.pack_into("<I", d, at, max(0, old + rng.choice([-4, -1, 1, 4, 1000, -old])) & 0xFFFFFFFF)
        return bytes(d), f"length of slot {slot}"
    if kind == 4:  # bytes inside the streams
        for _ in range(rng.randrange(1, 6)):
            i = rng.randrange(96, len(d)) if len(d) > 96 else rng.randrange(len(d))
            d[i] = rng.randrange(256)
        return bytes(d), "stream bytes"
    if kind == 5:  # flipped bits anywhere
        for _ in range(rng.randrange(1, 4)):
            i = rng.randrange(len(d))
            d[i] ^= 1 << rng.randrange(8)
        return bytes(d), "bit flips"
    if kind == 6:  # inserted or removed bytes
        i = rng.randrange(len(d))
        if rng.randrange(2):
            return bytes(d[:i] + bytes(rng.randrange(256) for _ in range(rng.randrange(1, 9))) + d[i:]), "insert"
        return bytes(d[:i] + d[i + rng.randrange(1, 9):]), "delete"
    # a run of equal bytes over a stream
    i = rng.randrange(96, len(d)) if len(d) > 96 else 0
    n = rng.randrange(1, 64)
    d[i:i + n] = bytes([rng.choice([0, 0xFF, 0x7F, 0x80])]) * len(d[i:i + n])
    return bytes(d), "filled run"


def mutate_bmp(data, rng):
    d = bytearray(data)
    kind = rng.randrange(5)
    if kind == 0:
        return bytes(d[: rng.randrange(len(d))]), "truncate"
    if kind == 1:
        offset, size = rng.choice([(0, 2), (10, 4), (14, 4), (18, 4), (22, 4), (26, 2), (28, 2), (30, 4), (46, 4),
                                   (54, 4), (58, 4), (62, 4)])  # the last: bit-field masks
        value = rng.choice([0, 1, 2, 3, 4, 5, 6, 8, 12, 16, 24, 32, 40, 52, 56, 108, 124, 0x7FFFFFFF, 0x80000000,
                            0xFFFFFFFF, 65535, 65536, 0xF800, 0x7E0, 0x1F, 0xFF00FF, rng.randrange(1 << (8 * size))])
        d[offset:offset + size] = (value & ((1 << (8 * size)) - 1)).to_bytes(size, "little")
        return bytes(d), f"header field {offset}"
    if kind == 2:
        for _ in range(rng.randrange(1, 6)):
            i = rng.randrange(len(d))
            d[i] = rng.randrange(256)
        return bytes(d), "bytes"
    if kind == 3:
        i = rng.randrange(len(d))
        return bytes(d[:i] + d[i + rng.randrange(1, 9):]), "delete"
    struct.pack_into("<i", d, 18, rng.choice([1, 7, 8, 15, 16, 17, 23, 64, 129]))
    struct.pack_into("<i", d, 22, rng.choice([1, -1, 8, 15, 16, -16, 20, 64, -129]))
    return bytes(d), "size"


def mutate_bytes(d, rng):
    """Damage any file may suffer: truncation, changed, inserted or removed bytes."""
    d = bytearray(d)
    kind = rng.randrange(4)
    if kind == 0:
        return bytes(d[: rng.randrange(len(d))]), "truncate"
    if kind == 1:
        for _ in range(rng.randrange(1, 6)):
            i = rng.randrange(len(d))
            d[i] = rng.randrange(256)
        return bytes(d), "bytes"
    i = rng.randrange(len(d))
    if kind == 2:
        return bytes(d[:i] + bytes(rng.randrange(256) for _ in range(rng.randrange(1, 9))) + d[i:]), "insert"
    return bytes(d[:i] + d[i + rng.randrange(1, 9):]), "delete"


def png_chunks(d):
    """(offset of the length word, length, type) of each chunk."""
    chunks, at = [], 8
    while at + 8 <= len(d):
        length = struct.unpack_from(">I", d, at)[0]
        chunks.append((at, length, bytes(d[at + 4:at + 8])))
        at += 12 + length
    return chunks


def mutate_png(data, rng):
    d = bytearray(data)
    chunks = png_chunks(d)
    kind = rng.randrange(5)
    if kind < 2 or not chunks:
        return mutate_bytes(data, rng)
    if kind == 2:  # an IHDR field, the CRC made right so that the value is believed
        at = chunks[0][0]
        offset, size = rng.choice([(8, 4), (12, 4), (16, 1), (17, 1), (18, 1), (19, 1), (20, 1)])
        value = rng.choice([0, 1, 2, 3, 4, 6, 7, 8, 16, 255, 65535, 65536, 0x7FFFFFFF, 0xFFFFFFFF,
                            rng.randrange(1 << (8 * size))])
        d[at + offset:at + offset + size] = (value & ((1 << (8 * size)) - 1)).to_bytes(size, "big")
        struct.pack_into(">I", d, at + 8 + chunks[0][1], zlib.crc32(bytes(d[at + 4:at + 8 + chunks[0][1]])))
        return bytes(d), f"IHDR byte {offset}"
    at, length, _ = rng.choice(chunks)
    if kind == 3:  # a chunk's length word
        struct.pack_into(">I", d, at, max(0, length + rng.choice([-5, -1, 1, 7, 1000, -length])) & 0xFFFFFFFF)
        return bytes(d), "chunk length"
    # bytes inside a chunk, the CRC made right: the damage reaches zlib and the filters
    if length == 0:
        return mutate_bytes(data, rng)
    for _ in range(rng.randrange(1, 4)):
        d[at + 8 + rng.randrange(length)] = rng.randrange(256)
    struct.pack_into(">I", d, at + 8 + length, zlib.crc32(bytes(d[at + 4:at + 8 + length])))
    return bytes(d), f"chunk {bytes(d[at + 4:at + 8])!r} data"


def jpeg_segments(d):
    """(offset of the marker, marker, length) of each segment before the first scan's data."""
    segments, at = [], 2
    while at + 4 <= len(d) and d[at] == 0xFF:
        marker = d[at + 1]
        length = struct.unpack_from(">H", d, at + 2)[0]
        segments.append((at, marker, length))
        if marker == 0xDA:
            break
        at += 2 + length
    return segments


def mutate_jpeg(data, rng):
    d = bytearray(data)
    segments = jpeg_segments(d)
    kind = rng.randrange(5)
    if kind < 2 or not segments:
        return mutate_bytes(data, rng)
    if kind == 2:  # a frame header field: precision, size, components, sampling, tables
        frames = [s for s in segments if s[1] in (0xC0, 0xC1, 0xC2)]
        if frames:
            at = frames[0][0]
            offset, size = rng.choice([(4, 1), (5, 2), (7, 2), (9, 1), (11, 1), (12, 1), (14, 1), (15, 1)])
            value = rng.choice([0, 1, 2, 3, 4, 8, 12, 16, 0x11, 0x22, 0x44, 0xFF, 0xFFFF, rng.randrange(1 << (8 * size))])
            if at + offset + size <= len(d):
                d[at + offset:at + offset + size] = (value & ((1 << (8 * size)) - 1)).to_bytes(size, "big")
            return bytes(d), f"frame byte {offset}"
    at, marker, length = rng.choice(segments)
    if kind == 3:  # a segment's length
        struct.pack_into(">H", d, at + 2, max(0, length + rng.choice([-3, -1, 1, 2, 50, -length])) & 0xFFFF)
        return bytes(d), f"length of marker {marker:02X}"
    for _ in range(rng.randrange(1, 4)):  # bytes inside a segment, or in the scan after it
        end = min(len(d), at + 2 + length + (200 if marker == 0xDA else 0))
        if end > at + 4:
            d[rng.randrange(at + 4, end)] = rng.randrange(256)
    return bytes(d), f"inside marker {marker:02X}"


def mutate_pnm(data, rng):
    if rng.randrange(2):
        return mutate_bytes(data, rng)
    words = data.split(b"\n", 4)  # magic, [comment,] numbers on their own lines
    header_lines = [i for i, w in enumerate(words[:-1]) if w[:1].isdigit() or w[:1] == b"P"]
    if not header_lines:
        return mutate_bytes(data, rng)
    i = rng.choice(header_lines)
    words[i] = rng.choice([b"0", b"1", b"65535", b"65536", b"99999999999", b"2 2", b"P3", b"P7", b"-1", b"",
                           b"# x", words[i] + b"0", words[i][:-1]])
    return b"\n".join(words), f"header line {i}"


def mutate_image(name, data, rng):
    if name.endswith(".png"):
        return mutate_png(data, rng)
    if name.endswith(".jpg"):
        return mutate_jpeg(data, rng)
    if name.endswith((".ppm", ".pgm")):
        return mutate_pnm(data, rng)
    return mutate_bmp(data, rng)


def valid_bmp(path):
    with open(path, "rb") as f:
        d = f.read()
    if len(d) < 54 or d[:2] != b"BM":
        return False
    size, offset, header, width, height, planes, bits = struct.unpack_from("<IxxxxIIiiHH", d, 2)
    stride = (3 * width + 3) & ~3
    return (offset == 54 and header == 40 and planes == 1 and bits == 24 and width > 0 and height > 0
            and size == len(d) == 54 + stride * height)


class Checker:
    def __init__(self, binary, timeout, root):
        self.binary = os.path.abspath(binary)
        self.timeout = timeout
        self.root = root

    def run(self, cwd, args):
        try:
            p = subprocess.run([self.binary] + args, cwd=cwd, capture_output=True, timeout=self.timeout)
        except subprocess.TimeoutExpired:
            return None
        return p

    def check(self, index, command, data, options, label, name):
        """Runs one case in a directory of its own; returns (failure text or None, exit status)."""
        cwd = os.path.join(self.root, f"case{index}")
        os.mkdir(cwd)
        out = "out.bmp" if command == "d" else "out.tlm"
        with open(os.path.join(cwd, name), "wb") as f:
            f.write(data)
        p = self.run(cwd, [command] + options + [name, out])
        what = f"case {index}: TOLM {command} {' '.join(options)} on {label}"
        if p is None:
            return f"{what}: no result within {self.timeout} s", None
        err = p.stderr.decode(errors="replace")
        if p.returncode < 0:
            return f"{what}: died by signal {-p.returncode}\n{err}", p.returncode
        if "Sanitizer" in err or "runtime error" in err:
            return f"{what}: sanitizer report\n{err}", p.returncode
        files = sorted(os.listdir(cwd))
        expected = sorted({name, out} if p.returncode == 0 else {name})
        if files != expected:
            return f"{what}: exit {p.returncode} left {files}, expected {expected}\n{err}", p.returncode
        lines = err.splitlines(keepends=True)
        notes = [line for line in lines if line.startswith("TOLM: note: ")]
        errors = [line for line in lines if not line.startswith("TOLM: note: ")]
        if p.returncode == 0:
            if errors:
                return f"{what}: succeeded but wrote to standard error: {err}", p.returncode
            if command == "d" and not valid_bmp(os.path.join(cwd, out)):
                return f"{what}: exit 0 but the BMP written is not valid", p.returncode
            if command == "e":
                back = self.run(cwd, ["d", out, "back.bmp"])
                if back is None or back.returncode != 0 or not valid_bmp(os.path.join(cwd, "back.bmp")):
                    detail = back.stderr.decode(errors="replace") if back else "timeout"
                    return f"{what}: the file it wrote does not decode: {detail}", p.returncode
        elif p.returncode != 1:
            return f"{what}: exit status {p.returncode}\n{err}", p.returncode
        elif not (len(errors) == 1 and errors[0].startswith("TOLM: ") and errors[0].endswith("\n")):
            return f"{what}: failure without one 'TOLM: ' line: {err!r}", p.returncode
        if (notes and command != "e") or len(set(notes)) != len(notes) or not all(NOTE.match(n) for n in notes):
            return f"{what}: unexpected notes: {err!r}", p.returncode
        shutil.rmtree(cwd)
        return None, p.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--image-writer", help="program that writes image files of every kind into a folder")
    parser.add_argument("--cases", type=int, default=4000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=20.0)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--keep", help="directory to copy failing inputs to")
    args = parser.parse_args()
    rng = random.Random(args.seed)

    root = tempfile.mkdtemp(prefix="tolm-mutate-")
    try:
        checker = Checker(args.binary, args.timeout, root)
        bmps = [image_bmp(16, 16, 1), image_bmp(40, 24, 2), image_bmp(128, 96, 3), image_bmp(61, 128, 4),
                palette_bmp(33, 20, 1, 5), palette_bmp(24, 17, 4, 6), palette_bmp(20, 40, 8, 7)]
        tlms = []
        base = os.path.join(root, "base")
        os.mkdir(base)
        for i, data in enumerate(bmps):
            with open(os.path.join(base, f"{i}.bmp"), "wb") as f:
                f.write(data)
            for options in ([], ["-f"], ["-m", "-v0"], ["-r", "-v4"]):
                p = checker.run(base, ["e"] + options + [f"{i}.bmp", "x.tlm"])
                if p is not None and p.returncode == 0:
                    with open(os.path.join(base, "x.tlm"), "rb") as f:
                        tlms.append(f.read())
        if not tlms:
            sys.exit("no valid TLM file to mutate: does the binary encode at all?")
        images = [(f"in{i}.bmp", data) for i, data in enumerate(bmps)]
        if args.image_writer:
            written = os.path.join(root, "images")
            subprocess.run([os.path.abspath(args.image_writer), written], check=True)
            for name in sorted(os.listdir(written)):
                with open(os.path.join(written, name), "rb") as f:
                    images.append(("in" + os.path.splitext(name)[1], f.read()))
                # Every file written must encode as it is.
                p = checker.run(written, ["e", name, "x.tlm"])
                if p is None or (p.returncode != 0 and b"CMYK" not in p.stderr):
                    sys.exit(f"{name} does not encode: {p.stderr.decode() if p else 'timeout'}")
        kinds = sorted({os.path.splitext(name)[1] for name, _ in images})

        cases = []
        for index in range(args.cases):
            if index % 9 >= 4:
                # Each kind of image as often as the others.
                kind = kinds[index % len(kinds)]
                name, base = rng.choice([i for i in images if i[0].endswith(kind)])
                data, label = mutate_image(name, base, rng)
                options = rng.choice([[], ["-f"], ["-r"], ["-v4"], ["-m"]])
                cases.append((index, "e", data, options, f"{kind[1:]} {label}", name))
            else:
                data, label = mutate_tlm(rng.choice(tlms), rng)
                cases.append((index, "d", data, [], "tlm " + label, "in.tlm"))

        failures = []
        outcomes = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            for case, (failure, status) in zip(cases, pool.map(lambda c: checker.check(*c), cases)):
                key = f"{case[1]} {os.path.splitext(case[5])[1][1:]} exit {status}"
                outcomes[key] = outcomes.get(key, 0) + 1
                if failure:
                    failures.append(failure)
                    if args.keep:
                        os.makedirs(args.keep, exist_ok=True)
                        with open(os.path.join(args.keep, f"case{case[0]}{os.path.splitext(case[5])[1]}"),
                                  "wb") as f:
                            f.write(case[2])
        print(f"{len(cases)} cases from {len(images)} image and {len(tlms)} TLM files, seed {args.seed}: "
              f"{len(failures)} failures; outcomes: {', '.join(f'{k}: {v}' for k, v in sorted(outcomes.items()))}")
        for failure in failures[:20]:
            print(failure)
        sys.exit(1 if failures else 0)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
