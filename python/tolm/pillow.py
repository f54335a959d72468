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
encoder), level (0..4) or threshold (the standard encoder), or a target for
the rate-distortion encoder (target_size, target_bpp, target_psnr, with
strict), search, restrain and threads; with none of the first six, the
standard encoder's default.
Modes L, RGB and RGBA (and RGBX) are encoded as they are (alpha ignored: the
format keeps none); any other mode is converted to RGB first, 1 and LA to L.
Images decode as RGB. The format keeps no metadata, no alpha and 8 bits per
sample only.
"""

from __future__ import annotations

from PIL import Image, ImageFile

from . import TolmError, decode, encode, probe

FORMAT = "TLM"
MIME_TYPE = "image/x-tlm"
_HEADER_SIZE = 96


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
        _set_mode(self, "RGB")
        self._size = (info.width, info.height)
        # The whole file decodes at once, on load().
        self.tile = [(FORMAT, (0, 0) + self.size, 0, None)]


class _TlmDecoder(ImageFile.PyDecoder):
    _pulls_fd = True

    def decode(self, buffer: bytes):
        data = self.fd.read()
        try:
            # Pillow's own limit (Image.MAX_IMAGE_PIXELS) was checked on open.
            pixels = decode(data, max_pixels=0)
        except TolmError as error:
            raise OSError(str(error)) from error
        if (pixels.shape[1], pixels.shape[0]) != (self.state.xsize, self.state.ysize):
            raise OSError("broken TLM file: its image is not of the size its header gives")
        self.set_as_raw(pixels)
        return -1, 0


_DIRECT_MODES = {"L", "RGB", "RGBA", "RGBX"}


def _save(im: Image.Image, fp, filename) -> None:
    options = {key: im.encoderinfo[key]
               for key in ("quality", "level", "threshold", "target_size", "target_bpp", "target_psnr", "strict",
                           "search", "restrain", "threads")
               if key in im.encoderinfo}
    if im.mode not in _DIRECT_MODES:
        im = im.convert("L" if im.mode in ("1", "LA", "La") else "RGB")
    fp.write(encode(im, **options))


Image.register_open(FORMAT, TlmImageFile, _accept)
Image.register_save(FORMAT, _save)
Image.register_extension(FORMAT, ".tlm")
Image.register_mime(FORMAT, MIME_TYPE)
Image.register_decoder(FORMAT, _TlmDecoder)
