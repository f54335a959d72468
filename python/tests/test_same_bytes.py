# SPDX-License-Identifier: BSD-3-Clause
"""The package writes the program's bytes and gives the program's pixels: on
the sample image with every option, and on arrays read from PNG and JPEG
files (by Pillow, as a Python user reads them) against the program reading
the same files."""

import numpy
import pytest
from PIL import Image

import tolm

from conftest import read_bmp, read_ppm

# The program's options and the keywords that mean the same.
OPTIONS = {
    "default": ([], {}),
    "-Q0": (["-Q0"], dict(quality=0)),
    "-Q50": (["-Q50"], dict(quality=50)),
    "-Q100": (["-Q100"], dict(quality=100)),
    "-V0": (["-V0"], dict(level=0)),
    "-V4": (["-V4"], dict(level=4)),
    "-W1700": (["-W1700"], dict(threshold=1700)),
    "-F": (["-F"], dict(search="fast")),
    "-M -V1": (["-M", "-V1"], dict(search="thorough", level=1)),
    "-R": (["-R"], dict(restrain=True)),
    "-Q75 -R": (["-Q75", "-R"], dict(quality=75, restrain=True)),
    "-T1": (["-T1"], dict(threads=1)),
    "--size 20000": (["--size", "20000"], dict(target_size=20000)),
    "--bpp 0.5": (["--bpp", "0.5"], dict(target_bpp=0.5)),
    "--target-psnr 36": (["--target-psnr", "36"], dict(target_psnr=36)),
    "--size 20000 -E2": (["--size", "20000", "-E2"], dict(target_size=20000, effort=2)),
}


@pytest.mark.parametrize("flags,keywords", OPTIONS.values(), ids=OPTIONS.keys())
def test_encode_writes_the_programs_bytes_and_decode_gives_its_pixels(sample, sample_path, run_tolm, tmp_path,
                                                                      flags, keywords):
    run_tolm("e", *flags, sample_path, tmp_path / "cli.tlm")
    expected = (tmp_path / "cli.tlm").read_bytes()
    data = tolm.encode(sample, **keywords)
    assert data == expected

    run_tolm("d", tmp_path / "cli.tlm", tmp_path / "cli.ppm")
    assert numpy.array_equal(tolm.decode(data), read_ppm(tmp_path / "cli.ppm"))


def test_file_front_ends_write_what_the_program_writes(sample_path, run_tolm, tmp_path):
    run_tolm("e", "-Q40", sample_path, tmp_path / "cli.tlm")
    tolm.encode_file(sample_path, tmp_path / "py.tlm", quality=40)
    assert (tmp_path / "py.tlm").read_bytes() == (tmp_path / "cli.tlm").read_bytes()
    for name in ("out.bmp", "out.png", "out.ppm"):
        run_tolm("d", tmp_path / "cli.tlm", tmp_path / f"cli-{name}")
        tolm.decode_file(str(tmp_path / "py.tlm"), tmp_path / f"py-{name}")
        assert (tmp_path / f"py-{name}").read_bytes() == (tmp_path / f"cli-{name}").read_bytes(), name
    assert numpy.array_equal(read_bmp(tmp_path / "py-out.bmp"), tolm.decode((tmp_path / "py.tlm").read_bytes()))


def to_mode(image: Image.Image, mode: str) -> Image.Image:
    if mode == "RGBA":
        rgba = image.convert("RGBA")
        rgba.putalpha(Image.linear_gradient("L").resize(image.size))
        return rgba
    return image.convert(mode)


# File kinds: (format, Pillow mode, save options, how the Python user turns
# the opened file into an array).
SOURCES = {
    "PNG RGB": ("PNG", "RGB", {}, None),
    "PNG grey": ("PNG", "L", {}, None),
    "PNG RGBA": ("PNG", "RGBA", {}, None),
    "PNG palette": ("PNG", "P", {}, "RGB"),
    "JPEG 4:2:0": ("JPEG", "RGB", dict(quality=90), None),
    "JPEG 4:4:4": ("JPEG", "RGB", dict(quality=95, subsampling=0), None),
    "JPEG grey": ("JPEG", "L", dict(quality=90), None),
    "JPEG progressive": ("JPEG", "RGB", dict(quality=80, progressive=True), None),
}


@pytest.mark.parametrize("kind,mode,save,convert", SOURCES.values(), ids=SOURCES.keys())
def test_arrays_read_from_png_and_jpeg_files_encode_as_the_program_encodes_the_files(
        sample_path, run_tolm, tmp_path, kind, mode, save, convert):
    source = tmp_path / f"source.{kind.lower()}"
    with Image.open(sample_path) as image:
        to_mode(image, mode).save(source, format=kind, **save)
    with Image.open(source) as opened:
        pixels = numpy.asarray(opened.convert(convert) if convert else opened)
    for flags, keywords in (([], {}), (["-Q60"], dict(quality=60))):
        run_tolm("e", *flags, source, tmp_path / "cli.tlm")
        # A grey source is marked grey in the file.
        assert tolm.encode(pixels, grey=mode == "L", **keywords) == (tmp_path / "cli.tlm").read_bytes(), flags
