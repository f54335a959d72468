#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Rate-distortion encode speed against the default standard mode.

    bench/rd_speed.py [--q=50,75] TOLM BASELINE_TOLM THREADS ROUNDS IMAGE.bmp ...

Runs TOLM at -V2 and at -Q25, -Q50, -Q75, -Q90, -Q100 (or the --q list), and BASELINE_TOLM (an
earlier build, for the speed-up) at the same -Q, all interleaved round after
round on the same images; THREADS 1 pins every run to one core with taskset,
0 uses every thread. Prints MP/s (median of the rounds, whole process) per
image, the geometric mean over the images of the time against -V2, and the
baseline's time over TOLM's."""
import os, statistics, subprocess, sys, tempfile, time, struct
args = sys.argv[1:]
qs = [25, 50, 75, 90, 100]
if args and args[0].startswith("--q="):
    qs = [int(q) for q in args.pop(0)[len("--q="):].split(",")]
new, old, threads, rounds = args[0], args[1], int(args[2]), int(args[3])
images = args[4:]
configs = [("std-V2", new, [])] + [(f"new-Q{q}", new, [f"-Q{q}"]) for q in qs] + \
          [(f"old-Q{q}", old, [f"-Q{q}"]) for q in qs]
def pixels(path):
    d = open(path, "rb").read(30)
    w, h = struct.unpack_from("<i i", d, 18)
    return w * abs(h)
times = {}
out = tempfile.mkdtemp()
for r in range(rounds):
    for img in images:
        for label, exe, opts in configs:
            argv = [exe, "e"] + opts + [f"-T{threads}", img, os.path.join(out, "o.tlm")]
            if threads == 1:
                argv = ["taskset", "-c", "3"] + argv
            t = time.perf_counter()
            subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
            times.setdefault((label, img), []).append(time.perf_counter() - t)
print(f"threads={threads or os.cpu_count()} rounds={rounds} (median)")
print("config  " + "  ".join(os.path.basename(i) + " MP/s" for i in images) + "  time/std  old/new")
for label, _, _ in configs:
    if label.startswith("old"): continue
    mps = [pixels(i) / 1e6 / statistics.median(times[(label, i)]) for i in images]
    ratio = statistics.geometric_mean([statistics.median(times[(label, i)]) / statistics.median(times[("std-V2", i)]) for i in images])
    line = f"{label:8s} " + "  ".join(f"{m:8.3f}" for m in mps) + f"  {ratio:6.2f}x"
    if label.startswith("new"):
        o = "old" + label[3:]
        sp = statistics.geometric_mean([statistics.median(times[(o, i)]) / statistics.median(times[(label, i)]) for i in images])
        omps = [pixels(i) / 1e6 / statistics.median(times[(o, i)]) for i in images]
        oratio = statistics.geometric_mean([statistics.median(times[(o, i)]) / statistics.median(times[("std-V2", i)]) for i in images])
        line += f"  {sp:5.2f}x   (old: " + " ".join(f"{m:.3f}" for m in omps) + f" MP/s, {oratio:.2f}x std)"
    print(line)
