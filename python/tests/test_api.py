# SPDX-License-Identifier: BSD-3-Clause
"""The numpy interface: the layouts and strides encode accepts, decode and
decode_into, probe and inspect, and the errors of every argument."""

import ast
import dataclasses
import os
import re
from pathlib import Path

import numpy
import pytest

import tolm
from conftest import SAMPLE, read_bmp


class ArrayInterfaceOnly:
    """An object numpy reads through __array_interface__ alone."""

    def __init__(self, array):
        self._array = array
        self.__array_interface__ = array.__array_interface__


def padded_rows(a):
    wide = numpy.zeros((a.shape[0], a.shape[1] + 13, 3), numpy.uint8)
    wide[:, :a.shape[1]] = a
    return wide[:, :a.shape[1]]


def fortran_order(a):
    return numpy.asfortranarray(a)


def every_other_column(a):
    doubled = numpy.repeat(a, 2, axis=1)
    return doubled[:, ::2]


def transposed_twice(a):
    return a.transpose(1, 0, 2).copy().transpose(1, 0, 2)


def shaped_memoryview(a):
    return memoryview(bytearray(a.tobytes())).cast("B", a.shape)


# Views of the sample that hold the same pixels as the plain array.
SAME_PIXELS = {
    "rows bottom up (negative stride)": lambda a: a[::-1].copy()[::-1],
    "rows padded": padded_rows,
    "Fortran order": fortran_order,
    "every other column": every_other_column,
    "transposed": transposed_twice,
    "read-only": lambda a: numpy.frombuffer(a.tobytes(), numpy.uint8).reshape(a.shape),
    "shaped memoryview (buffer protocol)": shaped_memoryview,
    "__array_interface__ only": ArrayInterfaceOnly,
}


@pytest.mark.parametrize("make", SAME_PIXELS.values(), ids=SAME_PIXELS.keys())
def test_any_layout_of_the_same_pixels_gives_the_same_bytes(sample, make):
    assert tolm.encode(make(sample)) == tolm.encode(sample)


def test_alpha_is_kept_exactly_and_grey_is_red_green_and_blue_alike(sample):
    rng = numpy.random.default_rng(1)
    alpha = rng.integers(0, 256, sample.shape[:2] + (1,), numpy.uint8)
    rgba = numpy.concatenate([sample, alpha], axis=2)
    data = tolm.encode(rgba)
    assert tolm.has_alpha(data) and not tolm.has_alpha(tolm.encode(sample))
    back = tolm.decode(data)
    h, w = back.shape[:2]
    assert back.shape == (h, w, 4) and numpy.array_equal(back[:, :, 3], alpha[:h, :w, 0])
    assert numpy.array_equal(back[:, :, :3], tolm.decode(data, alpha=False))
    # Alpha 255 everywhere, or alpha=False, is the colour image's bytes.
    opaque = numpy.concatenate([sample, numpy.full_like(alpha, 255)], axis=2)
    assert tolm.encode(opaque) == tolm.encode(sample) == tolm.encode(rgba, alpha=False)
    assert tolm.encode(rgba[::-1, ::2]) == tolm.encode(numpy.ascontiguousarray(rgba[::-1, ::2]))
    # Grey and alpha (H x W x 2) is RGBA with the grey repeated.
    la = numpy.stack([sample[:, :, 1], alpha[:, :, 0]], axis=2)
    assert tolm.encode(la) == tolm.encode(numpy.stack([la[:, :, 0]] * 3 + [la[:, :, 1]], axis=2))
    grey = sample[:, :, 1].copy()
    assert tolm.encode(grey) == tolm.encode(numpy.stack([grey] * 3, axis=2))
    assert tolm.encode(grey[:, ::-1]) == tolm.encode(numpy.stack([grey[:, ::-1]] * 3, axis=2))


