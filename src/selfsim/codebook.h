// The codebook: atoms cut from a window of the luminance plane of block
// means. The window fill and the atom geometry are shared by the encoder and
// the decoder, which must build the same window from the same means.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "colour/settings.h"

namespace tolm {

inline constexpr int window_long_side = 70;
inline constexpr int window_short_side = 38;
inline constexpr int atom_count = 8192;
inline constexpr int candidate_count = 2048;  // the atoms sampled with step 2 both ways
inline constexpr int first_candidate = 6144;
inline constexpr uint16_t no_atom = 0xFFFF;

// Window bytes, row-major with a row stride of the window's width; each is a
// reconstructed luminance mean with its low four bits cleared.
struct CodebookWindow {
  int32_t width = window_long_side;
  int32_t height = window_short_side;
  std::array<uint8_t, window_long_side * window_short_side> bytes{};

  uint8_t at(int32_t y, int32_t x) const { return bytes[static_cast<size_t>(y) * width + x]; }
};

// Where an atom's samples lie in the window: column x0 + c * sx, row y0 + r * sy.
struct AtomGeometry {
  int32_t x0, sx, y0, sy;
};

// The window coordinates of offsets l (long side), s (short side) and the
// steps sl and ss, for a window in portrait or landscape shape.
inline AtomGeometry atom_geometry(uint32_t l, uint32_t s, uint32_t sl, uint32_t ss, bool portrait) {
  if (portrait)
    return {static_cast<int32_t>(s), static_cast<int32_t>(ss), static_cast<int32_t>(l), static_cast<int32_t>(sl)};
  return {static_cast<int32_t>(l), static_cast<int32_t>(sl), static_cast<int32_t>(s), static_cast<int32_t>(ss)};
}

inline AtomGeometry atom_geometry(uint32_t index, bool portrait) {
  return atom_geometry(index & 63, (index >> 6) & 31, ((index >> 11) & 1) + 1, ((index >> 12) & 1) + 1, portrait);
}

// Fills the window from a plane of means `plane_width` x `plane_height`
// blocks with the origin (x0, y0): copied means masked to their top four
// bits, then mirrored columns and rows where the plane is smaller than the
// window, zeros beyond. The origin must keep the copied part inside the plane.
template <class T>
void fill_window(const T* means, int32_t plane_width, int32_t plane_height, int32_t x0, int32_t y0,
                 CodebookWindow& window) {
  const int32_t ww = window.width, wh = window.height;
  const int32_t cw = plane_width < ww ? plane_width : ww;
  const int32_t ch = plane_height < wh ? plane_height : wh;
  window.bytes.fill(0);
  for (int32_t i = 0; i < ch; ++i) {
    const T* row = means + static_cast<size_t>(y0 + i) * plane_width + x0;
    uint8_t* out = window.bytes.data() + static_cast<size_t>(i) * ww;
    for (int32_t c = 0; c < cw; ++c) out[c] = static_cast<uint8_t>(row[c] & 0xF0);
    if (plane_width < ww) {
      const int32_t mc = plane_width < ww - plane_width ? plane_width : ww - plane_width;
      for (int32_t k = 0; k < mc; ++k) out[cw + k] = out[cw - 1 - k];
    }
  }
  if (plane_height < wh) {
    const int32_t mr = plane_height < wh - plane_height ? plane_height : wh - plane_height;
    for (int32_t k = 0; k < mr; ++k) {
      std::copy_n(window.bytes.data() + static_cast<size_t>(ch - 1 - k) * ww, ww,
                  window.bytes.data() + static_cast<size_t>(ch + k) * ww);
    }
  }
}

struct Codebook {
  std::vector<float> atoms = std::vector<float>(static_cast<size_t>(atom_count) * 16);
  std::vector<float> norms = std::vector<float>(atom_count);

  const float* atom(uint32_t index) const { return atoms.data() + static_cast<size_t>(index) * 16; }
};

// The activity of a window origin: the sum of squared differences between
// vertically and horizontally adjacent means inside the window's copied part.
int64_t window_activity(const int16_t* means, int32_t plane_width, int32_t plane_height, int32_t x0, int32_t y0,
                        int32_t window_width, int32_t window_height);

// Places the window on the most active origin of plane 0's reconstructed
// means (writing window_x and window_y), fills it and builds the codebook.
void place_codebook_window(const int16_t* means, int32_t plane_width, int32_t plane_height, EncoderSettings& settings,
                           CodebookWindow& window, Codebook& codebook);

// Cuts the 8192 mean-free atoms from the window and their squared norms.
void build_codebook(const CodebookWindow& window, bool portrait, Codebook& codebook);

}  // namespace tolm
