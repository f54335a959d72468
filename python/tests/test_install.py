# SPDX-License-Identifier: BSD-3-Clause
"""cmake --install puts the package where the system's interpreter looks,
and the installed copy works on its own."""

import os
import subprocess
from pathlib import Path

import pytest

from conftest import SAMPLE

BUILD_DIR = os.environ.get("TOLM_BUILD_DIR")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")

USE_INSTALLED = """
import sys, tolm, tolm.pillow, tolm.batch
from PIL import Image
import numpy
assert tolm.__file__.startswith(sys.argv[1]), tolm.__file__
with Image.open(sys.argv[2]) as image:
    sys.stdout.buffer.write(tolm.encode(numpy.asarray(image)))
"""


@pytest.mark.skipif(not BUILD_DIR, reason="needs TOLM_BUILD_DIR, the CMake build tree")
def test_the_installed_package_is_on_the_interpreters_path_and_works(tmp_path, python, run_tolm):
    stage = tmp_path / "stage"
    prefix = "/usr/local"
    environment = dict(os.environ, DESTDIR=str(stage))
    subprocess.run([CMAKE, "--install", BUILD_DIR, "--component", "python", "--prefix", prefix], check=True,
                   env=environment, capture_output=True)
    packages = [p.parent.parent for p in stage.rglob("tolm/__init__.py")]
    assert len(packages) == 1
    site = Path("/") / packages[0].relative_to(stage)
    for name in ("__init__.py", "pillow.py", "batch.py", "_tolm.pyi", "py.typed"):
        assert (packages[0] / "tolm" / name).is_file(), name
    assert len(list((packages[0] / "tolm").glob("_tolm*.so"))) == 1

    clean = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    search_path = subprocess.run([python, "-c", "import sys; print('\\n'.join(sys.path))"], env=clean, check=True,
                                 capture_output=True, text=True, cwd=tmp_path).stdout.split()
    assert str(site) in search_path

    run_tolm("e", SAMPLE, tmp_path / "cli.tlm")
    encoded = subprocess.run([python, "-c", USE_INSTALLED, str(packages[0]), str(SAMPLE)], cwd=tmp_path,
                             env=dict(clean, PYTHONPATH=str(packages[0])), capture_output=True, check=True).stdout
    assert encoded == (tmp_path / "cli.tlm").read_bytes()