def test_decode_returns_a_new_rgb_array_from_any_bytes_like_object(sample_tlm):
    image = tolm.decode(sample_tlm)
    assert image.shape == (296, 448, 3) and image.dtype == numpy.uint8
    assert image.flags.c_contiguous and image.flags.writeable
    for data in (bytearray(sample_tlm), memoryview(sample_tlm), numpy.frombuffer(sample_tlm, numpy.uint8)):
        assert numpy.array_equal(tolm.decode(data), image)
    assert numpy.array_equal(tolm.decode(sample_tlm, threads=3), image)


def bt601_luma(rgb):
    return rgb.astype(numpy.float64) @ numpy.array([0.299, 0.587, 0.114])


@pytest.mark.parametrize("channels", [3, 4, 1])
@pytest.mark.parametrize("rows", ["contiguous", "padded", "bottom up"])
def test_decode_into_fills_the_callers_rows_and_nothing_else(sample_tlm, channels, rows):
    expected = tolm.decode(sample_tlm)
    h, w = expected.shape[:2]
    shape = (h, w + 5, channels) if channels > 1 else (h, w + 5)
    storage = numpy.full(shape, 77, numpy.uint8)
    out = storage[:, :w]
    if rows == "bottom up":
        out = out[::-1]
    elif rows == "contiguous":
        storage = numpy.full(shape[:1] + (w,) + shape[2:], 77, numpy.uint8)
        out = storage
    assert tolm.decode_into(sample_tlm, out) is out
    if channels == 1:
        assert numpy.abs(out.astype(int) - bt601_luma(expected)).max() <= 2
    else:
        assert numpy.array_equal(out[:, :, :3], expected)
        if channels == 4:
            assert (out[:, :, 3] == 255).all()
    if rows != "contiguous":
        assert (storage[:, w:] == 77).all()


def test_probe_and_inspect_describe_the_file_as_the_program_does(sample_tlm, run_tolm, tmp_path):
    info = tolm.probe(sample_tlm)
    assert info.valid and info.problem == ""
    assert (info.width, info.height) == (448, 296)
    header_only = tolm.probe(sample_tlm[:96])
    assert (header_only.width, header_only.height) == (448, 296) and not header_only.valid
    with pytest.raises(dataclasses.FrozenInstanceError):
        info.width = 1

    (tmp_path / "s.tlm").write_bytes(sample_tlm)
    text = run_tolm("i", tmp_path / "s.tlm").stdout
    described = tolm.inspect(sample_tlm)
    assert described.file_size == len(sample_tlm)
    assert f"image: {described.width} x {described.height} pixels" in text
    assert (f"codebook window: {described.window_width} x {described.window_height} blocks "
            f"({'portrait' if described.window_portrait else 'landscape'}), origin at block column "
            f"{described.window_x}, row {described.window_y}") in text
    assert f"quant_shift {described.quant_shift}), coef_shift {described.coef_shift}" in text
    assert f"chroma factors {described.chroma_factor_x} and {described.chroma_factor_y}" in text
    assert (info.window_x, info.window_y, info.quant_shift, info.coef_shift) == (
        described.window_x, described.window_y, described.quant_shift, described.coef_shift)
    assert len(described.streams) == 19
    for k, stream in enumerate(described.streams):
        assert re.search(rf"^{k:2d} {stream.name} +{stream.offset} +{stream.length} ", text, re.M), stream
    for name, plane in zip(("Y", "Cb", "Cr"), described.planes):
        coded = " ".join(map(str, plane.coded))
        assert re.search(rf"^{name} +{plane.blocks_x} x {plane.blocks_y} +{plane.smooth} +{plane.raw} +"
                         rf"{sum(plane.coded)} +{coded}$", text, re.M), plane
    assert "448x296" in repr(described) and len(repr(described)) < 1200


def damaged(data: bytes) -> bytes:
    """The file with a stream's length word raised past the end."""
    info = tolm.inspect(data)
    offset = next(s.offset for s in info.streams if s.length)
    broken = bytearray(data)
    broken[offset:offset + 4] = (len(data)).to_bytes(4, "little")
    return bytes(broken)


