# SPDX-License-Identifier: BSD-3-Clause
"""The pip route of the docs, offline: a venv that sees the system's
packages, pip install --no-build-isolation --no-index of a fresh copy of the
sources, and the installed package used from outside the source tree."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import SAMPLE, SOURCE_DIR

from test_install import USE_INSTALLED

pytest.importorskip("ensurepip")  # and with it venv

# What a checkout holds that the package's build reads.
PARTS = ["CMakeLists.txt", "CMakePresets.json", "cmake", "include", "src", "python"]


def test_pip_installs_the_package_offline_into_a_venv(tmp_path, python, run_tolm):
    checkout = tmp_path / "checkout"
    for part in PARTS:
        source = SOURCE_DIR / part
        if source.is_dir():
            shutil.copytree(source, checkout / part,
                            ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
        else:
            checkout.mkdir(exist_ok=True)
            shutil.copy2(source, checkout / part)
    environment = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    environment.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    # No index and no proxy that could serve one: nothing may be fetched.
    environment.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", http_proxy="http://127.0.0.1:9",
                       https_proxy="http://127.0.0.1:9")
    subprocess.run([python, "-m", "venv", "--system-site-packages", str(tmp_path / "venv")], check=True)
    interpreter = str(tmp_path / "venv" / "bin" / "python3")
    install = subprocess.run([interpreter, "-m", "pip", "install", "--no-build-isolation", "--no-index", "./python"],
                             cwd=checkout, env=environment, capture_output=True, text=True)
    assert install.returncode == 0, install.stdout[-3000:] + install.stderr[-3000:]

    site = subprocess.run([interpreter, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                          env=environment, capture_output=True, text=True, check=True).stdout.strip()
    for name in ("__init__.py", "pillow.py", "batch.py", "_tolm.pyi", "py.typed"):
        assert (Path(site) / "tolm" / name).is_file(), name
    run_tolm("e", SAMPLE, tmp_path / "cli.tlm")
    encoded = subprocess.run([interpreter, "-c", USE_INSTALLED, site, str(SAMPLE)], cwd=tmp_path, env=environment,
                             capture_output=True, check=True).stdout
    assert encoded == (tmp_path / "cli.tlm").read_bytes()
    usage = subprocess.run([interpreter, "-m", "tolm.batch", "--help"], cwd=tmp_path, env=environment,
                           capture_output=True, text=True)
    assert usage.returncode == 0 and "SRC DST" in usage.stdout
