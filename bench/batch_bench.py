#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Many files at once, and the target-size search, measured side by side.

Section "batch": 200 small images (0.1 to 0.5 MP, cropped and scaled from the
corpus) are encoded three ways, the three interleaved round after round so
that a shared, noisy machine slows them alike:

    TOLM e --out-dir OUT a.bmp b.bmp ...         one process for all
    for f in ...; do TOLM e "$f" OUT/...; done    a shell loop, one after another
    xargs -0 -P15 ... TOLM e                       fifteen processes at a time

and the figure is the median of the rounds in files per second, with the
ratios of the batch to the other two.

Section "target": the target-size search (--size, each image's size at
quality 60 less a tenth) against one encode at the quality it chooses, both
on one thread pinned to one core with taskset, interleaved: the ratio of
their times, and the encodes the search made.

    bench/batch_bench.py --tolm build/release/TOLM [--section batch|target|all]
                         [--rounds N] [--jobs 15] [--images DIR]
"""
import argparse
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def read_bmp(path):
    with open(path, "rb") as f:
        data = f.read()
    offset = int.from_bytes(data[10:14], "little")
    width = int.from_bytes(data[18:22], "little", signed=True)
    height = int.from_bytes(data[22:26], "little", signed=True)
    stride = (width * 3 + 3) & ~3
    rows = np.frombuffer(data, np.uint8, stride * abs(height), offset).reshape(abs(height), stride)[:, :width * 3]
    image = rows.reshape(abs(height), width, 3)[:, :, ::-1]
    return image if height < 0 else image[::-1]


def write_bmp(path, image):
    height, width, _ = image.shape
    stride = (width * 3 + 3) & ~3
    rows = np.zeros((height, stride), np.uint8)
    rows[:, :width * 3] = image[::-1, :, ::-1].reshape(height, width * 3)
    header = b"BM" + (54 + rows.size).to_bytes(4, "little") + bytes(4) + (54).to_bytes(4, "little")
    header += (40).to_bytes(4, "little") + width.to_bytes(4, "little") + height.to_bytes(4, "little")
    header += (1).to_bytes(2, "little") + (24).to_bytes(2, "little") + bytes(24)
    with open(path, "wb") as f:
        f.write(header + rows.tobytes())


def small_images(sources, count, folder, seed=20261225):
    """`count` images of 0.1 to 0.5 MP: a random crop of a source, scaled
    (nearest neighbour) to a random number of pixels in that range."""
    rng = np.random.default_rng(seed)
    names = []
    for k in range(count):
        source = sources[k % len(sources)]
        h, w, _ = source.shape
        ch, cw = int(rng.integers(h // 3, h + 1)), int(rng.integers(w // 3, w + 1))
        y, x = int(rng.integers(0, h - ch + 1)), int(rng.integers(0, w - cw + 1))
        crop = source[y:y + ch, x:x + cw]
        scale = (rng.uniform(0.1e6, 0.5e6) / (ch * cw)) ** 0.5
        oh, ow = max(16, int(ch * scale)), max(16, int(cw * scale))
        rows = (np.arange(oh) * ch // oh).clip(0, ch - 1)
        cols = (np.arange(ow) * cw // ow).clip(0, cw - 1)
        name = os.path.join(folder, f"img{k:03d}.bmp")
        write_bmp(name, np.ascontiguousarray(crop[rows][:, cols]))
        names.append(name)
    return names


def timed(command, **kwargs):
    start = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)
    return time.monotonic() - start


def batch_section(tolm, names, rounds, jobs, work):
    out = os.path.join(work, "out")
    loop = "for f in " + " ".join(shlex.quote(n) for n in names) + "; do " + shlex.quote(tolm) + \
        ' e "$f" ' + shlex.quote(out) + '/"$(basename "$f")".tlm; done'
    xargs = "printf '%s\\0' " + " ".join(shlex.quote(n) for n in names) + " | xargs -0 -P" + str(jobs) + \
        " -n1 sh -c '" + tolm + " e \"$0\" " + out + "/\"$(basename \"$0\")\".tlm'"
    methods = {
        "TOLM e --out-dir": [tolm, "e", "--out-dir", out] + names,
        "shell loop of TOLM e": ["sh", "-c", loop],
        f"xargs -P{jobs} TOLM e": ["sh", "-c", xargs],
    }
    times = {m: [] for m in methods}
    for _ in range(rounds + 1):  # the first round warms the caches and is not counted
        for method, command in methods.items():
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            times[method].append(timed(command))
    pixels = sum(read_bmp(n).shape[0] * read_bmp(n).shape[1] for n in names)
    print(f"## {len(names)} images, {pixels / len(names) / 1e6:.2f} MP on average, {rounds} rounds\n")
    print("| method | files per second (median) | min .. max |")
    print("|---|---|---|")
    rates = {}
    for method, t in times.items():
        counted = [len(names) / s for s in t[1:]]
        rates[method] = statistics.median(counted)
        print(f"| {method} | {rates[method]:.1f} | {min(counted):.1f} .. {max(counted):.1f} |")
    first = next(iter(rates))
    for method in list(rates)[1:]:
        print(f"\n{first} / {method}: {rates[first] / rates[method]:.2f}x")


def target_section(tolm, images, rounds, work):
    cpu = sorted(os.sched_getaffinity(0))[-1]
    pin = ["taskset", "-c", str(cpu)]
    print(f"\n## the target-size search against one encode at the quality it chooses (one thread, CPU {cpu})\n")
    print("| image | --size | quality | encodes | search / one -Q encode (median) | min .. max |")
    print("|---|---|---|---|---|---|")
    for image in images:
        probe = os.path.join(work, "probe.tlm")
        subprocess.run([tolm, "e", "-T1", "-Q60", image, probe], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        size = os.path.getsize(probe) * 9 // 10
        found = subprocess.run([tolm, "e", "-T1", "--size", str(size), image, probe], check=True,
                               capture_output=True, text=True).stdout
        quality, encodes = map(int, re.search(r"Quality= (\d+), chosen for .* in (\d+) encode", found).groups())
        search = pin + [tolm, "e", "-T1", "--size", str(size), image, os.path.join(work, "s.tlm")]
        single = pin + [tolm, "e", "-T1", f"-Q{quality}", image, os.path.join(work, "q.tlm")]
        ratios = []
        for r in range(rounds + 1):
            a, b = timed(search), timed(single)
            if r:
                ratios.append(a / b)
        print(f"| {os.path.basename(image)} | {size} | {quality} | {encodes} | {statistics.median(ratios):.2f} | "
              f"{min(ratios):.2f} .. {max(ratios):.2f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tolm", required=True)
    parser.add_argument("--section", choices=["batch", "target", "all"], default="all")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=15)
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--images", default=os.path.join(ROOT, "tests", "corpus"))
    args = parser.parse_args()
    tolm = os.path.abspath(args.tolm)
    corpus = sorted(os.path.join(args.images, n) for n in os.listdir(args.images) if n.endswith(".bmp"))
    with tempfile.TemporaryDirectory() as work:
        if args.section in ("batch", "all"):
            folder = os.path.join(work, "in")
            os.makedirs(folder)
            names = small_images([read_bmp(c) for c in corpus], args.count, folder)
            batch_section(tolm, names, args.rounds, args.jobs, work)
        if args.section in ("target", "all"):
            target_section(tolm, corpus, args.rounds, work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
