# SPDX-License-Identifier: BSD-3-Clause
"""TOLM, a lossy still-image codec, for numpy arrays.

    import numpy, tolm
    data = tolm.encode(pixels, quality=75)     # uint8 H x W x 3 (RGB), x 4 or H x W
    image = tolm.decode(data)                  # uint8 H x W x 3, RGB
    d = tolm.decode_with_metadata(data)        # the image and what the file carries beside it

``import tolm.pillow`` adds the format to Pillow; ``python3 -m tolm.batch``
encodes or decodes whole folders on a Dask cluster. Encoding and decoding
release the GIL, so several Python threads use several cores, and Ctrl-C
stops a long encode.
"""

from __future__ import annotations

import dataclasses
import os
from typing import Any, Optional, Tuple, Union

import numpy

from . import _tolm
from ._tolm import TolmError

__all__ = [
    "Decoded",
    "FileInfo",
    "ImageInfo",
    "PlaneBlocks",
    "StreamInfo",
    "TolmError",
    "decode",
    "default_threads",
    "decode_file",
    "decode_with_metadata",
    "decode_into",
    "encode",
    "encode_file",
    "has_alpha",
    "inspect",
    "probe",
    "read_metadata",
    "DEFAULT_MAX_PIXELS",
]

__version__: str = _tolm.version()

def default_threads() -> int:
    """The threads that threads=0 stands for: one per CPU this process may run
    on (its affinity mask), no more than its cgroups' CPU quota allows."""
    return _tolm.default_threads()


#: The library's default limit on the pixels of one image: 2**28.
DEFAULT_MAX_PIXELS = 2**28

_SEARCH = {"standard": 0, "fast": 1, "thorough": 2}
_STANDARD, _RATE_DISTORTION = 0, 1

Path = Union[str, "os.PathLike[str]"]


def _integer(value: Any, name: str, low: int, high: Optional[int] = None) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, numpy.integer)):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    value = int(value)
    if value < low or (high is not None and value > high):
        span = f"{low} to {high}" if high is not None else f"at least {low}"
        raise ValueError(f"{name} must be {span}, not {value}")
    return value


_TARGETS = {"target_size": 1, "target_bpp": 2, "target_psnr": 3}


def _file_name(path: Path) -> bytes:
    """A file name as the library takes it: the bytes the file system holds.
    One holding a zero byte is refused, as Python's own file functions
    refuse it: cut there, it would name another file."""
    name = os.fsencode(path)
    if b"\0" in name:
        raise ValueError("embedded null byte")
    return name


def _encoder_settings(quality, level, threshold, search, restrain, threads, targets=None, strict=False) -> tuple:
    targets = {name: value for name, value in (targets or {}).items() if value is not None}
    given = [name for name, value in (("quality", quality), ("level", level), ("threshold", threshold))
             if value is not None] + list(targets)
    if len(given) > 1:
        raise ValueError(f"give at most one of quality, level, threshold, target_size, target_bpp and target_psnr, "
                         f"not {' and '.join(given)}")
    mode, rd_quality, level_value, threshold_value = _STANDARD, 75, -1, -1.0
    target_kind, target_value = 0, 0.0
    if quality is not None:
        mode, rd_quality = _RATE_DISTORTION, _integer(quality, "quality", 0, 100)
    elif level is not None:
        level_value = _integer(level, "level", 0, 4)
    elif threshold is not None:
        if isinstance(threshold, bool) or not isinstance(threshold, (int, float, numpy.integer, numpy.floating)):
            raise TypeError(f"threshold must be a number, not {type(threshold).__name__}")
        threshold_value = float(threshold)
        if not (threshold_value >= 0 and threshold_value != float("inf")):
            raise ValueError(f"threshold must be a finite number of at least 0, not {threshold!r}")
    elif targets:
        ((name, value),) = targets.items()
        if isinstance(value, bool) or not isinstance(value, (int, float, numpy.integer, numpy.floating)):
            raise TypeError(f"{name} must be a number, not {type(value).__name__}")
        target_kind, target_value = _TARGETS[name], float(value)
    if search not in _SEARCH:
        raise ValueError(f"search must be one of 'standard', 'fast' or 'thorough', not {search!r}")
    for name, flag in (("restrain", restrain), ("strict", strict)):
        if not isinstance(flag, (bool, numpy.bool_)):
            raise TypeError(f"{name} must be True or False, not {type(flag).__name__}")
    return (mode, rd_quality, level_value, threshold_value, _SEARCH[search], bool(restrain),
            _integer(threads, "threads", 0), target_kind, target_value, bool(strict))


