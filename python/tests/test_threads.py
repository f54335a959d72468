# SPDX-License-Identifier: BSD-3-Clause
"""Encoding and decoding without the GIL, and Ctrl-C during a long encode,
sent as a real SIGINT to a real interpreter."""

import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy
import pytest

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
        time.sleep(0.001)
    worker.join()
    third = (span["end"] - span["start"]) / 3
    inside = [t for t in steps if span["start"] + third < t < span["end"] - third]
    assert third > 0.03
    assert len(inside) >= 10


# Some twenty seconds of work on one thread.
LONG_ENCODE_SETUP = """
import numpy, tolm
image = numpy.random.default_rng(5).integers(0, 256, (1800, 2400, 3), numpy.uint8)
"""
LONG_ENCODE = "tolm.encode(image, quality=100, threads=1)"

INTERRUPTED_ENCODE = LONG_ENCODE_SETUP + f"""
import sys
print("encoding", flush=True)
try:
    {LONG_ENCODE}
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(3)
print("finished", flush=True)
"""


def test_ctrl_c_stops_a_long_encode_within_moments(python):
    # Stopped through the library's cancel flag, the encode ends within a
    # band of blocks.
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


def test_interrupting_a_notebook_kernel_stops_its_encode(python, tmp_path):
    jupyter_client = pytest.importorskip("jupyter_client")
    pytest.importorskip("ipykernel")
    manager = jupyter_client.KernelManager(kernel_name="python3")
    manager.kernel_spec.argv[0] = python
    manager.start_kernel(env=dict(package_environment(), PYDEVD_DISABLE_FILE_VALIDATION="1"), cwd=str(tmp_path))
    client = manager.client()
    client.start_channels()
    try:
        client.wait_for_ready(timeout=60)
        assert client.execute_interactive(LONG_ENCODE_SETUP, timeout=60)["content"]["status"] == "ok"
        request = client.execute(LONG_ENCODE)
        while True:  # the kernel has started on the cell
            message = client.get_iopub_msg(timeout=60)
            if message["parent_header"].get("msg_id") == request and message["msg_type"] == "execute_input":
                break
        time.sleep(1.0)
        manager.interrupt_kernel()
        interrupted = time.monotonic()
        while True:
            reply = client.get_shell_msg(timeout=60)
            if reply["parent_header"].get("msg_id") == request:
                break
        stopped_after = time.monotonic() - interrupted
        assert (reply["content"]["status"], reply["content"].get("ename")) == ("error", "KeyboardInterrupt")
        assert stopped_after < 3.0
        # The kernel goes on, and so does the package (once it has dropped the
        # requests that came in while it was failing the cell).
        time.sleep(1.0)
        after = client.execute_interactive("assert len(tolm.encode(image[:64, :64])) > 96", timeout=60)
        assert after["content"]["status"] == "ok"
    finally:
        client.stop_channels()
        manager.shutdown_kernel(now=True)


def test_the_default_threads_are_the_cpus_the_interpreter_is_given():
    # The same count the library's threads=0 and the batch's workers use.
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2 or shutil.which("taskset") is None:
        pytest.skip("needs taskset and two CPUs")
    done = subprocess.run(["taskset", "-c", f"{cpus[0]},{cpus[1]}", sys.executable, "-c",
                           "import tolm; print(tolm.default_threads())"],
                          capture_output=True, text=True, env=package_environment(), timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "2"
