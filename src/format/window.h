// SPDX-License-Identifier: BSD-3-Clause
// The codebook window: the region of the luminance plane of block means from
// which every atom is cut. Encoder and decoder build it from the same
// reconstructed means with the same fill, so the codebook is never stored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tolm {

inline constexpr int32_t window_long_side = 70;
inline constexpr int32_t window_short_side = 38;

struct WindowSize {
  int32_t width = 0;
  int32_t height = 0;
};

// Landscape: 70 blocks wide and 38 tall; portrait: 38 wide and 70 tall.
constexpr WindowSize window_size(bool portrait) {
  return portrait ? WindowSize{window_short_side, window_long_side} : WindowSize{window_long_side, window_short_side};
}

// Window bytes, row-major with a row stride of the window's width. Each is a
// reconstructed luminance mean with its low four bits cleared, so every byte
// is a multiple of 16.
struct CodebookWindow {
  int32_t width = window_long_side;
  int32_t height = window_short_side;
  std::array<uint8_t, window_long_side * window_short_side> bytes{};

  bool portrait() const { return width < height; }
  uint8_t at(int32_t y, int32_t x) const {
    return bytes[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  }
};

// Where an atom's samples lie in the window: column x0 + c * sx, row y0 + r * sy.
struct AtomGeometry {
  int32_t x0, sx, y0, sy;
};

// The long side runs along the columns of a landscape window and along the
// rows of a portrait one.
AtomGeometry atom_geometry(uint32_t index, bool portrait);

// Fills the window of the given shape from a plane of means `plane_width` x
// `plane_height` blocks with its origin at block (x0, y0): copied means
// masked to their top four bits, then mirrored columns and rows where the
// plane is smaller than the window, zeros beyond. The copied part must lie
// inside the plane.
void fill_window(const int16_t* means, int32_t plane_width, int32_t plane_height, int32_t x0, int32_t y0, bool portrait,
                 CodebookWindow& window);
void fill_window(const uint8_t* means, int32_t plane_width, int32_t plane_height, int32_t x0, int32_t y0, bool portrait,
                 CodebookWindow& window);

// Cuts the atom at `index` from the window: its 16 samples, row-major, minus
// their mean rounded down. Returns the largest magnitude among the values (0
// for a flat atom). The values are whole numbers in -255..255.
int32_t cut_atom(const CodebookWindow& window, uint32_t index, int32_t* values);

}  // namespace tolm