def _effort(effort: Optional[int], quality: Optional[int], targets: dict) -> int:
    """The rate-distortion encoder's effort, 5 when none is given; given
    without quality or a target, a mistake (the standard encoder has none)."""
    if effort is None:
        return 5
    if quality is None and not any(value is not None for value in targets.values()):
        raise ValueError("effort is for the rate-distortion encoder: give it with quality or a target")
    return _integer(effort, "effort", 1, 9)


def _boolean(value: Any, name: str) -> bool:
    if not isinstance(value, (bool, numpy.bool_)):
        raise TypeError(f"{name} must be True or False, not {type(value).__name__}")
    return bool(value)


def _pixels(image: Any) -> numpy.ndarray:
    """The image as an array whose rows the library reads in place, copied
    only when the pixels of a valid image do not lie side by side in each
    row; the extension module checks it (dtype, shape, pixels)."""
    try:
        array = numpy.asarray(image)
    except Exception as error:  # numpy's own errors vary with the object
        raise TypeError(f"image must be an array of pixels, not {type(image).__name__}") from error
    if array.dtype == numpy.uint8 and array.ndim == 3 and array.shape[2] == 2:
        # Grey and alpha, as Pillow's LA: the grey repeated into RGBA.
        grey, alpha = array[:, :, 0], array[:, :, 1]
        array = numpy.stack([grey, grey, grey, alpha], axis=2)
    if array.dtype != numpy.uint8 or array.size == 0 or not (
            array.ndim == 2 or (array.ndim == 3 and array.shape[2] in (3, 4))):
        return array
    channels = 1 if array.ndim == 2 else array.shape[2]
    row = array.shape[1] * channels
    in_place = (array.strides[1] == channels and (array.ndim == 2 or array.strides[2] == 1)
                and abs(array.strides[0]) >= row)
    return array if in_place else numpy.ascontiguousarray(array)


def _optional_bytes(value: Any, name: str) -> Any:
    if value is None:
        return None
    try:
        memoryview(value)
    except TypeError:
        raise TypeError(f"{name} must be a bytes-like object or None, not {type(value).__name__}") from None
    return value


def encode(image: Any, *, quality: Optional[int] = None, level: Optional[int] = None,
           threshold: Optional[float] = None, target_size: Optional[float] = None,
           target_bpp: Optional[float] = None, target_psnr: Optional[float] = None, strict: bool = False,
           search: str = "standard", restrain: bool = False, threads: int = 0, memory_limit: int = 0,
           icc: Any = None, exif: Any = None, xmp: Any = None, grey: bool = False, keep_size: bool = False,
           alpha: bool = True, exact: bool = False, effort: Optional[int] = None) -> bytes:
    """Encodes an image into the bytes of a TLM file.

    image: uint8 samples that numpy sees as H x W x 3 (RGB), H x W x 4 (RGBA),
    H x W x 2 (grey and alpha) or H x W (grey); any strides. The alpha is kept
    losslessly unless it is 255 everywhere (or alpha is False: the colour
    alone, as the same image without alpha); the colour under fully
    transparent pixels is replaced by a smooth fill from the visible pixels
    around unless exact is True. The image is cropped to the
    block grid (8 pixels across and down, 4 down with restrain) and must be at
    least 16 x 16 after cropping.

    quality: 0..100, the rate-distortion encoder (the command line's -Qn):
    higher is better, 0 gives the smallest files.
    level: 0..4, the standard encoder's level (-Vn): 0 is the best quality,
    4 the smallest files.
    threshold: the standard encoder's threshold set directly (-Wn).
    target_size, target_bpp, target_psnr: the rate-distortion quality chosen
    by a search of at most 8 encodes (the command line's --size, --bpp and
    --target-psnr): the best file of at most target_size bytes, or of at
    most target_bpp bits per pixel, or the smallest of at least target_psnr
    dB of PSNR-Y. A target that cannot be met gives the nearest file (the
    smallest, or the best), or with strict=True raises TolmError (code
    "unsupported").
    At most one of these six; with none, the standard encoder at level 2.

    search: "standard", "fast" (-F: blocks that are not smooth stored raw) or
    "thorough" (-M: slower, smaller files); the standard encoder's only.
    restrain: the colour-difference planes keep full vertical resolution (-R).
    threads: threads to use, 0 for default_threads(). The bytes do not
    depend on it.
    memory_limit: bytes of working memory the encode may use (MemoryError
    beyond); 0 for the physical memory the system reports as available.
    effort: 1..9, with quality or a target (-En): how long the rate-distortion
    encoder searches, 1 the fastest, 9 the smallest files, 5 the default.

    icc, exif, xmp: bytes to carry in the file's extension block: an ICC
    profile, EXIF from its TIFF header on, an XMP packet. grey: mark the
    image as grey (as ``TOLM e`` marks a grey PNG, JPEG or PGM).
    keep_size: pad the image to the block grid by repeating its last column
    and row instead of cropping it, and keep its true size (``--keep-size``).
    With none of these the file has no extension block.

    The same pixels and options give exactly the bytes ``TOLM e`` writes.
    Raises TolmError (code "invalid_argument") for an image too small or too
    large, MemoryError, or KeyboardInterrupt when Ctrl-C stops the encode.
    """
    targets = dict(target_size=target_size, target_bpp=target_bpp, target_psnr=target_psnr)
    settings = _encoder_settings(quality, level, threshold, search, restrain, threads, targets, strict)
    memory_limit = _integer(memory_limit, "memory_limit", 0)
    for name, value in (("alpha", alpha), ("exact", exact)):
        if not isinstance(value, (bool, numpy.bool_)):
            raise TypeError(f"{name} must be True or False, not {type(value).__name__}")
    return _tolm.encode(_pixels(image), *settings, memory_limit, _optional_bytes(icc, "icc"),
                        _optional_bytes(exif, "exif"), _optional_bytes(xmp, "xmp"), bool(grey), bool(keep_size),
                        bool(alpha), bool(exact), _effort(effort, quality, targets))


