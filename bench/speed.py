#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Whole-process speed of TOLM beside its peers, measured side by side.

Every command of a section runs on the same images in the same run, the
commands interleaved round after round, so that a shared, noisy machine slows
them alike; one-thread figures are pinned to one core with taskset. The figure
for each command and image is the median of its rounds, in megapixels per
second, and ratios are taken between figures of the same run.

    bench/speed.py --tolm build/release/TOLM [--section encode|decode|memory|all]
                   [--images DIR ...] [--mosaic] [--rounds N] [--modes default F M V0]

The encode section ends with a summary: the fast kernels' speed-up over the
plain ones on one thread, every thread over one thread on the images of
1 MP or more, the share of the wall time outside the block search (from the
times of the first and last progress lines) and where the wall time of the
largest image goes (before, in and after the search, and the process's own
start and exit), and TOLM beside cwebp -m 4 and cjpeg -optimize on one
thread, and beside cwebp -m 4 -mt and cjxl -e 7 on all threads. Every
command writes a new output file: the last one is removed before the clock
starts.

The memory section runs each encode (one thread and all threads) and each
decode into a BMP file once under /usr/bin/time -v and gives the peak
resident memory against the size of the image's 24-bit BMP file.

Peers (cwebp, cjpeg, dwebp, djpeg from Debian's webp and libjpeg-turbo-progs,
cjxl from libjxl-tools) are used when installed and skipped otherwise;
nothing is installed.
"""
import argparse
import math
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


# -- images -------------------------------------------------------------------

def read_bmp24(path):
    """Width, height and top-down RGB rows of an uncompressed 24-bit BMP."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"BM":
        raise ValueError(f"{path}: not a BMP file")
    offset, header, width, height, planes, bits = struct.unpack_from("<I I i i H H", data, 10)
    if bits != 24 or struct.unpack_from("<I", data, 30)[0] != 0:
        raise ValueError(f"{path}: only uncompressed 24-bit BMP files are benchmarked")
    top_down = height < 0
    height = abs(height)
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(height):
        start = offset + (y if top_down else height - 1 - y) * stride
        bgr = data[start:start + width * 3]
        rgb = bytearray(len(bgr))
        rgb[0::3], rgb[1::3], rgb[2::3] = bgr[2::3], bgr[1::3], bgr[0::3]
        rows.append(bytes(rgb))
    return width, height, rows


def write_bmp24(path, width, height, rows):
    stride = (width * 3 + 3) & ~3
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<I HH I", 54 + stride * height, 0, 0, 54))
        f.write(struct.pack("<I i i H H I I i i I I", 40, width, height, 1, 24, 0, 0, 0, 0, 0, 0))
        pad = b"\0" * (stride - width * 3)
        for row in reversed(rows):
            bgr = bytearray(len(row))
            bgr[0::3], bgr[1::3], bgr[2::3] = row[2::3], row[1::3], row[0::3]
            f.write(bytes(bgr) + pad)


def write_ppm(path, width, height, rows):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height))
        for row in rows:
            f.write(row)


def mosaic(images, across, down):
    """The images tiled across x down (cycling through them), each tile cropped
    to the smallest width and height among them: a large photo-like image."""
    w = min(i[0] for i in images)
    h = min(i[1] for i in images)
    rows = []
    for ty in range(down):
        for y in range(h):
            row = b""
            for tx in range(across):
                img = images[(ty * across + tx) % len(images)]
                row += img[2][y][:w * 3]
            rows.append(row)
    return w * across, h * down, rows


class Image:
    def __init__(self, name, bmp, ppm, width, height):
        self.name, self.bmp, self.ppm, self.width, self.height = name, bmp, ppm, width, height

    @property
    def megapixels(self):
        return self.width * self.height / 1e6


def prepare_images(folders, work, with_mosaic):
    loaded = []
    for folder in folders:
        for name in sorted(os.listdir(folder)):
            if name.lower().endswith(".bmp"):
                try:
                    loaded.append((os.path.splitext(name)[0],) + read_bmp24(os.path.join(folder, name)))
                except ValueError as e:
                    print(f"skipped: {e}", file=sys.stderr)
    if with_mosaic and loaded:
        parts = [(w, h, rows) for _, w, h, rows in loaded]
        for across, down in ((2, 2), (4, 3), (6, 4)):
            w, h, rows = mosaic(parts, across, down)
            loaded.append((f"mosaic{across}x{down}", w, h, rows))
    images = []
    for name, w, h, rows in loaded:
        bmp = os.path.join(work, name + ".bmp")
        ppm = os.path.join(work, name + ".ppm")
        write_bmp24(bmp, w, h, rows)
        write_ppm(ppm, w, h, rows)
        images.append(Image(name, bmp, ppm, w, h))
    return images


