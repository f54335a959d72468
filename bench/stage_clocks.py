#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""Clock readings around the steps of an encode, two source trees side by side.

Copies each source tree given (a checkout of the build to compare, and this
one), adds clock readings around the steps between conversion and search and
at the block search's end (printed when TOLM_STAGES is set), builds the
program of each copy in Release, and runs `TOLM e -Tn` of each in turn, round
after round, under `taskset -c CPUS`. Prints the medians and the least of
the rounds, in ms, of:

  window   the window origin's choice
  setup    the window's choice, its fill, the codebook and the candidate banks
  search   the block search
  tail     from the first search thread left without a band to the last done

    /usr/bin/python3 bench/stage_clocks.py [--rounds 15] [--cpus 0-14]
        [--image IMAGE.bmp] OLD_SOURCE_TREE NEW_SOURCE_TREE

(for instance `git worktree add /tmp/old COMMIT` for the old tree). The
copies are built in a temporary folder with the machine's cmake and
compilers. The load of the machine (uptime) is printed: rerun on a quiet
machine for figures that stand for the code alone.
"""
import argparse
import collections
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import speed  # noqa: E402

CLOCK = ("#include <chrono>\n#include <cstdio>\n#include <cstdlib>\n"
         "static double stage_ms() { return std::chrono::duration<double, std::milli>("
         "std::chrono::steady_clock::now().time_since_epoch()).count(); }\n")

# (file, text, replacement), each text found exactly once.
EDITS = [
    ("src/selfsim/block_search.cpp", "#include <mutex>\n", "#include <mutex>\n" + CLOCK),
    ("src/selfsim/block_search.cpp", "  std::exception_ptr failure;\n  WorkerPool",
     "  const double stage_start = stage_ms();\n  std::vector<double> stage_ended(n, 0);\n"
     "  std::exception_ptr failure;\n  WorkerPool"),
    ("src/selfsim/block_search.cpp", "        if (k >= queue.bands.size()) break;\n",
     "        if (k >= queue.bands.size()) { stage_ended[t] = stage_ms(); break; }\n"),
    ("src/selfsim/block_search.cpp", "        if (k >= queue.bands.size()) return;\n",
     "        if (k >= queue.bands.size()) { stage_ended[t] = stage_ms(); return; }\n"),
    ("src/selfsim/block_search.cpp", "  if (failure) std::rethrow_exception(failure);\n",
     "  if (std::getenv(\"TOLM_STAGES\")) {\n"
     "    double first = 1e300, last = 0;\n"
     "    for (double e : stage_ended) { first = std::min(first, e); last = std::max(last, e); }\n"
     "    std::fprintf(stderr, \"STAGE tail %.3f search %.3f\\n\", last - first, stage_ms() - stage_start);\n"
     "  }\n  if (failure) std::rethrow_exception(failure);\n"),
    ("src/encoder/encode.cpp", "#include <string>\n", "#include <string>\n" + CLOCK),
    ("src/encoder/encode.cpp", "  const PlaneGeometry luma = settings.blocks[0];",
     "  const double stage_t1 = stage_ms();\n  const PlaneGeometry luma = settings.blocks[0];"),
    ("src/encoder/encode.cpp", "  ws.settings.window_x = origin.x;",
     "  const double stage_t2 = stage_ms();\n  ws.settings.window_x = origin.x;"),
    ("src/encoder/encode.cpp", "  std::vector<PlaneSearch> planes(3);",
     "  const double stage_t3 = stage_ms();\n  std::vector<PlaneSearch> planes(3);"),
    ("src/encoder/encode.cpp", "  if (!ws.pack_records) sort_all_terms(ws.records, pool);",
     "  if (std::getenv(\"TOLM_STAGES\"))\n"
     "    std::fprintf(stderr, \"STAGE window %.3f setup %.3f\\n\", stage_t2 - stage_t1, stage_t3 - stage_t1);\n"
     "  if (!ws.pack_records) sort_all_terms(ws.records, pool);"),
]


def load():
    return open("/proc/loadavg").read().split()[0]


def build(tree, work, label):
    src = os.path.join(work, label)
    shutil.copytree(tree, src, ignore=shutil.ignore_patterns("build", ".git", "node_modules"))
    for path, text, replacement in EDITS:
        full = os.path.join(src, path)
        body = open(full).read()
        if body.count(text) != 1:
            sys.exit(f"{tree}: {path} does not hold the expected text once: {text.strip()[:60]}")
        open(full, "w").write(body.replace(text, replacement))
    out = os.path.join(src, "build")
    subprocess.run(["cmake", "-S", src, "-B", out, "-DCMAKE_BUILD_TYPE=Release", "-DTOLM_BUILD_TESTS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", out, "--target", "TOLM", "-j", "6"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(out, "TOLM")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("trees", nargs=2, help="the old source tree, then the new")
    parser.add_argument("--image", help="a BMP file (default: a 2706 x 1200 mosaic of the corpus photos)")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--cpus", default=None, help="taskset's CPU list (default: every CPU this process may use)")
    args = parser.parse_args()
    cpus = args.cpus or ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))
    threads = sum(int(b or a) - int(a) + 1 for a, _, b in (p.partition("-") for p in cpus.split(",")))
    with tempfile.TemporaryDirectory(prefix="tolm-clocks-") as work:
        programs = [("old", build(args.trees[0], work, "old")), ("new", build(args.trees[1], work, "new"))]
        image = args.image
        if not image:
            corpus = os.path.join(HERE, "..", "tests", "corpus")
            parts = [speed.read_bmp24(os.path.join(corpus, n)) for n in sorted(os.listdir(corpus)) if n.endswith(".bmp")]
            w, h, rows = speed.mosaic(parts, 6, 4)
            image = os.path.join(work, "mosaic6x4.bmp")
            speed.write_bmp24(image, w, h, rows)
        got = collections.defaultdict(lambda: collections.defaultdict(list))
        print(f"`taskset -c {cpus} TOLM e -T{threads}`, {args.rounds} rounds in turn, load {load()}")
        for _ in range(args.rounds):
            for label, program in programs:
                run = subprocess.run(["taskset", "-c", cpus, program, "e", f"-T{threads}", image,
                                      os.path.join(work, "out.tlm")], env=dict(os.environ, TOLM_STAGES="1"),
                                     capture_output=True, text=True, check=True)
                for key, value in re.findall(r"(\w+) ([\d.]+)", " ".join(
                        line[6:] for line in run.stderr.splitlines() if line.startswith("STAGE "))):
                    got[label][key].append(float(value))
        keys = ["window", "setup", "search", "tail"]
        print("| build | " + " | ".join(f"{k} ms (median, least)" for k in keys) + " |")
        print("|---|" + "---|" * len(keys))
        for label, _ in programs:
            print(f"| {label} | " + " | ".join(
                f"{statistics.median(got[label][k]):.2f}, {min(got[label][k]):.2f}" for k in keys) + " |")
        print(f"(load {load()} after)")


if __name__ == "__main__":
    main()