def decode(data: Any, *, threads: int = 0, max_pixels: int = DEFAULT_MAX_PIXELS,
           memory_limit: int = 0, grey: bool = False, alpha: bool = True,
           deblock: bool = False) -> numpy.ndarray:
    """Decodes the bytes of a TLM file into a new uint8 H x W x 3 array (RGB),
    H x W x 4 (RGBA) for a file that carries alpha (unless alpha is False),
    or with grey=True an H x W array of the codec's grey. A file that keeps
    its true size (keep_size) decodes at that size.

    data: any bytes-like object. threads: 0 for default_threads() (used
    for large images only). max_pixels: files of larger images are refused
    from their header (TolmError, code "limit_exceeded"); 0 for no limit.
    memory_limit: bytes the decode may allocate (MemoryError beyond, asked
    before anything is allocated); 0 for the memory the system has free.
    deblock: smooth the block edges of luminance (``TOLM d --deblock``): a
    better picture at low rates, no longer the exact decode.
    The pixels are exactly those ``TOLM d`` writes. A damaged file raises
    TolmError (code "corrupt_data").
    """
    if not isinstance(alpha, (bool, numpy.bool_)):
        raise TypeError(f"alpha must be True or False, not {type(alpha).__name__}")
    return _tolm.decode(data, _integer(threads, "threads", 0), _integer(max_pixels, "max_pixels", 0),
                        _integer(memory_limit, "memory_limit", 0), bool(grey), bool(alpha),
                        _boolean(deblock, "deblock"))


def has_alpha(data: Any) -> bool:
    """Whether the bytes of a TLM file carry an alpha plane that decodes give."""
    return read_metadata(data).alpha


@dataclasses.dataclass(frozen=True)
class ChunkInfo:
    """One chunk of a file's extension block."""

    type: str  # its four letters: "ICCP", "EXIF", "XMP ", "GREY", "SIZE", or one this codec does not know
    offset: int
    length: int
    intact: bool  # whole, its CRC matching
    known: bool


@dataclasses.dataclass(frozen=True)
class Metadata:
    """What a TLM file carries beside its image (see read_metadata)."""

    icc_profile: Optional[bytes]
    exif: Optional[bytes]  # from its TIFF header on
    xmp: Optional[bytes]
    grey: bool  # the source had grey samples only
    width: int  # the size a decode gives: the true size when the file keeps one
    height: int
    coded_width: int
    coded_height: int
    true_size: bool
    alpha: bool  # an alpha plane, which decode gives
    chunks: Tuple[ChunkInfo, ...]
    damage: Tuple[str, ...]  # what was wrong with the block; the chunks it touched are left out