# -- commands -----------------------------------------------------------------

class Command:
    """One way of producing an output from an image: the argument list for an
    image, whether it is pinned to one core, and its environment. A command
    that watches its progress output also measures its serial share."""

    def __init__(self, label, argv, pinned, env=None, prepare=None, watch=False, table=True):
        self.label, self.argv, self.pinned, self.env, self.prepare = label, argv, pinned, env or {}, prepare
        self.watch, self.table = watch, table

    def run(self, image, work, core):
        """Seconds of the whole process, and for a watched command the
        seconds of it outside the block search: before its first progress
        line (start, reading, conversion, means, codebook) and after its last
        one (stream assembly, writing, exit)."""
        if self.prepare:
            self.prepare(image, work)
        argv = self.argv(image, work)
        if self.pinned and shutil.which("taskset"):
            argv = ["taskset", "-c", str(core)] + argv
        env = dict(os.environ, **self.env)
        if not self.watch:
            start = time.perf_counter()
            subprocess.run(argv, check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return time.perf_counter() - start, None
        start = time.perf_counter()
        process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        first = last = None
        while True:
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                break
            now = time.perf_counter()
            if b"%\r" in chunk:
                first = now if first is None else first
                last = now
        if process.wait() != 0:
            raise subprocess.CalledProcessError(process.returncode, argv)
        seconds = time.perf_counter() - start
        return seconds, None if first is None else (first - start, seconds - (last - start))


def removing(path_of):
    """A prepare step that removes the output a command is about to write,
    before the clock starts: replacing a file costs the file system more than
    making one, and differently for a rename (as TOLM commits its output) than
    for a truncation (as the peers write theirs)."""
    def prepare(image, work):
        try:
            os.remove(path_of(image, work))
        except FileNotFoundError:
            pass
    return prepare


def tolm_encode(tolm, options, label, pinned, threads, plain=False, watch=False):
    def out(image, work):
        return os.path.join(work, f"{image.name}.{label}.tlm")

    def argv(image, work):
        return [tolm, "e"] + options + [f"-T{threads}", os.path.relpath(image.bmp), os.path.relpath(out(image, work))]
    return Command(label, argv, pinned, {"TOLM_KERNELS": "plain"} if plain else {}, prepare=removing(out),
                   watch=watch)


ENCODE_MODES = (("default", []), ("F", ["-f"]), ("M", ["-m"]), ("V0", ["-v0"]))


def baseline_encode_commands(baseline, all_threads, modes=None):
    """An earlier build's encodes, labelled base-..., to run beside this one's."""
    cmds = []
    for mode, options in ENCODE_MODES:
        if modes and mode not in modes:
            continue
        cmds.append(tolm_encode(baseline, options, f"base-{mode}-1t", True, 1))
        cmds.append(tolm_encode(baseline, options, f"base-{mode}-{all_threads}t", False, 0, watch=True))
    return cmds


def encode_commands(tolm, all_threads, modes=None):
    cmds = []
    for mode, options in ENCODE_MODES:
        if modes and mode not in modes:
            continue
        cmds.append(tolm_encode(tolm, options, f"tolm-{mode}-plain-1t", True, 1, plain=True))
        cmds.append(tolm_encode(tolm, options, f"tolm-{mode}-1t", True, 1))
        cmds.append(tolm_encode(tolm, options, f"tolm-{mode}-{all_threads}t", False, 0, watch=True))
    # The process's own start and exit, for the breakdown of the wall time.
    cmds.append(Command("tolm-start-exit", lambda i, w: [tolm, "--version"], False, table=False))
    if shutil.which("cwebp"):
        webp = lambda i, w: os.path.join(w, i.name + ".webp")
        cmds.append(Command("cwebp-m4-1t", lambda i, w: ["cwebp", "-quiet", "-m", "4", i.ppm, "-o", webp(i, w)],
                            True, prepare=removing(webp)))
        cmds.append(Command(f"cwebp-m4-mt-{all_threads}t",
                            lambda i, w: ["cwebp", "-quiet", "-mt", "-m", "4", i.ppm, "-o", webp(i, w)],
                            False, prepare=removing(webp)))
    if shutil.which("cjxl"):
        jxl = lambda i, w: os.path.join(w, i.name + ".jxl")
        cmds.append(Command(f"cjxl-e7-{all_threads}t",
                            lambda i, w: ["cjxl", "--quiet", "-e", "7", f"--num_threads={all_threads}", i.ppm, jxl(i, w)],
                            False, prepare=removing(jxl)))
    if shutil.which("cjpeg"):
        jpeg = lambda i, w: os.path.join(w, i.name + ".jpg")
        cmds.append(Command("cjpeg-optimize-1t", lambda i, w: ["cjpeg", "-optimize", "-outfile", jpeg(i, w), i.bmp],
                            True, prepare=removing(jpeg)))
    return cmds


def decode_commands(tolm, all_threads, baseline=None):
    """Decoders to 24-bit BMP files, each run writing a new file (removing)."""
    cmds = []

    def output(label):
        return lambda i, w: os.path.join(w, f"{i.name}.{label}.bmp")

    def tolm_decode(label, env, threads, pinned):
        out = output(label)
        return Command(label, lambda i, w: [tolm, "d", f"-T{threads}",
                                            os.path.relpath(os.path.join(w, i.name + ".ref.tlm")),
                                            os.path.relpath(out(i, w))],
                       pinned, env, removing(out))
    cmds.append(tolm_decode("tolm-d-plain-1t", {"TOLM_KERNELS": "plain"}, 1, True))
    cmds.append(tolm_decode("tolm-d-1t", {}, 1, True))
    cmds.append(tolm_decode(f"tolm-d-{all_threads}t", {}, 0, False))
    if baseline:
        def base_decode(label, threads, pinned):
            out = output(label)
            return Command(label, lambda i, w: [baseline, "d", f"-T{threads}",
                                                os.path.relpath(os.path.join(w, i.name + ".ref.tlm")),
                                                os.path.relpath(out(i, w))],
                           pinned, {}, removing(out))
        cmds.append(base_decode("base-d-1t", 1, True))
        cmds.append(base_decode(f"base-d-{all_threads}t", 0, False))

    def peer(label, argv_of):
        out = output(label)
        return Command(f"{label}-1t", lambda i, w: argv_of(i, w, out(i, w)), True, None, removing(out))
    if shutil.which("djpeg"):
        cmds.append(peer("djpeg", lambda i, w, out: ["djpeg", "-bmp", "-outfile", out,
                                                     os.path.join(w, i.name + ".ref.jpg")]))
    if shutil.which("dwebp"):
        cmds.append(peer("dwebp", lambda i, w, out: ["dwebp", "-quiet", "-bmp", os.path.join(w, i.name + ".ref.webp"),
                                                     "-o", out]))
    return cmds


def prepare_decode_inputs(tolm, images, work):
    for image in images:
        subprocess.run([tolm, "e", os.path.relpath(image.bmp), os.path.relpath(os.path.join(work, image.name + ".ref.tlm"))],
                       check=True, stdout=subprocess.DEVNULL)
        if shutil.which("cjpeg"):
            subprocess.run(["cjpeg", "-optimize", "-outfile", os.path.join(work, image.name + ".ref.jpg"), image.bmp],
                           check=True)
        if shutil.which("cwebp"):
            subprocess.run(["cwebp", "-quiet", "-m", "4", image.ppm, "-o", os.path.join(work, image.name + ".ref.webp")],
                           check=True)


def peak_kib(argv):
    """The peak resident memory of a run, from /usr/bin/time -v, in KiB."""
    run = subprocess.run(["/usr/bin/time", "-v"] + argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True, check=True)
    for line in run.stderr.splitlines():
        if "Maximum resident set size" in line:
            return int(line.split(":")[1])
    raise RuntimeError("no peak memory in the output of /usr/bin/time -v")


def memory_section(tolm, images, work, threads):
    print("\n## memory: peak resident memory (/usr/bin/time -v), MiB, and over the 24-bit BMP's size\n")
    print("image".ljust(16) + "MP".rjust(7) + "BMP MiB".rjust(9) + "".join(
        c.rjust(17) for c in ("encode -T1", f"encode -T{threads}", "decode -T1", f"decode -T{threads}")))
    for image in images:
        bmp = os.path.getsize(image.bmp)
        tlm = os.path.join(work, image.name + ".memory.tlm")
        out = os.path.join(work, image.name + ".memory.bmp")
        peaks = []
        for t in (1, threads):
            peaks.append(peak_kib([tolm, "e", f"-T{t}", image.bmp, tlm]))
        for t in (1, threads):
            peaks.append(peak_kib([tolm, "d", f"-T{t}", tlm, out]))
        line = image.name.ljust(16) + f"{image.megapixels:7.2f}" + f"{bmp / 2**20:9.1f}"
        for p in peaks:
            line += f"{p / 1024:9.1f} {1024 * p / bmp:5.2f}x ".rjust(17)
        print(line)


# -- measuring ----------------------------------------------------------------

def measure(commands, images, work, rounds, core):
    """Median seconds per (command, image), the commands interleaved; and for
    the watched commands the medians of the seconds before the block search,
    after it and of their share of the wall time."""
    times = {(c.label, i.name): [] for c in commands for i in images}
    outside = {}
    for _ in range(rounds):
        for image in images:
            for c in commands:
                seconds, serial = c.run(image, work, core)
                times[(c.label, image.name)].append(seconds)
                if serial is not None:
                    outside.setdefault((c.label, image.name), []).append(serial + ((serial[0] + serial[1]) / seconds,))
    return ({k: statistics.median(v) for k, v in times.items()},
            {k: tuple(statistics.median(s[n] for s in v) for n in range(3)) for k, v in outside.items()})


def geomean(values):
    values = [v for v in values if v > 0]
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else float("nan")


def report(title, commands, images, measured):
    seconds, _ = measured
    labels = [c.label for c in commands if c.table]
    width = max(len(l) for l in labels) + 2
    print(f"\n## {title}: MP/s (median of rounds)\n")
    print("image".ljust(16) + "MP".rjust(7) + "".join(l.rjust(width) for l in labels))
    rates = {}
    for image in images:
        line = image.name.ljust(16) + f"{image.megapixels:7.2f}"
        for l in labels:
            rate = image.megapixels / seconds[(l, image.name)]
            rates[(l, image.name)] = rate
            line += f"{rate:{width}.2f}"
        print(line)
    print("geomean".ljust(23) + "".join(f"{geomean([rates[(l, i.name)] for i in images]):{width}.2f}" for l in labels))
    return rates


def print_ratios(labels, images, rates, baselines):
    width = max(len(l) for l in labels) + 2
    for base in baselines:
        if base not in labels:
            continue
        print(f"\nratios to {base} (geometric mean over the images):")
        for l in labels:
            if l != base:
                r = geomean([rates[(l, i.name)] / rates[(base, i.name)] for i in images])
                print(f"  {l:<{width}} {r:7.2f}x")


def summarise_encode(labels, images, rates, shares, threads, shares_floor=None):
    """The figures the encoder's speed is judged by, all from this run."""
    shares_floor = shares_floor or {}
    def ratio(a, b, subset):
        if a not in labels or b not in labels or not subset:
            return None
        return geomean([rates[(a, i.name)] / rates[(b, i.name)] for i in subset])

    def show(text, value):
        print(f"  {text:<58} {'-' if value is None else f'{value:.2f}x'}")

    large = [i for i in images if i.megapixels >= 1.0]
    print("\n## encode summary (geometric means of per-image ratios)\n")
    print("one thread, fast kernels over plain kernels, all images:")
    for mode, _ in ENCODE_MODES:
        show(mode, ratio(f"tolm-{mode}-1t", f"tolm-{mode}-plain-1t", images))
    print(f"\nall {threads} threads over one thread (fast kernels), the {len(large)} images of 1 MP or more:")
    for mode, _ in ENCODE_MODES:
        show(mode, ratio(f"tolm-{mode}-{threads}t", f"tolm-{mode}-1t", large))
    print("\nserial share of the wall time, all threads (outside the block search), images of 1 MP or more:")
    for mode, _ in ENCODE_MODES:
        values = [shares[(f"tolm-{mode}-{threads}t", i.name)][2] for i in large
                  if (f"tolm-{mode}-{threads}t", i.name) in shares]
        print(f"  {mode:<58} {'-' if not values else f'{100 * statistics.mean(values):.0f} %'}")
    if large:
        biggest = max(large, key=lambda i: i.megapixels)
        print(f"\nwhere the all-thread wall time goes on {biggest.name} ({biggest.megapixels:.2f} MP), ms:")
        print(f"  {'mode':<10}{'whole':>8}{'before search':>15}{'search':>8}{'after search':>14}")
        for mode, _ in ENCODE_MODES:
            key = (f"tolm-{mode}-{threads}t", biggest.name)
            if key not in shares or key[0] not in labels:
                continue
            whole = biggest.megapixels / rates[key]
            before, after, _ = shares[key]
            print(f"  {mode:<10}{1000 * whole:8.1f}{1000 * before:15.1f}{1000 * (whole - before - after):8.1f}"
                  f"{1000 * after:14.1f}")
        if "tolm-start-exit" in shares_floor:
            print(f"  the process's own start and exit (TOLM --version): {1000 * shares_floor['tolm-start-exit']:.1f}")
    print("\nTOLM's default mode beside its peers (above 1: TOLM is faster):")
    for peer in ("cwebp-m4-1t", "cjpeg-optimize-1t"):
        show(f"one thread over {peer}, all images", ratio("tolm-default-1t", peer, images))
        show(f"one thread over {peer}, images of 1 MP or more", ratio("tolm-default-1t", peer, large))
        show(f"all threads over {peer}, images of 1 MP or more", ratio(f"tolm-default-{threads}t", peer, large))
    for peer in (f"cwebp-m4-mt-{threads}t", f"cjxl-e7-{threads}t"):
        show(f"all threads over {peer}, all images", ratio(f"tolm-default-{threads}t", peer, images))
        show(f"all threads over {peer}, images of 1 MP or more", ratio(f"tolm-default-{threads}t", peer, large))
    show("one thread of -F over cjpeg-optimize-1t, all images", ratio("tolm-F-1t", "cjpeg-optimize-1t", images))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tolm", default=os.path.join(ROOT, "build", "release", "TOLM"))
    parser.add_argument("--section", choices=["encode", "decode", "memory", "all"], default="all")
    parser.add_argument("--modes", nargs="*", default=None, help="the encode modes to run (default F M V0)")
    parser.add_argument("--baseline", default=None,
                        help="an earlier build of TOLM whose encodes and decodes run beside this one's")
    parser.add_argument("--images", nargs="*", default=None, help="folders of 24-bit BMP files")
    parser.add_argument("--mosaic", action="store_true",
                        help="add 2x2, 4x3 and 6x4 mosaics of the images (4x3 and 6x4: 1 MP and more)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--core", type=int, default=2, help="the core one-thread runs are pinned to")
    parser.add_argument("--only", nargs="*", default=None, help="labels of the commands to run (default: all)")
    args = parser.parse_args()

    folders = args.images
    if folders is None:
        shared = os.path.join(ROOT, "..", "shared", "corpus")
        folders = [shared if os.path.isdir(shared) else os.path.join(ROOT, "tests", "corpus")]
    tolm = os.path.abspath(args.tolm)
    threads = os.cpu_count() or 1
    print(f"machine: {threads} hardware threads; {os.uname().machine}; TOLM {tolm}")
    work = tempfile.mkdtemp(prefix="tolm-speed-")
    try:
        images = prepare_images(folders, work, args.mosaic)
        if not images:
            sys.exit("no images")
        select = (lambda cmds: [c for c in cmds if c.label in args.only]) if args.only else (lambda cmds: cmds)
        if args.section in ("encode", "all"):
            cmds = encode_commands(tolm, threads, args.modes)
            if args.baseline:
                cmds += baseline_encode_commands(os.path.abspath(args.baseline), threads, args.modes)
            cmds = select(cmds)
            measured = measure(cmds, images, work, args.rounds, args.core)
            rates = report("encode", cmds, images, measured)
            floor = {c.label: statistics.median(measured[0][(c.label, i.name)] for i in images)
                     for c in cmds if not c.table}
            summarise_encode([c.label for c in cmds if c.table], images, rates, measured[1], threads, floor)
            if args.baseline:
                print_ratios([c.label for c in cmds if c.table], images, rates,
                             [l for l in (f"base-{m}-{s}" for m, _ in ENCODE_MODES for s in ("1t", f"{threads}t"))
                              if any(c.label == l for c in cmds)])
        if args.section in ("decode", "all"):
            prepare_decode_inputs(tolm, images, work)
            cmds = select(decode_commands(tolm, threads, args.baseline and os.path.abspath(args.baseline)))
            labels = [c.label for c in cmds]
            rates = report("decode", cmds, images, measure(cmds, images, work, args.rounds, args.core))
            print_ratios(labels, images, rates,
                         ["tolm-d-plain-1t", "djpeg-1t", "dwebp-1t", "base-d-1t", f"base-d-{threads}t"])
        if args.section in ("memory", "all"):
            memory_section(tolm, images, work, threads)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
