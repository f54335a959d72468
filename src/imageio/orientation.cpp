// SPDX-License-Identifier: BSD-3-Clause
#include "imageio/orientation.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "io/pages.h"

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
    // Stopping at w / 2 swaps each pair once; going on to w would undo the mirroring. With w = 5,
    // columns 0 and 1 trade with 4 and 3, and column 2 stays.
    for (size_t x = 0; x < w / 2; ++x) swap_pixels(row + 3 * x, row + 3 * (w - 1 - x));
  }
}

void mirror_columns(RgbImage& image) {
  const size_t stride = static_cast<size_t>(image.width) * 3, h = static_cast<size_t>(image.height);
  // An odd height leaves the middle row where it is, so the two swapped ranges never overlap.
  for (size_t y = 0; y < h / 2; ++y) {
    std::swap_ranges(image.pixels.begin() + static_cast<ptrdiff_t>(y * stride),
                     image.pixels.begin() + static_cast<ptrdiff_t>((y + 1) * stride),
                     image.pixels.begin() + static_cast<ptrdiff_t>((h - 1 - y) * stride));
  }
}

// Tiles keep the reads of one column and the writes of one row within a few
// cache lines each.
constexpr ptrdiff_t tile = 32;

// The orientations that swap the sides, into a second buffer. Shown pixel
// (x, y) is stored pixel number first + x * step_x + y * step_y.
Status turn_into_new_buffer(RgbImage& image, int orientation) {
  // Signed, because the steps below can be negative.
  const ptrdiff_t sw = image.width, sh = image.height;
  ptrdiff_t first = 0, step_x = 0, step_y = 0;
  switch (orientation) {
    case 5: first = 0, step_x = sw, step_y = 1; break;                         // (y, x)
    // For a stored image 3 wide and 2 high, first = 3, step_x = -3 and step_y = 1: shown (0, 0) is
    // stored pixel 3, (1, 0) is pixel 0 and (0, 1) is pixel 4.
    case 6: first = (sh - 1) * sw, step_x = -sw, step_y = 1; break;            // (y, sh - 1 - x)
    case 7: first = (sh - 1) * sw + sw - 1, step_x = -sw, step_y = -1; break;  // (sw - 1 - y, sh - 1 - x)
    default: first = sw - 1, step_x = sw, step_y = -1; break;                  // 8: (sw - 1 - y, x)
  }
  std::vector<uint8_t> out;
  try {
    // Allocated before the image is touched, so a failure leaves it as it was.
    assign_zeros_preferring_large_pages(out, image.pixels.size());
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
  const ptrdiff_t dw = sh, dh = sw;
  const uint8_t* in = image.pixels.data();
  for (ptrdiff_t ty = 0; ty < dh; ty += tile) {
    const ptrdiff_t y_end = std::min(dh, ty + tile);
    for (ptrdiff_t tx = 0; tx < dw; tx += tile) {
      const ptrdiff_t x_end = std::min(dw, tx + tile);
      for (ptrdiff_t y = ty; y < y_end; ++y) {
        uint8_t* to = out.data() + (y * dw + tx) * 3;
        // Worked out afresh for each row of a tile; along the row, `from` then moves a whole
        // stored row per pixel while `to` moves one pixel.
        const uint8_t* from = in + (first + tx * step_x + y * step_y) * 3;
        for (ptrdiff_t x = tx; x < x_end; ++x, to += 3, from += step_x * 3) {
          to[0] = from[0];
          to[1] = from[1];
          to[2] = from[2];
        }
      }
    }
  }
  // The pixels and both sides change together, since rows are located from the width.
  image.pixels = std::move(out);
  image.width = static_cast<int32_t>(dw);
  image.height = static_cast<int32_t>(dh);
  return Status();
}

}  // namespace

// Only the orientations that swap the sides can fail, for want of memory.
Status orient_pixels(RgbImage& image, int orientation) {
  switch (orientation) {
    case 2: mirror_rows(image); break;
    case 3:
      // Both mirrorings together take (x, y) to (w - 1 - x, h - 1 - y), a half turn without a
      // second buffer.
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
