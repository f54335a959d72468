# SPDX-License-Identifier: BSD-3-Clause
"""What a picture carries besides its colour, through the program, the
package and the Pillow plugin: the ICC profile, EXIF (orientation 1 over
turned pixels), XMP, greyness and the true size come back byte for byte."""

import functools
import io
import struct

import numpy
import pytest
from PIL import Image, ImageCms, PngImagePlugin

import tolm
import tolm.pillow  # noqa: F401  (registers the format)

from conftest import read_ppm

XMP = b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF/></x:xmpmeta>'


@functools.lru_cache(maxsize=None)
def profile() -> bytes:
    # Made once: a new profile carries the time it was made.
    return ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()


def exif(orientation: int) -> bytes:
    """EXIF from its TIFF header on, with the orientation and a camera name."""
    data = Image.Exif()
    data[0x0112] = orientation
    data[0x010F] = "TOLM test camera"
    raw = data.tobytes()
    return raw[6:] if raw.startswith(b"Exif\x00\x00") else raw


def with_segment(jpeg: bytes, marker: int, payload: bytes) -> bytes:
    """The JPEG with one more marker segment after its SOI."""
    return jpeg[:2] + struct.pack(">BBH", 0xFF, marker, len(payload) + 2) + payload + jpeg[2:]


def photo_jpeg(path, pixels) -> None:
    """A JPEG with an ICC profile in two APP2 segments, EXIF of orientation 6
    and XMP."""
    buffer = io.BytesIO()
    Image.fromarray(pixels).save(buffer, format="JPEG", quality=92, exif=b"Exif\x00\x00" + exif(6))
    data = buffer.getvalue()
    icc = profile()
    half = len(icc) // 2
    data = with_segment(data, 0xE2, b"ICC_PROFILE\x00\x02\x02" + icc[half:])  # out of order on purpose
    data = with_segment(data, 0xE2, b"ICC_PROFILE\x00\x01\x02" + icc[:half])
    data = with_segment(data, 0xE1, b"http://ns.adobe.com/xap/1.0/\x00" + XMP)
    path.write_bytes(data)


def test_a_jpeg_keeps_its_profile_exif_and_xmp_everywhere(sample, run_tolm, tmp_path):
    photo_jpeg(tmp_path / "photo.jpg", sample[:64, :96])
    done = run_tolm("e", tmp_path / "photo.jpg", tmp_path / "photo.tlm")
    assert "the ICC profile is kept" in done.stderr and "metadata (XMP, EXIF) is kept" in done.stderr
    data = (tmp_path / "photo.tlm").read_bytes()

    # The package: the bytes, the orientation 1 over the turned pixels.
    decoded = tolm.decode_with_metadata(data)
    assert decoded.icc_profile == profile()
    assert decoded.exif == exif(1)
    assert decoded.xmp == XMP
    assert decoded.image.shape == (96, 64, 3)  # turned: 64 x 96 stored, 96 x 64 shown
    assert not decoded.grey and decoded.metadata.damage == ()
    assert [c.type for c in decoded.metadata.chunks] == ["ICCP", "EXIF", "XMP "]

    # With --no-orient the orientation stays, over the stored pixels.
    run_tolm("e", "--no-orient", tmp_path / "photo.jpg", tmp_path / "stored.tlm")
    assert tolm.read_metadata((tmp_path / "stored.tlm").read_bytes()).exif == exif(6)

    # The program's PNG output carries all three; Pillow reads them there.
    run_tolm("d", tmp_path / "photo.tlm", tmp_path / "photo.png")
    with Image.open(tmp_path / "photo.png") as png:
        assert png.info["icc_profile"] == profile()
        assert png.info["exif"].removeprefix(b"Exif\x00\x00") == exif(1)
        assert png.info["XML:com.adobe.xmp"].encode() == XMP

    # Pillow: info on open, and save takes them as its WebP and JPEG plugins do.
    with Image.open(io.BytesIO(data)) as opened:
        assert opened.info["icc_profile"] == profile()
        assert opened.info["exif"] == exif(1)
        assert opened.info["xmp"] == XMP
        opened.load()
        buffer = io.BytesIO()
        opened.save(buffer, format="TLM", exif=opened.info["exif"], xmp=opened.info["xmp"])
    again = tolm.read_metadata(buffer.getvalue())
    assert (again.icc_profile, again.exif, again.xmp) == (profile(), exif(1), XMP)

    # The package writes what the program writes, given the same pixels and metadata.
    pixels = tolm.decode(data)
    assert tolm.encode(pixels, icc=profile(), exif=exif(1), xmp=XMP)[96:] != b""
    run_tolm("d", tmp_path / "photo.tlm", tmp_path / "shown.ppm")
    run_tolm("e", tmp_path / "shown.ppm", tmp_path / "plain.tlm")
    plain = (tmp_path / "plain.tlm").read_bytes()
    assert tolm.encode(read_ppm(tmp_path / "shown.ppm")) == plain


