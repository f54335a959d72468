// SPDX-License-Identifier: BSD-3-Clause
#include "imageio/orientation.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace tolm {
namespace {

void swap_pixels(uint8_t* a, uint8_t* b) {
  std::swap(a[0], b[0]);
  std::swap(a[1], b[1]);
  std::swap(a[2], b[2]);
}

void mirror_rows(RgbImage& image) {
  const size_t w = static_cast<size_t>(image.width);
  for (size_t y = 0; y < static_cast<size_t>(image.height); ++y) {
    uint8_t* row = image.pixels.data() + y * w * 3;
    for (size_t x = 0; x < w / 2; ++x) swap_pixels(row + 3 * x, row + 3 * (w - 1 - x));
  }
}

void mirror_columns(RgbImage& image) {
  const size_t stride = static_cast<size_t>(image.width) * 3, h = static_cast<size_t>(image.height);
  for (size_t y = 0; y < h / 2; ++y) {
    std::swap_ranges(image.pixels.begin() + static_cast<ptrdiff_t>(y * stride),
                     image.pixels.begin() + static_cast<ptrdiff_t>((y + 1) * stride),
                     image.pixels.begin() + static_cast<ptrdiff_t>((h - 1 - y) * stride));
  }
}

// Tiles keep the reads of one column and the writes of one row within a few
// cache lines each.
constexpr size_t tile = 32;

// Stored column and row of shown pixel (x, y) in an image stored sw x sh.
template <int orientation>
std::pair<size_t, size_t> stored_at(size_t x, size_t y, size_t sw, size_t sh) {
  if constexpr (orientation == 5) return {y, x};
  if constexpr (orientation == 6) return {y, sh - 1 - x};
  if constexpr (orientation == 7) return {sw - 1 - y, sh - 1 - x};
  return {sw - 1 - y, x};  // 8
}

template <int orientation>
void turn(const uint8_t* in, size_t sw, size_t sh, uint8_t* out) {
  const size_t dw = sh, dh = sw;
  for (size_t ty = 0; ty < dh; ty += tile) {
    const size_t y_end = std::min(dh, ty + tile);
    for (size_t tx = 0; tx < dw; tx += tile) {
      const size_t x_end = std::min(dw, tx + tile);
      for (size_t y = ty; y < y_end; ++y) {
        uint8_t* row = out + y * dw * 3;
        for (size_t x = tx; x < x_end; ++x) {
          const auto [sx, sy] = stored_at<orientation>(x, y, sw, sh);
          std::memcpy(row + 3 * x, in + (sy * sw + sx) * 3, 3);
        }
      }
    }
  }
}

// The orientations that swap the sides, into a second buffer.
Status turn_into_new_buffer(RgbImage& image, int orientation) {
  const size_t sw = static_cast<size_t>(image.width), sh = static_cast<size_t>(image.height);
  std::vector<uint8_t> out;
  try {
    out.resize(image.pixels.size());
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
  const uint8_t* in = image.pixels.data();
  switch (orientation) {
    case 5: turn<5>(in, sw, sh, out.data()); break;
    case 6: turn<6>(in, sw, sh, out.data()); break;
    case 7: turn<7>(in, sw, sh, out.data()); break;
    default: turn<8>(in, sw, sh, out.data()); break;
  }
  image.pixels = std::move(out);
  image.width = static_cast<int32_t>(sh);
  image.height = static_cast<int32_t>(sw);
  return Status();
}

}  // namespace

Status orient_pixels(RgbImage& image, int orientation) {
  switch (orientation) {
    case 2: mirror_rows(image); break;
    case 3:
      mirror_rows(image);
      mirror_columns(image);
      break;
    case 4: mirror_columns(image); break;
    case 5:
    case 6:
    case 7:
    case 8: return turn_into_new_buffer(image, orientation);
    default: break;
  }
  return Status();
}

}  // namespace tolm
