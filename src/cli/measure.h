// SPDX-License-Identifier: BSD-3-Clause
// The statistics line of an encode.
#pragma once

#include <cstdint>
#include <string>

#include "tolm/tolm.h"

namespace tolm::cli {

// "Output= 68584 bytes, 1.499 bpp" and, when given, ", PSNR-Y 34.12 dB,
// PSNR-RGB 33.50 dB", with its newline; the bits are per pixel of the image
// that was read.
std::string statistics_line(uint64_t bytes, uint64_t pixels, const Fidelity* fidelity);

}  // namespace tolm::cli
