# SPDX-License-Identifier: BSD-3-Clause
"""Fixtures of the Python package's tests: the TOLM program to compare with,
the sample image, and readers of the image files the program writes (kept
here, apart from Pillow, so that a fault of either side shows)."""

import os
import struct
import subprocess
import sys
from pathlib import Path

import numpy
import pytest

SOURCE_DIR = Path(os.environ.get("TOLM_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SAMPLE = SOURCE_DIR / "examples" / "sample.bmp"


def read_bmp(path) -> numpy.ndarray:
    """The pixels of an uncompressed 24-bit BMP file, top row first, RGB."""
    data = Path(path).read_bytes()
    offset, = struct.unpack_from("<I", data, 10)
    width, height, _, bits = struct.unpack_from("<iiHH", data, 18)
    assert data[:2] == b"BM" and bits == 24
    row = (width * 3 + 3) // 4 * 4
    rows = numpy.frombuffer(data, numpy.uint8, row * abs(height), offset).reshape(abs(height), row)
    pixels = rows[:, :width * 3].reshape(abs(height), width, 3)[:, :, ::-1]
    return numpy.ascontiguousarray(pixels[::-1] if height > 0 else pixels)


def read_ppm(path) -> numpy.ndarray:
    """The pixels of a binary PPM file of maxval 255."""
    data = Path(path).read_bytes()
    magic, width, height, maxval, pixels = data.split(maxsplit=4)
    assert magic == b"P6" and maxval == b"255"
    width, height = int(width), int(height)
    start = len(data) - width * height * 3
    return numpy.frombuffer(data, numpy.uint8, offset=start).reshape(height, width, 3).copy()


@pytest.fixture(scope="session")
def tolm_binary() -> Path:
    path = Path(os.environ.get("TOLM_BINARY", SOURCE_DIR / "build" / "release" / "TOLM"))
    if not path.exists():
        pytest.skip(f"no TOLM program at {path}: set TOLM_BINARY")
    return path


@pytest.fixture(scope="session")
def run_tolm(tolm_binary):
    """Runs the program; fails the test unless it succeeds."""

    def run(*args, cwd=None):
        done = subprocess.run([str(tolm_binary), *map(str, args)], cwd=cwd, capture_output=True, text=True)
        assert done.returncode == 0, f"TOLM {' '.join(map(str, args))} failed: {done.stderr}"
        return done

    return run


@pytest.fixture(scope="session")
def sample() -> numpy.ndarray:
    """The sample photograph, 451 x 300, as the program reads it."""
    return read_bmp(SAMPLE)


@pytest.fixture(scope="session")
def sample_path() -> Path:
    return SAMPLE


@pytest.fixture(scope="session")
def sample_tlm(tmp_path_factory, run_tolm) -> bytes:
    """The sample encoded by the program with its default settings."""
    out = tmp_path_factory.mktemp("sample") / "sample.tlm"
    run_tolm("e", SAMPLE, out)
    return out.read_bytes()


@pytest.fixture(scope="session")
def python() -> str:
    """The interpreter the package was built for."""
    return os.environ.get("TOLM_PYTHON", sys.executable)


def package_environment() -> dict:
    """The environment of a child interpreter that imports this tolm."""
    import tolm

    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(
        [str(Path(tolm.__file__).parents[1])] + [p for p in environment.get("PYTHONPATH", "").split(os.pathsep) if p])
    return environment
