// SPDX-License-Identifier: BSD-3-Clause
#include "format/window.h"

#include <algorithm>

#include "format/atom_index.h"

namespace tolm {
namespace {

template <class T>
void fill(const T* means, int32_t plane_width, int32_t plane_height, int32_t x0, int32_t y0, bool portrait,
          CodebookWindow& window) {
  const WindowSize size = window_size(portrait);
  window.width = size.width;
  window.height = size.height;
  const int32_t ww = size.width, wh = size.height;
  const int32_t cw = std::min(plane_width, ww), ch = std::min(plane_height, wh);
  // Mirroring reaches at most one plane width or height further, so what lies beyond it must
  // already be zero.
  window.bytes.fill(0);
  const size_t stride = static_cast<size_t>(ww);
  for (int32_t i = 0; i < ch; ++i) {
    // On a side where the plane is smaller than the window the whole plane is copied, so the
    // origin must be 0 there.
    const T* row = means + static_cast<size_t>(y0 + i) * static_cast<size_t>(plane_width) + static_cast<size_t>(x0);
    uint8_t* out = window.bytes.data() + static_cast<size_t>(i) * stride;
    for (int32_t c = 0; c < cw; ++c) out[c] = static_cast<uint8_t>(row[c] & 0xF0);  // low eight bits, masked
    if (plane_width < ww) {
      // The edge column is repeated: a plane 20 wide in a window of 70 puts columns 19..0 into
      // 20..39 and leaves 40..69 zero.
      const int32_t mc = std::min(plane_width, ww - plane_width);
      for (int32_t k = 0; k < mc; ++k) out[cw + k] = out[cw - 1 - k];
    }
  }
  // Runs after the columns are mirrored and copies whole window rows, so the corner gets filled
  // too. A plane 30 high in a window of 38 copies rows 29..22 into 30..37.
  if (plane_height < wh) {
    const int32_t mr = std::min(plane_height, wh - plane_height);
    for (int32_t k = 0; k < mr; ++k) {
      std::copy_n(window.bytes.data() + static_cast<size_t>(ch - 1 - k) * stride, stride,
                  window.bytes.data() + static_cast<size_t>(ch + k) * stride);
    }
  }
}

}  // namespace

AtomGeometry atom_geometry(uint32_t index, bool portrait) {
  const AtomIndexParts a = atom_index_parts(index);
  const auto l = static_cast<int32_t>(a.l), s = static_cast<int32_t>(a.s);
  const auto sl = static_cast<int32_t>(a.sl), ss = static_cast<int32_t>(a.ss);
  // Only the axes trade places, so one index names transposed positions in the two window shapes.
  return portrait ? AtomGeometry{s, ss, l, sl} : AtomGeometry{l, sl, s, ss};
}

void fill_window(const int16_t* means, int32_t plane_width, int32_t plane_height, int32_t x0, int32_t y0, bool portrait,
                 CodebookWindow& window) {
  fill(means, plane_width, plane_height, x0, y0, portrait, window);
}

void fill_window(const uint8_t* means, int32_t plane_width, int32_t plane_height, int32_t x0, int32_t y0, bool portrait,
                 CodebookWindow& window) {
  fill(means, plane_width, plane_height, x0, y0, portrait, window);
}

int32_t cut_atom(const CodebookWindow& window, uint32_t index, int32_t* values) {
  const AtomGeometry g = atom_geometry(index, window.portrait());
  int32_t sum = 0;
  for (int32_t r = 0; r < 4; ++r) {
    for (int32_t c = 0; c < 4; ++c) {
      values[4 * r + c] = window.at(g.y0 + r * g.sy, g.x0 + c * g.sx);
      sum += values[4 * r + c];
    }
  }
  // Bytes from fill_window are multiples of 16, so their sum divides exactly and the values left
  // add up to 0. One sample of 240 among zeros gives mean 15, values 225 and -15, and largest 225.
  const int32_t mu = sum >> 4;  // the samples are never negative: the same as sum / 16
  int32_t largest = 0;
  for (int n = 0; n < 16; ++n) {
    values[n] -= mu;
    largest = std::max(largest, values[n] < 0 ? -values[n] : values[n]);
  }
  return largest;
}

}  // namespace tolm
