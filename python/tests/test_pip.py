# SPDX-License-Identifier: BSD-3-Clause
"""The pip route of the docs, offline: a wheel built with pip wheel
--no-build-isolation --no-index from a fresh copy of the sources, installed
into a venv that sees the system's packages, and used from outside the
source tree, with and without libpng and libjpeg."""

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


# Run in a mount namespace where libpng and libjpeg cannot be loaded (each
# file of theirs covered by /dev/null), as on a machine without them: the
# module imports, codes arrays and BMP files, and says what a PNG needs.
WITHOUT_IMAGE_LIBRARIES = """
import sys, numpy, tolm
image = numpy.zeros((40, 48, 3), numpy.uint8)
image[:, :, 0] = numpy.arange(48, dtype=numpy.uint8) * 5
image[:, :, 1] = 90
decoded = tolm.decode(tolm.encode(image))
assert decoded.shape == (40, 48, 3), decoded.shape
tolm.encode_file(sys.argv[1], "from-bmp.tlm")
try:
    tolm.decode_file("from-bmp.tlm", "out.png")
except Exception as error:
    print(error)
else:
    sys.exit("a PNG was written without libpng")
"""


def image_library_files():
    """The files of libpng and libjpeg the dynamic loader would find."""
    found = set()
    cache = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True).stdout
    for line in cache.splitlines():
        name, _, path = line.strip().partition(" => ")
        if name.startswith(("libpng16.so", "libjpeg.so")) and path:
            found.add(os.path.realpath(path))
    return sorted(found)


def hidden(command, files):
    """`command` in a private mount namespace with `files` unreadable."""
    covers = "".join(f"mount --bind /dev/null '{path}' && " for path in files)
    return ["unshare", "--mount", "sh", "-c", covers + 'exec "$@"', "sh", *command]


def test_a_wheel_built_offline_installs_into_a_venv_and_needs_no_image_library(tmp_path, python, run_tolm):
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
    build = subprocess.run([interpreter, "-m", "pip", "wheel", "--no-build-isolation", "--no-index", "--no-deps",
                            "-w", str(tmp_path / "wheels"), "./python"],
                           cwd=checkout, env=environment, capture_output=True, text=True)
    assert build.returncode == 0, build.stdout[-3000:] + build.stderr[-3000:]
    wheels = list((tmp_path / "wheels").glob("tolm-*.whl"))
    assert len(wheels) == 1, wheels
    install = subprocess.run([interpreter, "-m", "pip", "install", "--no-index", str(wheels[0])],
                             cwd=tmp_path, env=environment, capture_output=True, text=True)
    assert install.returncode == 0, install.stdout[-3000:] + install.stderr[-3000:]

    site = subprocess.run([interpreter, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                          env=environment, capture_output=True, text=True, check=True).stdout.strip()
    for name in ("__init__.py", "pillow.py", "batch.py", "_tolm.pyi", "py.typed"):
        assert (Path(site) / "tolm" / name).is_file(), name
    modules = list((Path(site) / "tolm").glob("_tolm*.so"))
    assert len(modules) == 1
    needed = subprocess.run(["objdump", "-p", str(modules[0])], capture_output=True, text=True, check=True).stdout
    assert "libpng" not in needed and "libjpeg" not in needed, needed
    run_tolm("e", SAMPLE, tmp_path / "cli.tlm")
    encoded = subprocess.run([interpreter, "-c", USE_INSTALLED, site, str(SAMPLE)], cwd=tmp_path, env=environment,
                             capture_output=True, check=True).stdout
    assert encoded == (tmp_path / "cli.tlm").read_bytes()
    usage = subprocess.run([interpreter, "-m", "tolm.batch", "--help"], cwd=tmp_path, env=environment,
                           capture_output=True, text=True)
    assert usage.returncode == 0 and "SRC DST" in usage.stdout

    files = image_library_files()
    if not files or shutil.which("unshare") is None or os.geteuid() != 0:
        pytest.skip("hiding libpng and libjpeg needs root, unshare and the libraries in the loader's cache")
    probe = subprocess.run(hidden(["true"], files), capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"no private mount namespace here: {probe.stderr.strip()}")
    bmp = tmp_path / "sample.bmp"
    shutil.copy(SAMPLE, bmp)
    without = subprocess.run(hidden([interpreter, "-c", WITHOUT_IMAGE_LIBRARIES, str(bmp)], files), cwd=tmp_path,
                             env=environment, capture_output=True, text=True)
    assert without.returncode == 0, without.stdout + without.stderr
    assert "libpng" in without.stdout, without.stdout
