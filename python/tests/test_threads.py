# SPDX-License-Identifier: BSD-3-Clause
"""Encodes on several Python threads at once, and Ctrl-C during a long
encode, sent as a real SIGINT to a real interpreter. How far the threads run
at once (the GIL released) is measured by python/bench/bench.py threads."""

import os
import shutil
import signal
import subprocess
import sys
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
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    # Left to run, the encode would have finished and said so.
    assert (child.returncode, out.strip()) == (3, "interrupted"), err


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
        while True:
            reply = client.get_shell_msg(timeout=60)
            if reply["parent_header"].get("msg_id") == request:
                break
        assert (reply["content"]["status"], reply["content"].get("ename")) == ("error", "KeyboardInterrupt")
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
