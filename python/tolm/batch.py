# SPDX-License-Identifier: BSD-3-Clause
"""Encodes (or decodes) every image under a folder on a Dask cluster.

    python3 -m tolm.batch SRC DST [--quality N | --level N | --threshold N]
                          [--search MODE] [--restrain] [--decode [--format F]]
                          [--scheduler ADDRESS] [--workers N] [--group N]

Every image under SRC (.bmp, .png, .jpg, .jpeg, .ppm, .pgm, .pnm; with
--decode every .tlm file) becomes the file of the same relative path under
DST, its extension replaced by .tlm (with --decode by --format's, bmp unless
given). Without --scheduler a local cluster is started with one worker
process per core (--workers to choose); with one, the tasks go to that
cluster, whose workers must be able to import tolm and to read SRC and write
DST under the same paths.

Each task encodes a few files (--group, 1 by default) on one thread, so that
the workers do not oversubscribe the cores, exactly as ``TOLM e`` would. A
file that fails is reported with its message and the others go on; the run
ends with a summary and exit status 1 when any failed. An output that exists,
is complete and is not older than its input is kept, so a run that was
stopped resumes where it was; outputs appear only when complete (written under
a temporary name, then renamed).
"""

from __future__ import annotations

import argparse
import logging
import os
import stat
import struct
import sys
import time
import uuid
from dataclasses import dataclass
from typing import Iterable, List, Optional, Sequence, Tuple

IMAGE_EXTENSIONS = (".bmp", ".png", ".jpg", ".jpeg", ".ppm", ".pgm", ".pnm")
DECODE_FORMATS = ("bmp", "png", "ppm")

DONE, SKIPPED, FAILED = "done", "skipped", "failed"


@dataclass(frozen=True)
class Job:
    source: str
    target: str


@dataclass(frozen=True)
class Settings:
    decode: bool
    quality: Optional[int] = None
    level: Optional[int] = None
    threshold: Optional[float] = None
    search: str = "standard"
    restrain: bool = False