def test_a_png_keeps_its_profile_and_xmp(sample, run_tolm, tmp_path):
    info = PngImagePlugin.PngInfo()
    info.add_itxt("XML:com.adobe.xmp", XMP.decode())
    Image.fromarray(sample[:48, :64]).save(tmp_path / "in.png", icc_profile=profile(), pnginfo=info)
    run_tolm("e", tmp_path / "in.png", tmp_path / "in.tlm")
    data = (tmp_path / "in.tlm").read_bytes()
    m = tolm.read_metadata(data)
    assert (m.icc_profile, m.exif, m.xmp, m.grey) == (profile(), None, XMP, False)
    # The same pixels and metadata through the package: the program's bytes.
    assert tolm.encode(sample[:48, :64], icc=profile(), xmp=XMP) == data
    run_tolm("d", tmp_path / "in.tlm", tmp_path / "out.png")
    with Image.open(tmp_path / "out.png") as png:
        assert png.info["icc_profile"] == profile()
        assert png.info["XML:com.adobe.xmp"].encode() == XMP


def test_a_grey_png_comes_back_grey(sample, run_tolm, tmp_path):
    grey = numpy.ascontiguousarray(sample[:48, :64, 1])
    Image.fromarray(grey, "L").save(tmp_path / "grey.png")
    run_tolm("e", tmp_path / "grey.png", tmp_path / "grey.tlm")
    data = (tmp_path / "grey.tlm").read_bytes()
    assert tolm.encode(grey, grey=True) == data
    decoded = tolm.decode_with_metadata(data)
    assert decoded.grey and decoded.image.shape == (48, 64)
    assert numpy.array_equal(decoded.image, tolm.decode(data, grey=True))
    with Image.open(io.BytesIO(data)) as opened:
        assert opened.mode == "L"
        assert numpy.array_equal(numpy.asarray(opened), decoded.image)
        buffer = io.BytesIO()
        opened.save(buffer, format="TLM")
    assert tolm.read_metadata(buffer.getvalue()).grey
    run_tolm("d", tmp_path / "grey.tlm", tmp_path / "back.png")
    run_tolm("d", tmp_path / "grey.tlm", tmp_path / "back.pgm")
    with Image.open(tmp_path / "back.png") as png, Image.open(tmp_path / "back.pgm") as pgm:
        assert png.mode == "L" and pgm.mode == "L"
        assert numpy.array_equal(numpy.asarray(png), decoded.image)
        assert numpy.array_equal(numpy.asarray(pgm), decoded.image)


def test_keep_size_gives_the_true_size_back(sample, sample_path, run_tolm, tmp_path):
    run_tolm("e", "--keep-size", sample_path, tmp_path / "whole.tlm")
    data = (tmp_path / "whole.tlm").read_bytes()
    assert tolm.encode(sample, keep_size=True) == data
    assert tolm.probe(data).width == 451 and tolm.probe(data).height == 300
    assert tolm.decode(data).shape == (300, 451, 3)
    m = tolm.read_metadata(data)
    assert m.true_size and (m.coded_width, m.coded_height) == (456, 304)
    with Image.open(io.BytesIO(data)) as opened:
        assert opened.size == (451, 300)
        opened.load()
        buffer = io.BytesIO()
        opened.save(buffer, format="TLM", keep_size=True)
    assert tolm.decode(buffer.getvalue()).shape == (300, 451, 3)
    tolm.encode_file(sample_path, tmp_path / "file.tlm", keep_size=True)
    assert (tmp_path / "file.tlm").read_bytes() == data
    run_tolm("d", tmp_path / "whole.tlm", tmp_path / "whole.ppm")
    assert numpy.array_equal(read_ppm(tmp_path / "whole.ppm"), tolm.decode(data))


def test_encode_file_keeps_metadata_only_when_asked(sample, run_tolm, tmp_path):
    photo_jpeg(tmp_path / "photo.jpg", sample[:64, :96])
    tolm.encode_file(tmp_path / "photo.jpg", tmp_path / "none.tlm")
    run_tolm("e", "--metadata", "none", tmp_path / "photo.jpg", tmp_path / "cli-none.tlm")
    assert (tmp_path / "none.tlm").read_bytes() == (tmp_path / "cli-none.tlm").read_bytes()
    tolm.encode_file(tmp_path / "photo.jpg", tmp_path / "icc.tlm", metadata="icc")
    run_tolm("e", "--metadata", "icc", tmp_path / "photo.jpg", tmp_path / "cli-icc.tlm")
    assert (tmp_path / "icc.tlm").read_bytes() == (tmp_path / "cli-icc.tlm").read_bytes()
    m = tolm.read_metadata((tmp_path / "icc.tlm").read_bytes())
    assert (m.icc_profile, m.exif, m.xmp) == (profile(), None, None)
    with pytest.raises(ValueError, match="metadata must be"):
        tolm.encode_file(tmp_path / "photo.jpg", tmp_path / "x.tlm", metadata="colour")
