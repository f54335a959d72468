#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Remakes the tables of an encode's serial stretch in docs/performance.md.

For each build given (the first is the baseline), on one image:

  spans    perf samples of every thread of `TOLM e -Tn`, run under
           `taskset -c CPUS` (n: the CPUs' count), the builds in turn round
           after round: the time from the last sample of the conversion to
           the first of the block search (the window choice, the codebook and
           the candidate banks, and what waits for them), the search's span
           and the threads it keeps busy on average, the time past the search
           (assembly, writing, exit), and the share of the run outside the
           search; medians of the rounds
  whole    the whole process's wall time under the same `taskset`, the
           builds in turn round after round: each build's median over the
           baseline's
  counts   instructions (callgrind, -T1, one run each) of the steps between
           conversion and search and of the whole run; these do not depend on
           the machine's load

    /usr/bin/python3 bench/serial_stretch.py [--rounds 9] [--cpus 0-7]
        [--image IMAGE.bmp] [--sections spans whole counts] BUILD_TOLM ...

The spans need builds with frame pointers (see bench/timeline.py); the
counts need valgrind. Without --image a 2706 x 1200 mosaic (3.2 MP) of the
corpus photos is made. The load of the machine (uptime) is printed beside
each table: rerun on a quiet machine for figures that stand for the code
alone.
"""
import argparse
import collections
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import speed  # noqa: E402
import timeline  # noqa: E402

CORPUS = os.path.join(HERE, "..", "tests", "corpus")
STEPS = [("luma and chroma means rebuilt", "tolm::reconstruct_means("),
         ("window origin chosen", "tolm::choose_window_origin("),
         ("window filled", "tolm::fill_window("),
         ("codebook cut", "tolm::build_codebook("),
         ("candidate banks built", "tolm::build_candidate_banks("),
         ("block search", "tolm::search_planes("),
         ("whole run", "(below main)")]
# Steps done in shares (or bands): their count and average size set the
# longest stretch a thread spends on them.
SHARES = [("window origin, a share of rows", "best_origin_in_rows("),
          ("block search, a band", "take_band(")]


def load():
    return open("/proc/loadavg").read().split()[0]


def cpu_count(cpus):
    n = 0
    for part in cpus.split(","):
        a, _, b = part.partition("-")
        n += int(b or a) - int(a) + 1
    return n


def spans_of(tolm, image, out, cpus, threads, rate, work):
    data = os.path.join(work, "perf.data")
    subprocess.run(["perf", "record", "-q", "-F", str(rate), "-g", "-o", data, "--", "taskset", "-c", cpus, tolm,
                    "e", f"-T{threads}", image, out], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    rows = [r for r in timeline.samples(data)]
    # taskset itself is sampled before it becomes the program: the run starts
    # with the program's own first sample.
    t0 = min(r[1] for r in rows)
    end = max(r[1] for r in rows)
    first, last, count = {}, {}, collections.Counter()
    for _, when, stage in rows:
        first[stage] = min(first.get(stage, when), when)
        last[stage] = max(last.get(stage, when), when)
        count[stage] += 1
    ms = 1000.0
    search_span = (last["search"] - first["search"]) * ms
    return {
        "wall": (end - t0) * ms,
        "gap": (first["search"] - last.get("convert", first["search"])) * ms,
        "search": search_span,
        "busy": count["search"] / rate * ms / max(search_span, 1e-9),
        "after": (end - last["search"]) * ms,
        "outside": 1 - search_span / ((end - t0) * ms),
    }


def section_spans(builds, image, args, work):
    print(f"\n## spans: `taskset -c {args.cpus} TOLM e -T{args.threads}`, {args.rounds} rounds, load {load()}")
    got = collections.defaultdict(list)
    for _ in range(args.rounds):
        for b in builds:
            got[b].append(spans_of(b, image, os.path.join(work, "out.tlm"), args.cpus, args.threads, args.rate, work))
    print("| build | wall ms | conversion to search ms | search ms | threads busy in the search | after the search ms "
          "| outside the search |")
    print("|---|---|---|---|---|---|---|")
    for b in builds:
        med = {k: statistics.median(r[k] for r in got[b]) for k in got[b][0]}
        print(f"| {b} | {med['wall']:.1f} | {med['gap']:.2f} | {med['search']:.1f} | {med['busy']:.1f} "
              f"| {med['after']:.1f} | {100 * med['outside']:.0f} % |")
    print(f"(load {load()} after)")


def section_whole(builds, image, args, work):
    print(f"\n## whole: `taskset -c {args.cpus} TOLM e -T{args.threads}`, {args.rounds * 3} rounds, load {load()}")
    times = collections.defaultdict(list)
    for _ in range(args.rounds * 3):
        for b in builds:
            start = time.perf_counter()
            subprocess.run(["taskset", "-c", args.cpus, b, "e", f"-T{args.threads}", image,
                            os.path.join(work, "out.tlm")], check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            times[b].append(time.perf_counter() - start)
    base = statistics.median(times[builds[0]])
    print("| build | median ms | time over the first build's |")
    print("|---|---|---|")
    for b in builds:
        m = statistics.median(times[b])
        print(f"| {b} | {1000 * m:.1f} | {m / base:.3f}x |")
    print(f"(load {load()} after)")


def callgrind(tolm, threads, image, work):
    """Inclusive instructions by function, and the calls of each, of one run."""
    data = os.path.join(work, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={data}", tolm, "e", f"-T{threads}", image,
                    os.path.join(work, "out.tlm")], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", data], capture_output=True,
                          text=True, check=True).stdout
    found = {}
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+)\s+\([^)]*\)\s+(.*)$", line)
        if not m:
            continue
        for label, pattern in STEPS + SHARES:
            if label not in found and pattern in m[2]:
                found[label] = int(m[1].replace(",", ""))
    # The calls of a function are the sum of the counts its callers' lines give.
    tree = subprocess.run(["callgrind_annotate", "--tree=caller", "--threshold=100", data], capture_output=True,
                          text=True, check=True).stdout
    calls, pending = {}, 0
    for line in tree.splitlines():
        m = re.match(r"\s*[\d,]+\s+\([^)]*\)\s+([<*])\s+(.*)$", line)
        if m and m[1] == "<":
            count = re.search(r"\(([\d,]+)x\) \[[^]]*\]$", m[2])
            pending += int(count[1].replace(",", "")) if count else 0
        elif m:
            for label, pattern in SHARES:
                if pattern in m[2] and label not in calls:
                    calls[label] = pending
            pending = 0
        else:
            pending = 0
    return found, calls


def section_counts(builds, image, args, work):
    print(f"\n## counts: instructions of `TOLM e -T1` (callgrind)")
    table = {b: callgrind(b, 1, image, work)[0] for b in builds}
    print("| step | " + " | ".join(builds) + " |")
    print("|---|" + "---|" * len(builds))
    for label, _ in STEPS:
        print(f"| {label} | " + " | ".join(f"{table[b].get(label, 0) / 1e6:.2f} M" for b in builds) + " |")
    print(f"\n## counts: the shares of `TOLM e -T{args.threads}` (callgrind): shares, instructions of the "
          "average share")
    table = {b: callgrind(b, args.threads, image, work) for b in builds}
    print("| step | " + " | ".join(builds) + " |")
    print("|---|" + "---|" * len(builds))
    for label, _ in SHARES:
        cells = []
        for b in builds:
            found, calls = table[b]
            n = calls.get(label, 0)
            cells.append(f"{n} x {found.get(label, 0) / max(n, 1) / 1e6:.2f} M")
        print(f"| {label} | " + " | ".join(cells) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="+", help="TOLM programs, the baseline first")
    parser.add_argument("--image", help="a BMP file (default: a 3.2 MP mosaic of the corpus photos)")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--cpus", default=None, help="taskset's CPU list (default: every CPU this process may use)")
    parser.add_argument("--rate", type=int, default=4000, help="perf samples per second of each thread")
    parser.add_argument("--sections", nargs="+", default=["spans", "whole", "counts"],
                        choices=["spans", "whole", "counts"])
    args = parser.parse_args()
    if args.cpus is None:
        args.cpus = ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))
    args.threads = cpu_count(args.cpus)
    builds = [os.path.abspath(b) for b in args.builds]
    with tempfile.TemporaryDirectory(prefix="tolm-serial-") as work:
        image = args.image
        if not image:
            parts = [speed.read_bmp24(os.path.join(CORPUS, n))
                     for n in sorted(os.listdir(CORPUS)) if n.endswith(".bmp")]
            w, h, rows = speed.mosaic(parts, 6, 4)
            image = os.path.join(work, "mosaic6x4.bmp")
            speed.write_bmp24(image, w, h, rows)
        print(f"image {image}; builds: " + ", ".join(builds))
        for name in args.sections:
            {"spans": section_spans, "whole": section_whole, "counts": section_counts}[name](builds, image, args,
                                                                                            work)


if __name__ == "__main__":
    main()
