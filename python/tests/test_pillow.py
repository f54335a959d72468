# SPDX-License-Identifier: BSD-3-Clause
"""The Pillow plugin through Pillow itself: a lazy open, decoding on load,
saving through paths and file objects with the encoder's options, the modes
Pillow images come in, and damaged files raising what Pillow users catch."""

import io

import numpy
import pytest
from PIL import Image, UnidentifiedImageError

import tolm
import tolm.pillow  # noqa: F401  (registers the format)


@pytest.fixture(scope="module")
def photo(sample_path):
    with Image.open(sample_path) as image:
        image.load()
        return image


SAVE_OPTIONS = {
    "default": ({}, []),
    "quality": (dict(quality=75), ["-Q75"]),
    "quality 20, restrained": (dict(quality=20, restrain=True), ["-Q20", "-R"]),
    "quality 30, effort 1": (dict(quality=30, effort=1), ["-Q30", "-E1"]),
    "level": (dict(level=1), ["-V1"]),
    "fast search": (dict(level=3, search="fast"), ["-V3", "-F"]),
    "target size": (dict(target_size=20000), ["--size", "20000"]),
}


@pytest.mark.parametrize("options,flags", SAVE_OPTIONS.values(), ids=SAVE_OPTIONS.keys())
def test_save_writes_the_programs_bytes_through_paths_and_file_objects(photo, sample_path, run_tolm, tmp_path,
                                                                       options, flags):
    run_tolm("e", *flags, sample_path, tmp_path / "cli.tlm")
    expected = (tmp_path / "cli.tlm").read_bytes()
    photo.save(tmp_path / "by-name.tlm", **options)  # the format from the extension
    buffer = io.BytesIO()
    photo.save(buffer, format="TLM", **options)
    with open(tmp_path / "by-file.x", "wb") as file:
        photo.save(file, format="TLM", **options)
    assert (tmp_path / "by-name.tlm").read_bytes() == expected
    assert buffer.getvalue() == expected
    assert (tmp_path / "by-file.x").read_bytes() == expected


def test_open_reads_the_header_and_load_decodes(sample_tlm, tmp_path):
    (tmp_path / "a.tlm").write_bytes(sample_tlm)
    expected = tolm.decode(sample_tlm)
    with open(tmp_path / "a.tlm", "rb") as file:
        sources = [tmp_path / "a.tlm", str(tmp_path / "a.tlm"), io.BytesIO(sample_tlm), file]
        for source in sources:
            with Image.open(source) as image:
                assert (image.format, image.mode, image.size) == ("TLM", "RGB", (448, 296))
                assert image.get_format_mimetype() == "image/x-tlm"
                assert numpy.array_equal(numpy.asarray(image), expected)


def test_loads_deblock_once_the_setting_is_on(photo, monkeypatch):
    data = tolm.encode(photo, quality=15)
    assert not tolm.pillow.deblock
    for setting in (False, True):
        monkeypatch.setattr(tolm.pillow, "deblock", setting)
        with Image.open(io.BytesIO(data)) as image:
            assert numpy.array_equal(numpy.asarray(image), tolm.decode(data, deblock=setting))
    assert not numpy.array_equal(tolm.decode(data), tolm.decode(data, deblock=True))


def test_open_is_lazy_and_a_damaged_body_fails_on_load_with_oserror(sample_tlm):
    truncated = io.BytesIO(sample_tlm[:5000])
    with Image.open(truncated) as image:
        assert image.size == (448, 296)
        with pytest.raises(OSError, match="is truncated"):
            image.load()


@pytest.mark.parametrize("data", [b"TLM" + bytes(40), b"TLN, a letter off" + bytes(100), bytes(200)],
                         ids=["header cut short", "other magic", "zeros"])
def test_what_is_not_a_tlm_file_is_unidentified(tmp_path, data):
    (tmp_path / "x.tlm").write_bytes(data)
    with pytest.raises(UnidentifiedImageError):
        Image.open(tmp_path / "x.tlm")
    with pytest.raises(UnidentifiedImageError):
        Image.open(io.BytesIO(data), formats=["TLM"])


def with_alpha(image):
    rgba = image.convert("RGBA")
    rgba.putalpha(Image.linear_gradient("L").resize(image.size))
    return rgba


# Pillow modes and the array each is encoded as.
MODES = {
    "L": (lambda im: im.convert("L"), lambda im: numpy.asarray(im.convert("L"))),
    "RGBA": (with_alpha, lambda im: numpy.asarray(with_alpha(im))),
    "LA": (lambda im: with_alpha(im).convert("LA"), lambda im: numpy.asarray(with_alpha(im).convert("LA").convert("RGBA"))),
    "P": (lambda im: im.convert("P", palette=Image.ADAPTIVE), lambda im: numpy.asarray(im.convert("P", palette=Image.ADAPTIVE).convert("RGB"))),
    "1": (lambda im: im.convert("1"), lambda im: numpy.asarray(im.convert("1").convert("L"))),
    "CMYK": (lambda im: im.convert("CMYK"), lambda im: numpy.asarray(im.convert("CMYK").convert("RGB"))),
    "I;16": (lambda im: im.convert("L").convert("I;16"), lambda im: numpy.asarray(im.convert("L").convert("I;16").convert("RGB"))),
}


def palette_with_transparency(image):
    p = image.convert("P", palette=Image.ADAPTIVE, colors=16)
    p.info["transparency"] = bytes(range(0, 256, 16))
    return p


MODES["P with transparency"] = (palette_with_transparency,
                                lambda im: numpy.asarray(palette_with_transparency(im).convert("RGBA")))


@pytest.mark.parametrize("mode", ["RGBA", "LA", "P with transparency"])
def test_images_with_alpha_open_as_rgba_with_their_alpha_exact(photo, mode, tmp_path):
    made = MODES[mode][0](photo)
    made.save(tmp_path / "a.tlm")
    expected = MODES[mode][1](photo)
    with Image.open(tmp_path / "a.tlm") as back:
        assert back.mode == "RGBA"
        pixels = numpy.asarray(back)
    h, w = pixels.shape[:2]
    assert numpy.array_equal(pixels[:, :, 3], expected[:h, :w, 3])
    # Saved with alpha=False the file is the colour image's.
    buffer = io.BytesIO()
    made.save(buffer, format="TLM", alpha=False)
    with Image.open(buffer) as opaque:
        assert opaque.mode == "RGB"


@pytest.mark.parametrize("make,expected", MODES.values(), ids=MODES.keys())
def test_each_mode_is_encoded_as_its_pixels_in_rgb_or_grey(photo, make, expected):
    buffer = io.BytesIO()
    made = make(photo)
    made.save(buffer, format="TLM", quality=50)
    # What is saved as L is marked grey, so that it opens as L again.
    grey = expected(photo).ndim == 2
    assert buffer.getvalue() == tolm.encode(expected(photo), quality=50, grey=grey)


def test_bad_options_and_small_images_are_refused_on_save(photo):
    with pytest.raises(ValueError, match="quality must be 0 to 100"):
        photo.save(io.BytesIO(), format="TLM", quality=150)
    with pytest.raises(ValueError, match="at most one of quality, level, threshold"):
        photo.save(io.BytesIO(), format="TLM", quality=50, level=2)
    with pytest.raises(tolm.TolmError, match="16 x 16"):
        photo.resize((12, 12)).save(io.BytesIO(), format="TLM")
