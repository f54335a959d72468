// SPDX-License-Identifier: BSD-3-Clause
// The inverse colour conversion of one pixel row: luma and colour-difference
// samples into 8-bit pixels in the output's own layout. The plain kernels are
// the reference; every twin gives exactly the same bytes for every input,
// the 16-bit wraps of luma and colour differences included.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tolm/tolm.h"

namespace tolm {

// Output pixels are laid out as tolm::PixelLayout says (rgb, bgr, rgba,
// bgra, grey), one kernel per layout.
inline constexpr int pixel_layout_count = 5;

// Converts `count` pixels: luma[x] with the colour differences cb[x / 2] and
// cr[x / 2], written one pixel after the other from `out`. For each pixel,
// with Y' = Y x 64 and Cb' = Cb - 128, Cr' = Cr - 128 taken as 16-bit values,
// red = (Y' + 90 Cr' + 32) >> 6, green = (Y' - 22 Cb' - 46 Cr' + 32) >> 6 and
// blue = (Y' + 113 Cb' + 32) >> 6, each limited to 0..255. rgba and bgra
// add an alpha of 255; grey writes (19 red + 38 green + 7 blue + 32) >> 6,
// the codec's own luma of the clamped colours.
using ColourRowKernel = void (*)(const int16_t* luma, const int16_t* cb, const int16_t* cr, int32_t count,
                                 uint8_t* out);

struct ColourKernels {
  const char* name = "plain";
  std::array<ColourRowKernel, pixel_layout_count> row{};  // indexed by PixelLayout

  ColourRowKernel for_layout(PixelLayout layout) const { return row[static_cast<std::size_t>(layout)]; }
};

// The plain reference kernels.
ColourKernels plain_colour_kernels();

// Every faster twin this processor runs, fastest first (none off x86).
std::vector<ColourKernels> colour_kernel_twins();

}  // namespace tolm