def small(h=8, w=8, c=3):
    return numpy.zeros((h, w, c) if c else (h, w), numpy.uint8)


# (arguments, exception, words the message must hold); the image is the sample.
ENCODE_ERRORS = {
    "float samples": (dict(image="float"), TypeError, "image must hold uint8"),
    "16-bit samples": (dict(image="uint16"), TypeError, "image must hold uint8"),
    "five channels": (dict(image=small(32, 32, 5)), ValueError, "image must have the shape"),
    "alpha not a bool": (dict(alpha=1), TypeError, "alpha must be True or False"),
    "one dimension": (dict(image=numpy.zeros(300, numpy.uint8)), ValueError, "image must have the shape"),
    "four dimensions": (dict(image=numpy.zeros((2, 32, 32, 3), numpy.uint8)), ValueError, "image must have"),
    "a string": (dict(image="not an image"), TypeError, "image must hold uint8"),
    "nothing numpy reads": (dict(image=object()), TypeError, "image must hold uint8"),
    "smaller than two blocks": (dict(image=small(8, 8)), tolm.TolmError, "16 x 16"),
    "no pixels": (dict(image=small(0, 0)), ValueError, "image has no pixels"),
    "no rows": (dict(image=small(0, 40, 0)), ValueError, "image has no pixels"),
    "quality above 100": (dict(quality=101), ValueError, "quality must be 0 to 100, not 101"),
    "negative quality": (dict(quality=-1), ValueError, "quality must be 0 to 100"),
    "fractional quality": (dict(quality=50.5), TypeError, "quality must be an integer"),
    "quality as text": (dict(quality="75"), TypeError, "quality must be an integer"),
    "level 5": (dict(level=5), ValueError, "level must be 0 to 4, not 5"),
    "boolean level": (dict(level=True), TypeError, "level must be an integer"),
    "negative threshold": (dict(threshold=-1), ValueError, "threshold must be a finite number"),
    "threshold not a number": (dict(threshold=float("nan")), ValueError, "threshold must be a finite number"),
    "infinite threshold": (dict(threshold=float("inf")), ValueError, "threshold must be a finite number"),
    "two encoders": (dict(quality=50, level=2), ValueError, "at most one of quality, level, threshold, target_size"),
    "a quality and a target": (dict(quality=50, target_size=9000), ValueError, "not quality and target_size"),
    "two targets": (dict(target_size=9000, target_psnr=30), ValueError, "not target_size and target_psnr"),
    "target as text": (dict(target_size="9k"), TypeError, "target_size must be a number"),
    "target of no bytes": (dict(target_size=0), tolm.TolmError, "target 0 is not a finite number above 0"),
    "negative target": (dict(target_bpp=-1), tolm.TolmError, "target -1 is not a finite number above 0"),
    "target not met, strictly": (dict(target_size=100, strict=True), tolm.TolmError, "cannot be met"),
    "strict as text": (dict(target_size=100, strict="yes"), TypeError, "strict must be True or False"),
    "unknown search": (dict(search="slow"), ValueError, "search must be one of"),
    "restrain as text": (dict(restrain="yes"), TypeError, "restrain must be True or False"),
    "negative threads": (dict(threads=-1), ValueError, "threads must be at least 0"),
    "negative memory limit": (dict(memory_limit=-5), ValueError, "memory_limit must be at least 0"),
    "effort without quality": (dict(effort=3), ValueError, "effort is for the rate-distortion encoder"),
    "effort with a level": (dict(level=2, effort=3), ValueError, "effort is for the rate-distortion encoder"),
    "effort 0": (dict(quality=50, effort=0), ValueError, "effort must be 1 to 9, not 0"),
    "effort 10": (dict(quality=50, effort=10), ValueError, "effort must be 1 to 9, not 10"),
}


