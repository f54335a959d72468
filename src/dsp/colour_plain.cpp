// SPDX-License-Identifier: BSD-3-Clause
#include <algorithm>

#include "dsp/colour_kernels.h"

namespace tolm {
namespace {

// Entry k is k - 256 limited to 0..255: a channel value plus 256 gives its
// byte.
constexpr std::array<uint8_t, 768> clamp_table = [] {
  std::array<uint8_t, 768> t{};
  for (int k = 0; k < 768; ++k) t[static_cast<size_t>(k)] = static_cast<uint8_t>(std::clamp(k - 256, 0, 255));
  return t;
}();

// 16416 is the table's bias of 256 x 64 plus one half; indices outside the
// table are limited to it.
inline uint8_t channel(int32_t sum) { return clamp_table[static_cast<size_t>(std::clamp((sum + 16416) >> 6, 0, 767))]; }

template <PixelLayout layout>
void convert_row_plain(const int16_t* luma, const int16_t* cb, const int16_t* cr, int32_t count, uint8_t* out) {
  for (int32_t x = 0; x < count; ++x) {
    // Luma enters scaled by 64 as a 16-bit value; the differences are centred
    // in 16-bit arithmetic too. Both wrap as the format defines.
    const int32_t ys = static_cast<int16_t>(luma[x] * 64);
    const int32_t cbs = static_cast<int16_t>(cb[x >> 1] - 128);
    const int32_t crs = static_cast<int16_t>(cr[x >> 1] - 128);
    const uint8_t r = channel(ys + 90 * crs);
    const uint8_t g = channel(ys - 22 * cbs - 46 * crs);
    const uint8_t b = channel(ys + 113 * cbs);
    if constexpr (layout == PixelLayout::rgb || layout == PixelLayout::rgba) {
      out[0] = r, out[1] = g, out[2] = b;
    } else if constexpr (layout == PixelLayout::bgr || layout == PixelLayout::bgra) {
      out[0] = b, out[1] = g, out[2] = r;
    } else {
      out[0] = static_cast<uint8_t>((19 * r + 38 * g + 7 * b + 32) >> 6);
    }
    if constexpr (layout == PixelLayout::rgba || layout == PixelLayout::bgra) out[3] = 255;
    out += bytes_per_pixel(layout);
  }
}

}  // namespace

ColourKernels plain_colour_kernels() {
  ColourKernels k;
  k.name = "plain";
  k.row[static_cast<size_t>(PixelLayout::rgb)] = convert_row_plain<PixelLayout::rgb>;
  k.row[static_cast<size_t>(PixelLayout::bgr)] = convert_row_plain<PixelLayout::bgr>;
  k.row[static_cast<size_t>(PixelLayout::rgba)] = convert_row_plain<PixelLayout::rgba>;
  k.row[static_cast<size_t>(PixelLayout::bgra)] = convert_row_plain<PixelLayout::bgra>;
  k.row[static_cast<size_t>(PixelLayout::grey)] = convert_row_plain<PixelLayout::grey>;
  return k;
}

}  // namespace tolm
