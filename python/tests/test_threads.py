"""Encoding and decoding without the GIL, and Ctrl-C during a long encode,
sent as a real SIGINT to a real interpreter."""

import signal
import subprocess
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy

import tolm

from conftest import package_environment


def crops(sample, count):
    return [numpy.ascontiguousarray(sample[k * 7:k * 7 + 200, k * 11:k * 11 + 320]) for k in range(count)]


def test_encodes_on_several_threads_at_once_give_the_bytes_of_one_at_a_time(sample):
    images = crops(sample, 6)
    options = [dict(), dict(quality=30), dict(level=0, search="thorough")]
    work = [(image, options[k % 3]) for k, image in enumerate(images)]
    expected = [tolm.encode(image, threads=1, **o) for image, o in work]
    with ThreadPoolExecutor(max_workers=len(work)) as pool:
        got = list(pool.map(lambda item: tolm.encode(item[0], threads=1, **item[1]), work))
        decoded = list(pool.map(tolm.decode, got))
    assert got == expected
    assert all(numpy.array_equal(d, tolm.decode(e)) for d, e in zip(decoded, expected))


def test_python_code_runs_while_another_thread_encodes(sample):
    # With the GIL held for the whole encode, this thread could take no step
    # while the other is inside it; the middle third of the encode leaves no
    # room for the hand-over at either end.
    image = numpy.ascontiguousarray(numpy.tile(sample, (2, 2, 1)))
    span = {}

    def encode():
        span["start"] = time.perf_counter()
        tolm.encode(image, quality=60, threads=1)
        span["end"] = time.perf_counter()

    worker = threading.Thread(target=encode)
    steps = []
    worker.start()
    while worker.is_alive():
        steps.append(time.perf_counter())
    worker.join()
    third = (span["end"] - span["start"]) / 3
    inside = [t for t in steps if span["start"] + third < t < span["end"] - third]
    assert span["end"] - span["start"] > 0.05
    assert len(inside) > 100


INTERRUPTED_ENCODE = textwrap.dedent("""
    import sys, time
    import numpy, tolm
    rng = numpy.random.default_rng(5)
    image = rng.integers(0, 256, (1800, 2400, 3), numpy.uint8)
    print("encoding", flush=True)
    try:
        tolm.encode(image, quality=100, threads=1)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(3)
    print("finished", flush=True)
""")


def test_ctrl_c_stops_a_long_encode_within_moments(python):
    # The whole encode takes some twenty seconds on one thread; stopped
    # through the library's cancel flag it ends within a band of blocks.
    child = subprocess.Popen([python, "-c", INTERRUPTED_ENCODE], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=package_environment())
    try:
        assert child.stdout.readline().strip() == "encoding"
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        signalled = time.monotonic()
        out, err = child.communicate(timeout=60)
        stopped_after = time.monotonic() - signalled
    finally:
        child.kill()
        child.wait()
    assert (child.returncode, out.strip()) == (3, "interrupted"), err
    assert stopped_after < 3.0