@pytest.mark.parametrize("arguments,error,words", ENCODE_ERRORS.values(), ids=ENCODE_ERRORS.keys())
def test_encode_refuses_a_wrong_argument_by_its_name(sample, arguments, error, words):
    arguments = dict(arguments)
    image = arguments.pop("image", sample)
    if isinstance(image, str) and image in ("float", "uint16"):
        image = sample.astype(image if image == "uint16" else numpy.float64)
    with pytest.raises(error, match=re.escape(words)):
        tolm.encode(image, **arguments)


def test_options_are_keywords_only(sample):
    with pytest.raises(TypeError):
        tolm.encode(sample, 75)


def test_library_failures_carry_their_code(sample, sample_tlm, tmp_path):
    cases = [
        (lambda: tolm.decode(b""), tolm.TolmError, "corrupt_data", "not a TLM file"),
        (lambda: tolm.decode(b"BM" + bytes(200)), tolm.TolmError, "corrupt_data", "not a TLM file"),
        (lambda: tolm.decode(sample_tlm[:3000]), tolm.TolmError, "corrupt_data", "is truncated"),
        (lambda: tolm.decode(damaged(sample_tlm)), tolm.TolmError, "corrupt_data", "is truncated"),
        (lambda: tolm.decode(sample_tlm, max_pixels=448 * 296 - 1), tolm.TolmError, "limit_exceeded", "limit"),
        (lambda: tolm.probe(b"TLM" + bytes(10)), tolm.TolmError, "corrupt_data", "shorter than the 96-byte"),
        (lambda: tolm.inspect(sample_tlm[:3000]), tolm.TolmError, "corrupt_data", "is truncated"),
        (lambda: tolm.inspect(sample_tlm, max_pixels=1000), tolm.TolmError, "limit_exceeded", "limit"),
        (lambda: tolm.encode(sample, memory_limit=1000), MemoryError, None, "not enough memory"),
        (lambda: tolm.encode(sample, quality=50, memory_limit=1000), MemoryError, None, "not enough memory"),
        (lambda: tolm.decode(sample_tlm, memory_limit=1000), MemoryError, None, "not enough memory"),
        (lambda: tolm.encode_file(tmp_path / "missing.bmp", tmp_path / "x.tlm"), OSError, None, "missing.bmp"),
        (lambda: tolm.decode_file(tmp_path / "missing.tlm", tmp_path / "x.bmp"), OSError, None, "missing.tlm"),
    ]
    for call, error, code, words in cases:
        with pytest.raises(error, match=re.escape(words)) as raised:
            call()
        if code is not None:
            assert isinstance(raised.value, ValueError) and raised.value.code == code
        else:
            assert not isinstance(raised.value, tolm.TolmError)
    with pytest.raises(tolm.TolmError) as from_decode:
        tolm.decode(sample_tlm[:3000])
    with pytest.raises(tolm.TolmError) as from_inspect:
        tolm.inspect(sample_tlm[:3000])
    assert str(from_decode.value) == str(from_inspect.value)