@dataclasses.dataclass(frozen=True)
class Decoded:
    """An image and what its file carries (see decode_with_metadata)."""

    image: numpy.ndarray
    metadata: Metadata

    @property
    def icc_profile(self) -> Optional[bytes]:
        return self.metadata.icc_profile

    @property
    def exif(self) -> Optional[bytes]:
        return self.metadata.exif

    @property
    def xmp(self) -> Optional[bytes]:
        return self.metadata.xmp

    @property
    def grey(self) -> bool:
        return self.metadata.grey

    @property
    def size(self) -> Tuple[int, int]:
        return (self.metadata.width, self.metadata.height)


def read_metadata(data: Any) -> Metadata:
    """Reads what a TLM file's extension block holds, without decoding the
    image. A damaged block never raises: its damage is listed."""
    fields = _tolm.read_metadata(data)
    fields["chunks"] = tuple(ChunkInfo(*c) for c in fields["chunks"])
    fields["damage"] = tuple(fields["damage"])
    return Metadata(**fields)


def decode_with_metadata(data: Any, *, threads: int = 0, max_pixels: int = DEFAULT_MAX_PIXELS,
                         memory_limit: int = 0, grey: Optional[bool] = None) -> Decoded:
    """Decodes a TLM file and reads what it carries: the image (an H x W
    array for a grey source without alpha, or as grey asks; else H x W x 3,
    or H x W x 4 with alpha) at its true
    size, with its ICC profile, EXIF, XMP, greyness and sizes."""
    metadata = read_metadata(data)
    image = decode(data, threads=threads, max_pixels=max_pixels, memory_limit=memory_limit,
                   grey=(metadata.grey and not metadata.alpha) if grey is None else grey)
    return Decoded(image, metadata)


def decode_into(data: Any, out: numpy.ndarray, *, threads: int = 0, max_pixels: int = DEFAULT_MAX_PIXELS,
                memory_limit: int = 0, deblock: bool = False) -> numpy.ndarray:
    """Decodes the bytes of a TLM file into a caller's writable uint8 array
    and returns it.

    out: H x W x 3 (RGB), H x W x 4 (RGBA, alpha written as 255) or H x W
    (grey: the codec's luma), of the file's size (see probe), with each row's
    pixels side by side; the rows may be anywhere. The options are those of
    decode; the memory check leaves out the caller's array.
    """
    if not isinstance(out, numpy.ndarray):
        raise TypeError(f"out must be a numpy array, not {type(out).__name__}")
    threads = _integer(threads, "threads", 0)
    max_pixels = _integer(max_pixels, "max_pixels", 0)
    memory_limit = _integer(memory_limit, "memory_limit", 0)
    deblock = _boolean(deblock, "deblock")
    _tolm.decode_into(data, out, threads, max_pixels, memory_limit, deblock)
    return out


@dataclasses.dataclass(frozen=True)
class ImageInfo:
    """What the header of a TLM file says (see probe)."""

    valid: bool  # the header and stream table are ones the decoder accepts
    problem: str  # why not, when they are not
    width: int  # the size a decode gives: the true size a file keeps, else the coded (cropped) size
    height: int
    window_x: int  # the codebook window's origin, in blocks
    window_y: int
    window_portrait: bool
    quant_shift: int
    coef_shift: int
    chroma_factor_x: int
    chroma_factor_y: int


@dataclasses.dataclass(frozen=True)
class StreamInfo:
    name: str
    offset: int  # of its length word, from the start of the file
    length: int  # bytes of data


@dataclasses.dataclass(frozen=True)
class PlaneBlocks:
    """How the blocks of one plane are coded."""

    blocks_x: int
    blocks_y: int
    smooth: int
    coded: Tuple[int, ...]  # entry n - 1: blocks of n terms
    raw: int


@dataclasses.dataclass(frozen=True)
class FileInfo:
    """What a TLM file holds (see inspect)."""

    file_size: int
    width: int
    height: int
    window_x: int  # the codebook window: origin in blocks, size, orientation
    window_y: int
    window_width: int
    window_height: int
    window_portrait: bool
    quant_shift: int  # the block-mean quantiser step is 2**quant_shift
    coef_shift: int
    chroma_factor_x: int
    chroma_factor_y: int
    streams: Tuple[StreamInfo, ...]
    planes: Tuple[PlaneBlocks, ...]  # Y, Cb, Cr

    def __repr__(self) -> str:
        orientation = "portrait" if self.window_portrait else "landscape"
        used = ", ".join(f"{s.name}={s.length}" for s in self.streams if s.length)
        planes = ", ".join(
            f"{name}: {p.blocks_x}x{p.blocks_y} blocks, {p.smooth} smooth, {sum(p.coded)} coded, {p.raw} raw"
            for name, p in zip(("Y", "Cb", "Cr"), self.planes))
        return (f"FileInfo({self.width}x{self.height}, {self.file_size} bytes, window {self.window_width}x"
                f"{self.window_height} {orientation} at ({self.window_x}, {self.window_y}), quant_shift="
                f"{self.quant_shift}, coef_shift={self.coef_shift}, chroma factors {self.chroma_factor_x}x"
                f"{self.chroma_factor_y}; streams: {used}; {planes})")


