# SPDX-License-Identifier: BSD-3-Clause
"""The TLM format for Pillow: ``import tolm.pillow`` registers it.

    from PIL import Image
    import tolm.pillow

    with Image.open("photo.tlm") as im:        # reads the size from the header only
        im.load()                              # decodes
    im.save("out.tlm", quality=80)             # the rate-distortion encoder
    im.save("out.tlm", level=1)                # the standard encoder at -V1
    im.save("out.tlm", target_size=20000)      # the best file of at most 20000 bytes

Saving takes the options of tolm.encode: quality (0..100, the rate-distortion
encoder, with effort 1..9), level (0..4) or threshold (the standard encoder),
or a target for the rate-distortion encoder (target_size, target_bpp,
target_psnr, with strict), search, restrain, threads and keep_size; with none
of the first six, the standard encoder's default. It keeps icc_profile=,
exif= and xmp= (bytes, as Pillow's WebP and JPEG plugins take them; exif may
be an Image.Exif), and by default the image's own info["icc_profile"];
alpha=False drops the alpha, exact=True keeps the colour under fully
transparent pixels. Modes L, RGB, RGBA and RGBX are encoded as they are, the
alpha of RGBA losslessly, an L image marked grey; LA, La, PA and P with
transparency with their alpha, as RGBA; any other mode is converted to RGB
first, 1 to L. Images decode as RGB, as RGBA when the file carries alpha, or
as L when the file's source was grey, at the true size a file saved with
keep_size keeps; info["icc_profile"], info["exif"] and info["xmp"] hold what
the file carries. The format keeps 8 bits per sample only.

Decoding is the exact decode of the format unless ``tolm.pillow.deblock`` is
set to True, which makes every later load smooth the block edges of
luminance as ``TOLM d --deblock`` does (a better picture at low rates):

    tolm.pillow.deblock = True
"""

from __future__ import annotations

from PIL import Image, ImageFile

from . import TolmError, decode, encode, probe, read_metadata

FORMAT = "TLM"
MIME_TYPE = "image/x-tlm"
_HEADER_SIZE = 96

# Whether loads smooth the block edges (see above); off: the exact decode.
deblock = False


def _accept(prefix: bytes) -> bool:
    return prefix[:3] == b"TLM"


def _set_mode(image: Image.Image, mode: str) -> None:
    # Newer Pillow makes mode a read-only property over _mode.
    if isinstance(getattr(type(image), "mode", None), property):
        image._mode = mode
    else:
        image.mode = mode


class TlmImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "TOLM compressed image"

    def _open(self) -> None:
        header = self.fp.read(_HEADER_SIZE)
        try:
            info = probe(header)
        except TolmError as error:
            raise SyntaxError(f"not a TLM file: {error}") from error
        if info.width <= 0 or info.height <= 0:
            raise SyntaxError(f"not a TLM file: an image of {info.width} x {info.height} pixels")
        # What the file carries stands after its streams: the whole file is
        # read (not decoded) for it, then read again from the start on load.
        size = (info.width, info.height)
        grey = alpha = False
        try:
            metadata = read_metadata(header + self.fp.read())
        except TolmError:
            metadata = None  # a damaged stream table: load() says what is wrong
        if metadata is not None:
            size = (metadata.width, metadata.height)
            grey = metadata.grey
            alpha = metadata.alpha
            for key, value in (("icc_profile", metadata.icc_profile), ("exif", metadata.exif),
                               ("xmp", metadata.xmp)):
                if value is not None:
                    self.info[key] = value
        self.fp.seek(0)
        _set_mode(self, "RGBA" if alpha else "L" if grey else "RGB")
        self._size = size
        # The whole file decodes at once, on load().
        self.tile = [(FORMAT, (0, 0) + self.size, 0, None)]


class _TlmDecoder(ImageFile.PyDecoder):
    _pulls_fd = True

    def decode(self, buffer: bytes):
        data = self.fd.read()
        try:
            # Pillow's own limit (Image.MAX_IMAGE_PIXELS) was checked on open.
            pixels = decode(data, max_pixels=0, grey=self.mode == "L", deblock=bool(deblock))
        except TolmError as error:
            raise OSError(str(error)) from error
        if (pixels.shape[1], pixels.shape[0]) != (self.state.xsize, self.state.ysize):
            raise OSError("broken TLM file: its image is not of the size its header gives")
        self.set_as_raw(pixels)
        return -1, 0


_DIRECT_MODES = {"L", "RGB", "RGBA", "RGBX"}


def _exif_bytes(exif):
    if exif is None or isinstance(exif, (bytes, bytearray, memoryview)):
        exif = bytes(exif) if exif is not None else None
    else:
        exif = exif.tobytes()  # an Image.Exif
    # Pillow's own EXIF bytes begin with the JPEG marker's "Exif\0\0"; the
    # file keeps them from the TIFF header on.
    if exif is not None and exif.startswith(b"Exif\x00\x00"):
        exif = exif[6:]
    return exif or None


def _save(im: Image.Image, fp, filename) -> None:
    info = im.encoderinfo
    options = {key: info[key]
               for key in ("quality", "level", "threshold", "target_size", "target_bpp", "target_psnr", "strict",
                           "search", "restrain", "threads", "keep_size", "alpha", "exact", "effort")
               if key in info}
    options["icc"] = info.get("icc_profile", im.info.get("icc_profile")) or None
    options["exif"] = _exif_bytes(info.get("exif"))
    xmp = info.get("xmp")
    options["xmp"] = (xmp.encode() if isinstance(xmp, str) else xmp) or None
    if im.mode in ("LA", "La", "PA", "RGBa") or (im.mode == "P" and "transparency" in im.info):
        im = im.convert("RGBA")
    elif im.mode not in _DIRECT_MODES:
        im = im.convert("L" if im.mode == "1" else "RGB")
    options["grey"] = im.mode == "L"
    fp.write(encode(im, **options))


Image.register_open(FORMAT, TlmImageFile, _accept)
Image.register_save(FORMAT, _save)
Image.register_extension(FORMAT, ".tlm")
Image.register_mime(FORMAT, MIME_TYPE)
Image.register_decoder(FORMAT, _TlmDecoder)