DECODE_ERRORS = {
    "data a number": (lambda d, o: tolm.decode(42), TypeError, "data must be a bytes-like object"),
    "data text": (lambda d, o: tolm.decode("TLM"), TypeError, "data must be a bytes-like object"),
    "data not contiguous": (lambda d, o: tolm.decode(numpy.frombuffer(d, numpy.uint8)[::2]), TypeError, "data"),
    "negative threads": (lambda d, o: tolm.decode(d, threads=-1), ValueError, "threads must be at least 0"),
    "max_pixels text": (lambda d, o: tolm.decode(d, max_pixels="many"), TypeError, "max_pixels must be an integer"),
    "out a list": (lambda d, o: tolm.decode_into(d, [[0]]), TypeError, "out must be a numpy array"),
    "out of floats": (lambda d, o: tolm.decode_into(d, o.astype(float)), TypeError, "out must hold uint8"),
    "out of two channels": (lambda d, o: tolm.decode_into(d, o[:, :, :2]), ValueError, "out must have the shape"),
    "out of the wrong size": (lambda d, o: tolm.decode_into(d, o[1:]), ValueError, "out holds 448 x 295 pixels"),
    "out turned": (lambda d, o: tolm.decode_into(d, numpy.zeros((448, 296, 3), numpy.uint8)), ValueError,
                   "out holds 296 x 448 pixels, the image 448 x 296"),
    "out read-only": (lambda d, o: tolm.decode_into(d, read_only(o)), ValueError, "out must be a writable array"),
    "out columns apart": (lambda d, o: tolm.decode_into(d, numpy.zeros((296, 896, 3), numpy.uint8)[:, ::2]),
                          ValueError, "out must hold each row's pixels side by side"),
    "out data damaged": (lambda d, o: tolm.decode_into(b"TLM", o), tolm.TolmError, "shorter than the 96-byte"),
    "deblock as text": (lambda d, o: tolm.decode(d, deblock="yes"), TypeError, "deblock must be True or False"),
    "deblock into, as a number": (lambda d, o: tolm.decode_into(d, o, deblock=1), TypeError,
                                  "deblock must be True or False"),
}


def read_only(array):
    view = array.view()
    view.flags.writeable = False
    return view


@pytest.mark.parametrize("call,error,words", DECODE_ERRORS.values(), ids=DECODE_ERRORS.keys())
def test_decode_refuses_a_wrong_argument_by_its_name(sample_tlm, call, error, words):
    out = numpy.zeros((296, 448, 3), numpy.uint8)
    with pytest.raises(error, match=re.escape(words)):
        call(sample_tlm, out)
    assert not out.any()


def test_the_extension_modules_stubs_name_its_functions_and_arguments():
    # pybind11 gives each function's signature as the first line of its
    # docstring; the stubs must say the same to an editor.
    from tolm import _tolm

    stubs = ast.parse((Path(tolm.__file__).parent / "_tolm.pyi").read_text())
    stubbed = {node.name: [a.arg for a in node.args.args] for node in stubs.body if isinstance(node, ast.FunctionDef)}
    built = {}
    for name in dir(_tolm):
        function = getattr(_tolm, name)
        if callable(function) and not isinstance(function, type) and not name.startswith("_"):
            signature = function.__doc__.splitlines()[0]
            built[name] = re.findall(r"(\w+): ", signature[signature.index("("):])
    assert stubbed == built


def test_effort_and_deblock_give_the_programs_bytes_and_pixels(sample, run_tolm, tmp_path):
    # The sample through the program at -Q15 -E1 and -E9, decoded with and
    # without --deblock: the library's bytes and pixels are the program's.
    source = tmp_path / "sample.bmp"
    source.write_bytes(SAMPLE.read_bytes())
    for effort in (1, 9):
        out = tmp_path / f"e{effort}.tlm"
        run_tolm("e", "-Q15", f"-E{effort}", source, out)
        data = tolm.encode(sample, quality=15, effort=effort)
        assert data == out.read_bytes()
        exact, smoothed = tmp_path / f"e{effort}.bmp", tmp_path / f"e{effort}.deblocked.bmp"
        run_tolm("d", out, exact)
        run_tolm("d", "--deblock", out, smoothed)
        assert numpy.array_equal(tolm.decode(data), read_bmp(exact))
        assert numpy.array_equal(tolm.decode(data, deblock=True), read_bmp(smoothed))
        assert not numpy.array_equal(read_bmp(exact), read_bmp(smoothed))
        into = numpy.zeros_like(read_bmp(exact))
        assert numpy.array_equal(tolm.decode_into(data, into, deblock=True), read_bmp(smoothed))
        tolm.decode_file(out, tmp_path / "library.bmp", deblock=True)
        assert (tmp_path / "library.bmp").read_bytes() == smoothed.read_bytes()
    tolm.encode_file(source, tmp_path / "file.tlm", quality=15, effort=1)
    assert (tmp_path / "file.tlm").read_bytes() == (tmp_path / "e1.tlm").read_bytes()


