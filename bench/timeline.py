#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Which stages of one TOLM run keep how many threads busy, from perf samples.

Runs the command under `perf record` (sampling every thread's stack at a fixed
rate), puts each sample in the stage of the innermost function on its stack
that belongs to one, and counts, per slice of time, the samples of each stage
over the samples one busy thread gives: the threads that stage keeps busy.
Prints the table, each stage's time on all threads and its span, and with
--plot draws it as a stacked area figure.

    /usr/bin/python3 bench/timeline.py [--plot out.png] [--slice MS] [--rate HZ]
        [--title TEXT] -- build/prof/TOLM e -T0 image.bmp out.tlm

The stacks need frame pointers: build the program for it, for instance
    cmake -S . -B build/prof -DCMAKE_BUILD_TYPE=Release -DTOLM_BUILD_TESTS=OFF \\
          -DCMAKE_CXX_FLAGS="-fno-omit-frame-pointer -mno-omit-leaf-frame-pointer"
    cmake --build build/prof --target TOLM
(perf, from Debian's linux-perf, must be allowed to sample: perf_event_paranoid
at 2 or below). Drawing needs matplotlib (python3-matplotlib).
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

# The first pattern found in a frame, innermost frame first, names the stage.
STAGES = [
    ("start", ("_dl_start", "_dl_relocate", "dl_main", "_dl_map_object", "_dl_init", "_dl_sysdep_start",
               "load_elf_binary", "bprm_execve")),
    ("read", ("read_bmp", "read_rows", "read_png", "read_jpeg", "read_ppm", "read_image", "ChunkReader",
              "read_open_file", "read_file", "stream_rows")),
    ("convert", ("make_planes", "convert_rows", "compute_block_means", "reconstruct_means", "size_planes")),
    ("window", ("choose_window_origin", "window_activity", "fill_window")),
    ("bank", ("build_codebook", "build_candidate_banks", "pursuit_bank", "cut_atom")),
    ("search", ("search_band", "take_band", "search_planes", "code_block")),
    ("sort", ("sort_terms",)),
    ("assemble", ("assemble_streams", "Assembly", "stream_assembly")),
    ("decode", ("walk_blocks", "walk_unit_row", "locate_tasks", "decode_codes_and_means", "prepare_decoder",
                "decode_into", "rebuild_block")),
    ("write", ("OutputFile", "write_file", "write_bmp", "write_png", "write_ppm")),
    ("exit", ("do_exit", "exit_mmap", "__run_exit_handlers", "do_group_exit")),
]
COLOURS = {"start": "#7f7f7f", "read": "#8c564b", "convert": "#ff7f0e", "window": "#bcbd22", "bank": "#e377c2",
           "search": "#1f77b4", "sort": "#17becf", "assemble": "#2ca02c", "decode": "#9467bd",
           "write": "#d62728", "exit": "#000000", "other": "#c7c7c7"}
ORDER = [name for name, _ in STAGES] + ["other"]


def stage_of(frames):
    for frame in frames:
        for name, patterns in STAGES:
            if any(p in frame for p in patterns):
                return name
    return "other"


def samples(data):
    """(thread, seconds, stage) of every sample in a perf data file."""
    out = subprocess.run(["perf", "script", "-i", data, "-F", "tid,time,ip,sym"], capture_output=True,
                         text=True, check=True).stdout
    head = re.compile(r"^\s*(\d+)\s+([\d.]+):")
    tid = when = None
    frames = []
    for line in out.splitlines() + [""]:
        m = head.match(line)
        if m or not line.strip():
            if tid is not None:
                yield tid, when, stage_of(frames)
            tid = when = None
            frames = []
            if m:
                tid, when = int(m[1]), float(m[2])
            continue
        parts = line.split(None, 1)
        frames.append(parts[1] if len(parts) > 1 else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--plot", help="draw the figure into this PNG file")
    parser.add_argument("--slice", type=float, default=2.0, help="milliseconds per slice of time")
    parser.add_argument("--rate", type=int, default=4000, help="samples per second of each thread")
    parser.add_argument("--title", default=None)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        sys.exit("no command given")
    with tempfile.TemporaryDirectory(prefix="tolm-timeline-") as work:
        data = os.path.join(work, "perf.data")
        subprocess.run(["perf", "record", "-q", "-F", str(args.rate), "-g", "-o", data, "--"] + command,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        rows = list(samples(data))
    if not rows:
        sys.exit("perf recorded no samples")
    t0 = min(r[1] for r in rows)
    width = args.slice / 1000
    per_slice = args.rate * width  # the samples of one thread busy for a whole slice
    slices = collections.defaultdict(collections.Counter)
    spans = {}
    totals = collections.Counter()
    for _, when, stage in rows:
        slices[int((when - t0) / width)][stage] += 1
        totals[stage] += 1
        first, last = spans.get(stage, (when, when))
        spans[stage] = (min(first, when), max(last, when))
    count = max(slices) + 1
    stages = [s for s in ORDER if totals[s]]
    busy = {s: [slices[k][s] / per_slice for k in range(count)] for s in stages}

    print(f"{'ms':>7} {'busy':>5}  " + " ".join(f"{s:>8}" for s in stages))
    for k in range(count):
        print(f"{k * args.slice:7.1f} {sum(busy[s][k] for s in stages):5.1f}  " +
              " ".join(f"{busy[s][k]:8.1f}" for s in stages))
    whole = (max(r[1] for r in rows) - t0) * 1000
    print(f"\nwall {whole:.1f} ms; per stage: thread-ms on all threads, span (first to last sample) in ms, "
          f"threads busy on average over the span")
    for s in stages:
        first, last = spans[s]
        span = (last - first) * 1000 + args.slice
        cpu = totals[s] / args.rate * 1000
        print(f"  {s:<9} {cpu:9.1f} {span:9.1f} {cpu / span:6.1f}")

    if args.plot:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        x = [k * args.slice for k in range(count)]
        fig, ax = plt.subplots(figsize=(9, 4.2), dpi=110)
        ax.stackplot(x, [busy[s] for s in stages], labels=stages, colors=[COLOURS[s] for s in stages],
                     step="post", linewidth=0)
        ax.set_xlim(0, x[-1] + args.slice)
        ax.set_xlabel("milliseconds since the process started")
        ax.set_ylabel("threads busy")
        ax.set_title(args.title or " ".join(os.path.basename(c) if i == 0 else c for i, c in enumerate(command)))
        ax.legend(loc="upper right", fontsize=8, ncol=2)
        ax.grid(alpha=0.3)
        fig.tight_layout()
        fig.savefig(args.plot)
        print(f"\nfigure: {args.plot}")


if __name__ == "__main__":
    main()
