#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""The WebAssembly package's speed as a ratio to the native library, one
thread, on the same images, runs interleaved round after round and pinned to
one core; and the size of the module.

  compare.py --native build/release/web/native_speed --web simd=build/wasm/web
             [--web nosimd=build/wasm-nosimd/web] [--lanes] [--plain] --rounds 5 IMAGE.bmp ...

Each run times the calls in its own process after a warm-up call (median of
the repetitions); a ratio is native time / WebAssembly time (1.0 = as fast),
the median of the rounds' ratios, and the summary the geometric mean over
the images.
"""
import argparse
import gzip
import math
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OPS = [  # name, native arguments, package options, repetitions
    ("decode", [], None, 60),
    ("encode -V2", ["-V2"], '{"level":2}', 5),
    ("encode -Q50", ["-Q50"], '{"quality":50}', 3),
]


def run(command, core):
    out = subprocess.run(["taskset", "-c", str(core)] + command, check=True, capture_output=True, text=True)
    return float(out.stdout.strip())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--native", required=True)
    parser.add_argument("--tolm", required=True, help="the TOLM program, to make the files decoded")
    parser.add_argument("--web", action="append", required=True, help="NAME=DIR of a built package")
    parser.add_argument("--plain", action="store_true", help="also the first package with its plain kernels")
    parser.add_argument("--lanes", action="store_true",
                        help="also the first package with the portable twins instead of its SIMD ones")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--core", type=int, default=3)
    parser.add_argument("images", nargs="+")
    args = parser.parse_args()

    configs = []
    for entry in args.web:
        name, _, folder = entry.partition("=")
        configs.append((name, folder, []))
    if args.lanes:
        configs.append((configs[0][0] + " portable twins", configs[0][1], ["lanes"]))
    if args.plain:
        configs.append((configs[0][0] + " plain kernels", configs[0][1], ["plain"]))

    work = tempfile.mkdtemp(prefix="tolm-web-bench-")
    inputs = []
    for image in args.images:
        tlm = os.path.join(work, os.path.basename(image) + ".tlm")
        subprocess.run([args.tolm, "e", "-T1", image, tlm], check=True, capture_output=True)
        inputs.append((image, tlm))

    ratios = {}  # (op, config, image) -> [ratio per round]
    native_ms = {}
    wasm_ms = {}
    for r in range(args.rounds):
        for image, tlm in inputs:
            for op, native_args, options, reps in OPS:
                target = tlm if op == "decode" else image
                kind = "decode" if op == "decode" else "encode"
                order = list(range(len(configs)))
                order = order[r % len(order):] + order[:r % len(order)]
                native = run([args.native, kind, target, str(reps)] + native_args, args.core)
                native_ms.setdefault((op, image), []).append(native)
                for c in order:
                    name, folder, extra = configs[c]
                    command = ["node", os.path.join(HERE, "wasm_speed.mjs"), folder, kind, target, str(reps)]
                    command += ([options] if options else []) + extra
                    ms = run(command, args.core)
                    wasm_ms.setdefault((op, name, image), []).append(ms)
                    ratios.setdefault((op, name, image), []).append(native / ms)
        print(f"round {r + 1} of {args.rounds} done", file=sys.stderr)

    names = [os.path.splitext(os.path.basename(i))[0] for i in args.images]
    print("| operation | package | " + " | ".join(names) + " | geometric mean |")
    print("|---|---|" + "---|" * (len(names) + 1))
    for op, _, _, _ in OPS:
        for name, _, _ in configs:
            row = [statistics.median(ratios[(op, name, image)]) for image in args.images]
            geo = math.exp(sum(math.log(x) for x in row) / len(row))
            print(f"| {op} | {name} | " + " | ".join(f"{x:.2f}x" for x in row) + f" | **{geo:.2f}x** |")
    print()
    print("| operation | native ms | " + " | ".join(f"{name} ms" for name, _, _ in configs) + " |")
    print("|---|---|" + "---|" * len(configs))
    for op, _, _, _ in OPS:
        for image, name in zip(args.images, names):
            cells = [f"{statistics.median(wasm_ms[(op, c, image)]):.2f}" for c, _, _ in configs]
            print(f"| {op}, {name} | {statistics.median(native_ms[(op, image)]):.2f} | " + " | ".join(cells) + " |")
    print()
    for name, folder, extra in configs:
        if extra:
            continue
        wasm = open(os.path.join(folder, "tolm.wasm"), "rb").read()
        glue = open(os.path.join(folder, "tolm_core.mjs"), "rb").read()
        api = open(os.path.join(folder, "tolm.mjs"), "rb").read()
        gz = lambda b: len(gzip.compress(b, 9))
        print(f"{name}: tolm.wasm {len(wasm)} bytes, {gz(wasm)} gzip -9; tolm_core.mjs {gz(glue)} gzip; tolm.mjs {gz(api)} gzip")


if __name__ == "__main__":
    main()
