# SPDX-License-Identifier: BSD-3-Clause
"""Benchmarks of the Python package (a Release build; not tests). Every
figure is a ratio of two ways measured in turn, round after round:

  overhead  tolm.encode / tolm.decode on one image against the library called
            in process by tolm_call_bench, both pinned to one core, one thread
  threads   four Python threads at once, each encoding all four images,
            against one thread encoding them four times over, pinned to four
            cores; beside it four TOLM processes doing the same, at once and
            in turn
  batch     python3 -m tolm.batch on a local cluster of P workers against as
            many `TOLM e -T1` processes under xargs -P P, on the same P cores

    /usr/bin/python3 python/bench/bench.py --build build/release [--rounds 5]
        [--cores 2,3,4,5] [overhead] [threads] [batch]

Every thread and process has the same work: the four photographs take
unequal times to encode, and one each would leave three waiting for the
slowest (at best 3.1x of one thread on four cores, whatever the code).
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parents[1]


def load(path):
    import numpy
    from PIL import Image

    with Image.open(path) as image:
        return numpy.asarray(image.convert("RGB")).copy()


def per_call(function, calls):
    start = time.perf_counter()
    for _ in range(calls):
        function()
    return (time.perf_counter() - start) / calls


def overhead(arguments, build):
    import tolm

    # This process and the library's bench program share one core and take
    # turns, a few calls each, so that both see the same machine.
    core = arguments.cores[0]
    os.sched_setaffinity(0, {core})
    program = build / "python" / "bench" / "tolm_call_bench"
    pixels = load(arguments.image)
    print(f"call overhead on core {core}, {arguments.rounds * 10} turns, {arguments.image.name}: "
          "time of tolm.encode or tolm.decode / time of the library's call (median, min..max)")
    for label, quality, calls in (("standard encoder", None, 10), ("rate-distortion -Q75", 75, 2)):
        keywords = {} if quality is None else dict(quality=quality)
        data = tolm.encode(pixels, threads=1, **keywords)
        command = ["taskset", "-c", str(core), str(program), str(arguments.image)]
        if quality is not None:
            command.append(str(quality))
        library = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

        def ask(what, count):
            library.stdin.write(f"{what} {count}\n")
            library.stdin.flush()
            return float(library.stdout.readline())

        calls_of = {"encode": lambda: tolm.encode(pixels, threads=1, **keywords),
                    "decode": lambda: tolm.decode(data, threads=1)}
        figures = []
        for what, count in (("encode", calls), ("decode", calls * 20)):
            ask(what, count)
            per_call(calls_of[what], count)
            ratios, times = [], []
            for _ in range(arguments.rounds * 10):
                times.append(ask(what, count))
                ratios.append(per_call(calls_of[what], count) / times[-1])
            figures.append(f"{what} {statistics.median(ratios):.3f} ({min(ratios):.3f}..{max(ratios):.3f}) "
                           f"of {statistics.median(times) * 1e3:.3f} ms")
        library.stdin.close()
        library.wait()
        print(f"  {label:22s} " + ", ".join(figures))
    os.sched_setaffinity(0, set(arguments.cores))


def four_threads(arguments, build):
    import numpy
    import tolm

    cores = set(arguments.cores[:4])
    os.sched_setaffinity(0, cores)
    corpus = SOURCE / "tests" / "corpus"
    # Four different photographs of one size; every thread encodes all four
    # (each starting at another), so that four threads can take a quarter of
    # one thread's time.
    images = [load(p) for p in sorted(corpus.glob("*.bmp"))] + [load(arguments.image)]
    height, width = min(i.shape[0] for i in images), min(i.shape[1] for i in images)
    images = [numpy.ascontiguousarray(i[:height, :width]) for i in images[:4]]
    # The same four encodes as four processes of the program, in turn and at
    # once: what the cores give when nothing is shared.
    scratch = Path(tempfile.mkdtemp())
    from PIL import Image

    inputs = []
    for k, image in enumerate(images):
        Image.fromarray(image).save(scratch / f"{k}.bmp")
        inputs.append(scratch / f"{k}.bmp")
    program = str(build / "TOLM")

    def processes(flags, together):
        commands = []
        for k in range(len(inputs)):
            (scratch / f"out{k}").mkdir(exist_ok=True)
            commands.append([program, "e", "-T1", *flags, "--out-dir", str(scratch / f"out{k}"),
                             *map(str, inputs[k:] + inputs[:k])])
        start = time.perf_counter()
        if together:
            for child in [subprocess.Popen(c, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for c in commands]:
                child.wait()
        else:
            for c in commands:
                subprocess.run(c, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return time.perf_counter() - start

    for label, keywords, flags in (("standard encoder", {}, []), ("rate-distortion -Q50", dict(quality=50), ["-Q50"])):
        expected = [tolm.encode(image, threads=1, **keywords) for image in images]
        ratios, process_ratios = [], []
        for _ in range(arguments.rounds):
            process_ratios.append(processes(flags, False) / processes(flags, True))
            start = time.perf_counter()
            serial = [tolm.encode(image, threads=1, **keywords) for _ in images for image in images]
            one = time.perf_counter() - start
            results = [None] * len(images)

            def work(k):
                order = list(range(k, len(images))) + list(range(k))
                done = {j: tolm.encode(images[j], threads=1, **keywords) for j in order}
                results[k] = [done[j] for j in range(len(images))]

            workers = [threading.Thread(target=work, args=(k,)) for k in range(len(images))]
            start = time.perf_counter()
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join()
            four = time.perf_counter() - start
            assert all(r == expected for r in results) and serial == expected * len(images)
            ratios.append(one / four)
        print(f"four Python threads vs one, on cores {sorted(cores)}, {label}, {len(images)} images "
              f"({', '.join(f'{i.shape[1]}x{i.shape[0]}' for i in images)}): speed-up "
              f"{statistics.median(ratios):.2f} (median of {arguments.rounds}, {min(ratios):.2f}..{max(ratios):.2f}); "
              f"four TOLM e processes at once vs in turn: {statistics.median(process_ratios):.2f} "
              f"({min(process_ratios):.2f}..{max(process_ratios):.2f})")
    shutil.rmtree(scratch)
    os.sched_setaffinity(0, set(arguments.cores))


def batch(arguments, build):
    cores = ",".join(map(str, arguments.cores))
    workers = len(arguments.cores)
    program = build / "TOLM"
    environment = dict(os.environ, PYTHONPATH=str(build / "python"))
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        source = scratch / "photos"
        source.mkdir()
        originals = sorted((SOURCE / "tests" / "corpus").glob("*.bmp")) + [arguments.image]
        for k in range(arguments.files):
            shutil.copy(originals[k % len(originals)], source / f"photo{k:03d}.bmp")
        flags = ["--quality", str(arguments.quality)] if arguments.quality is not None else []
        cli_flags = [f"-Q{arguments.quality}"] if arguments.quality is not None else []
        batch_command = ["taskset", "-c", cores, sys.executable, "-m", "tolm.batch", str(source),
                         str(scratch / "batch"), "--workers", str(workers), *flags]
        xargs_command = ["taskset", "-c", cores, "sh", "-c",
                         f"mkdir -p {scratch / 'xargs'} && cd {source} && ls *.bmp | xargs -P {workers} -I{{}} "
                         f"{program} e -T1 {' '.join(cli_flags)} {{}} {scratch / 'xargs'}/{{}}.tlm > /dev/null"]
        ratios, batch_times, xargs_times, work_times = [], [], [], []
        for _ in range(arguments.rounds):
            for folder in ("batch", "xargs"):
                shutil.rmtree(scratch / folder, ignore_errors=True)
            start = time.perf_counter()
            report = subprocess.run(batch_command, check=True, capture_output=True, text=True,
                                    env=environment).stdout
            batch_time = time.perf_counter() - start
            work_times.append(float(re.search(r"files in ([0-9.]+) s", report).group(1)))
            start = time.perf_counter()
            subprocess.run(xargs_command, check=True, capture_output=True)
            xargs_time = time.perf_counter() - start
            for k in range(arguments.files):
                name = f"photo{k:03d}"
                assert (scratch / "batch" / f"{name}.tlm").read_bytes() == \
                    (scratch / "xargs" / f"{name}.bmp.tlm").read_bytes()
            ratios.append(batch_time / xargs_time)
            batch_times.append(batch_time)
            xargs_times.append(xargs_time)
        setting = f"-Q{arguments.quality}" if arguments.quality is not None else "default -V2"
        print(f"batch of {arguments.files} files ({setting}) on {workers} cores: tolm.batch "
              f"{statistics.median(batch_times):.2f} s ({arguments.files / statistics.median(batch_times):.1f} "
              f"files/s), xargs -P {workers} TOLM e {statistics.median(xargs_times):.2f} s "
              f"({arguments.files / statistics.median(xargs_times):.1f} files/s); time ratio "
              f"{statistics.median(ratios):.2f} (median of {arguments.rounds}, {min(ratios):.2f}..{max(ratios):.2f}), "
              "the cluster's start and stop included; from the first task to the last "
              f"{statistics.median(work_times):.2f} s ({arguments.files / statistics.median(work_times):.1f} files/s)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("parts", nargs="*", choices=("overhead", "threads", "batch"),
                        default=["overhead", "threads", "batch"])
    parser.add_argument("--build", type=Path, default=SOURCE / "build" / "release")
    parser.add_argument("--image", type=Path, default=SOURCE / "examples" / "sample.bmp")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cores", type=lambda s: [int(c) for c in s.split(",")], default=[2, 3, 4, 5])
    parser.add_argument("--files", type=int, default=48, help="files of the batch benchmark")
    parser.add_argument("--quality", type=int, default=None, help="the batch benchmark's -Q (default: -V2)")
    arguments = parser.parse_args()
    build = arguments.build.resolve()
    sys.path.insert(0, str(build / "python"))
    for part in arguments.parts:
        {"overhead": overhead, "threads": four_threads, "batch": batch}[part](arguments, build)


if __name__ == "__main__":
    main()