def test_the_file_functions_keep_the_programs_rule_for_outputs(sample_path, tmp_path):
    source = tmp_path / "in.bmp"
    source.write_bytes(Path(sample_path).read_bytes())
    tolm.encode_file(source, tmp_path / "in.tlm", threads=1)
    kept = {"v2.ppm": b"P6\n1 1\n255\n\x80\x80\x80", "v3.tlm": (tmp_path / "in.tlm").read_bytes(),
            "photo": b"\x00\x00\x00\x18ftypheic\x00\x00\x00\x00mif1heic"}
    for name, data in kept.items():
        (tmp_path / name).write_bytes(data)
    cases = [
        (lambda: tolm.encode_file(source, tmp_path / "v2.ppm"), "is an image; not replacing it with a TLM file"),
        (lambda: tolm.encode_file(source, tmp_path / "photo"), "is an image; not replacing it with a TLM file"),
        (lambda: tolm.encode_file(source, tmp_path / "new.jpg"), "is named as an image (JPEG); name the output .tlm"),
        (lambda: tolm.encode_file(source, source), "the output would replace the input"),
        (lambda: tolm.decode_file(tmp_path / "in.tlm", tmp_path / "v3.tlm"),
         "is a TLM file; not replacing it with an image"),
        (lambda: tolm.decode_file(tmp_path / "in.tlm", tmp_path / "photo"), "is an image (HEIF) of a kind not written"),
        (lambda: tolm.decode_file(tmp_path / "in.tlm", tmp_path / "x.jpg"), "cannot write JPEG files"),
    ]
    for call, words in cases:
        with pytest.raises(tolm.TolmError, match=re.escape(words)) as raised:
            call()
        assert raised.value.code == "invalid_argument"
    for name, data in kept.items():
        assert (tmp_path / name).read_bytes() == data
    assert not (tmp_path / "new.jpg").exists() and not (tmp_path / "x.jpg").exists()
    (tmp_path / "to-device").symlink_to("/dev/null")
    with pytest.raises(OSError, match="is a link to a device; not writing through it"):
        tolm.encode_file(source, tmp_path / "to-device")


def test_the_file_functions_take_any_name_the_file_system_holds(sample_path, tmp_path):
    name = os.fsdecode(b"caf\xe9")  # Latin-1, not UTF-8
    source = tmp_path / (name + ".bmp")
    source.write_bytes(Path(sample_path).read_bytes())
    tolm.encode_file(source, tmp_path / (name + ".tlm"), threads=1)
    tolm.decode_file(os.fsencode(tmp_path / (name + ".tlm")), os.fsencode(tmp_path / (name + "-2.bmp")))
    assert (tmp_path / (name + "-2.bmp")).read_bytes()[:2] == b"BM"
    # And a message names the file as Python spells it.
    with pytest.raises(OSError) as raised:
        tolm.encode_file(tmp_path / (name + "-missing.bmp"), tmp_path / "x.tlm")
    assert name + "-missing.bmp" in str(raised.value)


def test_a_name_holding_a_zero_byte_is_refused_as_python_refuses_it(sample_path, tmp_path):
    # Cut at the zero byte, such a name would be another file's.
    source = tmp_path / "in.bmp"
    source.write_bytes(Path(sample_path).read_bytes())
    tolm.encode_file(source, tmp_path / "in.tlm", threads=1)
    calls = [lambda: tolm.encode_file(source, str(tmp_path / "a") + "\0.tlm"),
             lambda: tolm.encode_file(str(source) + "\0.png", tmp_path / "b.tlm"),
             lambda: tolm.decode_file(tmp_path / "in.tlm", os.fsencode(tmp_path / "c") + b"\0.bmp")]
    for call in calls:
        with pytest.raises(ValueError, match="embedded null byte"):
            call()
    assert sorted(path.name for path in tmp_path.iterdir()) == ["in.bmp", "in.tlm"]