def probe(data: Any) -> ImageInfo:
    """Reads the header of a TLM file without decoding it: a fixed amount of
    work whatever the file's size. Raises TolmError for bytes that are not a
    TLM file or are shorter than its header; a header with impossible values,
    or a stream table that does not fit the bytes given, gives valid=False."""
    return ImageInfo(**_tolm.probe(data))


def inspect(data: Any, *, max_pixels: int = DEFAULT_MAX_PIXELS) -> FileInfo:
    """Reads the header, the stream table, the trees, the block codes and the
    block means of a TLM file, checking them as a decode does, and describes
    them (``TOLM i``). A damaged file raises the TolmError a decode would."""
    fields = _tolm.inspect(data, _integer(max_pixels, "max_pixels", 0))
    fields["streams"] = tuple(StreamInfo(*s) for s in fields["streams"])
    fields["planes"] = tuple(PlaneBlocks(*p) for p in fields["planes"])
    return FileInfo(**fields)


_KINDS = ("icc", "exif", "xmp", "grey")


def _metadata_kinds(metadata: str) -> Tuple[bool, ...]:
    if metadata == "all":
        return (True,) * 4
    if metadata == "none":
        return (False,) * 4
    kinds = metadata.split(",") if isinstance(metadata, str) else None
    if not kinds or any(kind not in _KINDS for kind in kinds):
        raise ValueError(f"metadata must be 'all', 'none' or a list of icc, exif, xmp and grey, not {metadata!r}")
    return tuple(kind in kinds for kind in _KINDS)


def encode_file(input: Path, output: Path, *, quality: Optional[int] = None, level: Optional[int] = None,
                threshold: Optional[float] = None, target_size: Optional[float] = None,
                target_bpp: Optional[float] = None, target_psnr: Optional[float] = None, strict: bool = False,
                search: str = "standard", restrain: bool = False, threads: int = 0, metadata: str = "none",
                keep_size: bool = False, effort: Optional[int] = None) -> None:
    """Encodes an image file (BMP, PNG, JPEG, PGM or PPM, read by its
    content) into a TLM file, as ``TOLM e`` does, with the options of encode.
    metadata: what of the input's metadata the file keeps, as ``--metadata``
    takes it ("all", "none" or "icc,exif,xmp,grey"); "none" by default, as
    before the files could keep it. keep_size as for encode.
    The output appears only when complete (written under a temporary name
    beside it, then renamed). As the program, it refuses before any work an
    output that is the input, that holds an image of any common kind, or that
    is named as an image (TolmError, code 'invalid_argument'), and follows a
    link only where the kernel would. Raises OSError when a file cannot be
    read or written, TolmError for a damaged or unsupported image. Any name
    the file system holds may be given (str, bytes or a path)."""
    targets = dict(target_size=target_size, target_bpp=target_bpp, target_psnr=target_psnr)
    settings = _encoder_settings(quality, level, threshold, search, restrain, threads, targets, strict)
    _tolm.encode_file(_file_name(input), _file_name(output), *settings, bool(keep_size), *_metadata_kinds(metadata),
                      _effort(effort, quality, targets))


def decode_file(input: Path, output: Path, *, threads: int = 0, deblock: bool = False) -> None:
    """Decodes a TLM file into an image file, as ``TOLM d`` does: PNG for a
    name ending in .png (with the profile, EXIF and XMP the file carries, grey
    for a grey source, and its alpha), PAM for .pam (with its alpha), PPM for
    .ppm or .pnm, grey PGM for .pgm, BMP otherwise. The output appears only
    when complete. It refuses, as the program does, an output that is the
    input, that holds a TLM file or an image of a kind not written here, or
    that is named as such an image (.jpg, .webp ...). deblock as for decode
    (``TOLM d --deblock``)."""
    _tolm.decode_file(_file_name(input), _file_name(output), _integer(threads, "threads", 0),
                      _boolean(deblock, "deblock"))
