// SPDX-License-Identifier: BSD-3-Clause
// How close a decoded image comes to the pixels that were encoded, and the
// statistics line of an encode.
#pragma once

#include <cstdint>
#include <string>

#include "tolm/tolm.h"

namespace tolm::cli {

struct Fidelity {
  double psnr_y = 0;    // of the luma, 0.299 R + 0.587 G + 0.114 B
  double psnr_rgb = 0;  // over the three channels
};

// The PSNR of `decoded` against the part of `original` it covers (the
// encoder crops to the block grid from the top-left); 99 dB for equal
// pixels.
Fidelity measure(const RgbImage& original, const RgbImage& decoded);

// "Output= 68584 bytes, 1.499 bpp" and, when given, ", PSNR-Y 34.12 dB,
// PSNR-RGB 33.50 dB", with its newline; the bits are per pixel of the image
// that was read.
std::string statistics_line(uint64_t bytes, uint64_t pixels, const Fidelity* fidelity);

}  // namespace tolm::cli