def shown(text: str) -> str:
    """A name (or a message holding one) as it can be printed: bytes of a
    name that are not UTF-8 become replacement characters."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def _output_key(target: str) -> bytes:
    """One key for every spelling of one output file, as the library tells
    it (links, second names, a folder that ignores case); by the name where
    the folder is not there yet."""
    import tolm

    key = tolm._tolm.output_identity(os.fsencode(target))
    return key or os.fsencode(os.path.normpath(os.path.abspath(target)))


def find_jobs(source: str, target: str, decode: bool, extension: str) -> Tuple[List[Job], List[Tuple[str, str]]]:
    """The jobs for every input under source, in a stable order, and the
    inputs refused before any work: those whose output another input writes
    too (a.png and a.bmp both make a.tlm; or two names that one link or one
    file joins)."""
    wanted = (".tlm",) if decode else IMAGE_EXTENSIONS
    jobs: List[Job] = []
    for folder, subfolders, names in os.walk(source):
        subfolders.sort()
        for name in sorted(names):
            stem, suffix = os.path.splitext(name)
            if suffix.lower() not in wanted:
                continue
            relative = os.path.relpath(os.path.join(folder, stem), source)
            jobs.append(Job(os.path.join(folder, name), os.path.join(target, relative + extension)))
    writers = {}
    keys = [_output_key(job.target) for job in jobs]
    for job, key in zip(jobs, keys):
        writers.setdefault(key, []).append(job)
    kept, refused = [], []
    for job, key in zip(jobs, keys):
        others = [other.source for other in writers[key] if other is not job]
        if others:
            refused.append((job.source, f"{job.target} would also be written from {', '.join(others)}"))
        else:
            kept.append(job)
    return kept, refused


def _complete_image(path: str, data: bytes) -> bool:
    """Whether a decoded image file holds all that its header promises."""
    if data[:2] == b"BM" and len(data) >= 6:
        return struct.unpack_from("<I", data, 2)[0] == len(data)
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        return data[-12:] == b"\x00\x00\x00\x00IEND\xaeB`\x82"
    if data[:2] == b"P6":
        fields = data.split(maxsplit=4)
        if len(fields) < 5:
            return False
        width, height, header = int(fields[1]), int(fields[2]), len(data) - len(fields[4])
        return len(data) == header + width * height * 3
    return False


def output_complete(job: Job, decode: bool) -> bool:
    """An output is kept when it is a whole file, not older than its input."""
    import tolm

    # Only a regular file that the write would replace, reached as the write
    # reaches it: not another user's link in a shared folder (the write
    # refuses it, and says so), and no pipe or device, which a read would
    # wait on or never finish.
    if not tolm._tolm.output_identity(os.fsencode(job.target)):
        return False
    try:
        descriptor = os.open(job.target, os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        info = os.fstat(descriptor)
        if not stat.S_ISREG(info.st_mode) or info.st_mtime_ns < os.stat(job.source).st_mtime_ns:
            return False
        with os.fdopen(descriptor, "rb", closefd=False) as file:
            data = file.read()
    except OSError:
        return False
    finally:
        os.close(descriptor)
    if decode:
        return _complete_image(job.target, data)
    try:
        tolm.inspect(data, max_pixels=0)
    except (tolm.TolmError, MemoryError):
        return False
    return True


def _make_folders(folder: str) -> None:
    """Makes an output's folders as needed, but not through a link that the
    write itself would not follow (another user's, in a shared folder):
    there the write says why, and nothing is made where the link points."""
    import tolm

    first_missing, there = "", folder
    while there and not os.path.lexists(there):
        first_missing, there = there, os.path.dirname(there)
    if first_missing and tolm._tolm.output_identity(os.fsencode(first_missing)):
        os.makedirs(folder, exist_ok=True)


def run_group(jobs: Sequence[Job], settings: Settings) -> List[Tuple[str, str, str]]:
    """The task of one worker: each job's (source, outcome, message)."""
    import tolm

    results = []
    for job in jobs:
        if output_complete(job, settings.decode):
            results.append((job.source, SKIPPED, ""))
            continue
        try:
            _make_folders(os.path.dirname(job.target))
            if settings.decode:
                tolm.decode_file(job.source, job.target, threads=1)
            else:
                tolm.encode_file(job.source, job.target, quality=settings.quality, level=settings.level,
                                 threshold=settings.threshold, search=settings.search,
                                 restrain=settings.restrain, threads=1)
        except (tolm.TolmError, OSError, MemoryError) as error:
            results.append((job.source, FAILED, str(error)))
        except Exception as error:  # any other fault stays this file's alone
            results.append((job.source, FAILED, f"{type(error).__name__}: {error}"))
        else:
            results.append((job.source, DONE, ""))
    return results


def _groups(jobs: Sequence[Job], size: int) -> Iterable[List[Job]]:
    for start in range(0, len(jobs), size):
        yield list(jobs[start:start + size])


def _arguments(argv: Optional[Sequence[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python3 -m tolm.batch",
        description="Encodes (or decodes) every image under SRC into DST on a Dask cluster.")
    parser.add_argument("source", metavar="SRC", help="folder of the inputs, searched with its subfolders")
    parser.add_argument("target", metavar="DST", help="folder of the outputs, made as needed")
    encoder = parser.add_mutually_exclusive_group()
    encoder.add_argument("--quality", type=int, metavar="N", help="rate-distortion encoder at quality 0..100 (-Qn)")
    encoder.add_argument("--level", type=int, metavar="N", help="standard encoder at level 0..4 (-Vn)")
    encoder.add_argument("--threshold", type=float, metavar="N", help="standard encoder's threshold (-Wn)")
    parser.add_argument("--search", choices=("standard", "fast", "thorough"), default="standard",
                        help="standard encoder's search: fast (-F) or thorough (-M)")
    parser.add_argument("--restrain", action="store_true", help="full vertical colour resolution (-R)")
    parser.add_argument("--decode", action="store_true", help="decode the .tlm files under SRC instead")
    parser.add_argument("--format", choices=DECODE_FORMATS, default="bmp", help="image format of --decode")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a running cluster's scheduler (tcp://host:8786)")
    parser.add_argument("--workers", type=int, metavar="N", default=0,
                        help="worker processes of the local cluster (default: one per core)")
    parser.add_argument("--group", type=int, metavar="N", default=1, help="files per task (default 1)")
    parser.add_argument("--every", type=int, metavar="N", default=0,
                        help="off a terminal, a progress line every N files (default: about 20 lines a run)")
    arguments = parser.parse_args(argv)
    if arguments.workers < 0 or arguments.group < 1 or arguments.every < 0:
        parser.error("--workers must be at least 0, --group at least 1 and --every at least 0")
    if not os.path.isdir(arguments.source):
        parser.error(f"SRC {arguments.source!r} is not a folder")
    return arguments


def _check_settings(settings: Settings) -> None:
    # The options are checked once here rather than in every task.
    import tolm

    tolm._encoder_settings(settings.quality, settings.level, settings.threshold, settings.search,
                           settings.restrain, 1)


def _client(arguments: argparse.Namespace):
    from distributed import Client, LocalCluster

    import tolm

    if arguments.scheduler:
        return Client(arguments.scheduler), None
    # One per CPU this process is given (its affinity mask and CPU quota).
    workers = arguments.workers or tolm.default_threads()
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                           dashboard_address=None)
    return Client(cluster), cluster


def main(argv: Optional[Sequence[str]] = None) -> int:
    arguments = _arguments(argv)
    settings = Settings(arguments.decode, arguments.quality, arguments.level, arguments.threshold, arguments.search,
                        arguments.restrain)
    try:
        _check_settings(settings)
    except (TypeError, ValueError) as error:
        print(f"tolm.batch: {error}", file=sys.stderr)
        return 2
    extension = "." + arguments.format if arguments.decode else ".tlm"
    jobs, refused = find_jobs(arguments.source, arguments.target, arguments.decode, extension)
    verb = "decoded" if arguments.decode else "encoded"
    failures = list(refused)
    for source, message in refused:
        print(shown(f"tolm.batch: {source}: {message}"), file=sys.stderr)
    counts = {DONE: 0, SKIPPED: 0, FAILED: len(refused)}
    total = len(jobs) + len(refused)
    start = ready = end = time.monotonic()
    started = ""

    if jobs:
        from distributed import as_completed, progress

        # The cluster's own log lines would bury the report.
        logging.getLogger("distributed").setLevel(logging.ERROR)
        try:
            client, cluster = _client(arguments)
        except (OSError, TimeoutError) as error:
            where = f"the scheduler at {arguments.scheduler}" if arguments.scheduler else "a local cluster"
            print(f"tolm.batch: cannot reach {where}: {error}", file=sys.stderr)
            return 1
        ready = time.monotonic()
        if cluster is not None:
            started = f" (and {ready - start:.1f} s to start the local cluster)"
        try:
            groups = list(_groups(jobs, arguments.group))
            # Keys of this run's own, not made from names: a cluster must
            # be able to serialise them whatever bytes a name holds.
            run = uuid.uuid4().hex
            futures = [client.submit(run_group, group, settings, key=f"tolm-batch-{run}-{index}", pure=False)
                       for index, group in enumerate(groups)]
            by_future = dict(zip(futures, groups))
            on_terminal = sys.stdout.isatty()
            if on_terminal:
                progress(futures)
                print()
            every = arguments.every or max(1, total // 20)
            finished = len(refused)
            for future in as_completed(futures):
                try:
                    results = future.result()
                except Exception as error:  # a worker lost or a task that raised
                    results = [(job.source, FAILED, f"the task failed: {error!r}") for job in by_future[future]]
                for source, outcome, message in results:
                    counts[outcome] += 1
                    if outcome == FAILED:
                        failures.append((source, message))
                        print(shown(f"tolm.batch: {source}: {message}"), file=sys.stderr, flush=True)
                before, finished = finished, finished + len(results)
                if not on_terminal and (finished // every > before // every or finished == total):
                    print(f"{finished} of {total} files ({counts[DONE]} {verb}, {counts[SKIPPED]} already there, "
                          f"{counts[FAILED]} failed)", flush=True)
            end = time.monotonic()
        finally:
            client.close()
            if cluster is not None:
                cluster.close()

    print(f"tolm.batch: {counts[DONE]} {verb}, {counts[SKIPPED]} already there, {counts[FAILED]} failed, "
          f"of {total} files in {end - ready:.2f} s{started}", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    # Through the module's own name, so that the tasks sent to the workers
    # refer to tolm.batch rather than to this run's __main__.
    from tolm.batch import main as batch_main

    sys.exit(batch_main())
