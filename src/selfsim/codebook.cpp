#include "selfsim/codebook.h"

#include <algorithm>

namespace tolm {

int64_t window_activity(const int16_t* m, int32_t w, int32_t h, int32_t x0, int32_t y0, int32_t ww, int32_t wh) {
  const int32_t cw = std::min(w, ww), ch = std::min(h, wh);
  int64_t sum = 0;
  for (int32_t y = y0 + 1; y < y0 + ch; ++y) {
    for (int32_t x = x0 + 1; x < x0 + cw; ++x) {
      const int32_t here = m[static_cast<size_t>(y) * w + x];
      const int32_t up = m[static_cast<size_t>(y - 1) * w + x] - here;
      const int32_t left = m[static_cast<size_t>(y) * w + x - 1] - here;
      sum += up * up + left * left;
    }
  }
  return sum;
}

void place_codebook_window(const int16_t* m, int32_t w, int32_t h, EncoderSettings& settings, CodebookWindow& window,
                           Codebook& codebook) {
  const WindowSize size = window_size(settings.window_shape);
  const int32_t ww = size.width, wh = size.height;
  const int32_t cw = std::min(w, ww), ch = std::min(h, wh);
  // The candidate origins stop one short of the last origin that fits.
  const int32_t x_count = w > ww ? w - ww : 1;
  const int32_t y_count = h > wh ? h - wh : 1;

  // The activities of all origins in one sweep: per-column sums over the
  // window's rows slide down, and a running sum over the window's columns
  // slides across them. The sums are exact integers.
  auto term = [&](int32_t y, int32_t x) -> int64_t {
    const int32_t here = m[static_cast<size_t>(y) * w + x];
    const int32_t up = m[static_cast<size_t>(y - 1) * w + x] - here;
    const int32_t left = m[static_cast<size_t>(y) * w + x - 1] - here;
    return up * up + left * left;
  };
  std::vector<int64_t> column(static_cast<size_t>(w), 0);
  for (int32_t y = 1; y < ch; ++y) {
    for (int32_t x = 1; x < w; ++x) column[x] += term(y, x);
  }
  int64_t best = 0;
  int32_t best_x = 0, best_y = 0;
  for (int32_t y0 = 0; y0 < y_count; ++y0) {
    if (y0 > 0) {
      for (int32_t x = 1; x < w; ++x) column[x] += term(y0 + ch - 1, x) - term(y0, x);
    }
    int64_t activity = 0;
    for (int32_t x = 1; x < cw; ++x) activity += column[x];
    for (int32_t x0 = 0; x0 < x_count; ++x0) {
      if (x0 > 0) activity += column[x0 + cw - 1] - column[x0];
      if (activity > best) {
        best = activity;
        best_x = x0;
        best_y = y0;
      }
    }
  }
  settings.window_x = best_x;
  settings.window_y = best_y;
  window.width = ww;
  window.height = wh;
  fill_window(m, w, h, best_x, best_y, window);
  build_codebook(window, settings.window_shape == window_portrait, codebook);
}

void build_codebook(const CodebookWindow& window, bool portrait, Codebook& codebook) {
  std::fill(codebook.atoms.begin(), codebook.atoms.end(), 0.0f);
  uint32_t index = 0;
  for (uint32_t ss = 1; ss <= 2; ++ss) {
    for (uint32_t sl = 1; sl <= 2; ++sl) {
      for (uint32_t s = 0; s < 32; ++s) {
        for (uint32_t l = 0; l < 64; ++l, ++index) {
          const AtomGeometry g = atom_geometry(l, s, sl, ss, portrait);
          int32_t samples[16];
          int32_t sum = 0;
          for (int32_t r = 0; r < 4; ++r) {
            for (int32_t c = 0; c < 4; ++c) {
              samples[4 * r + c] = window.at(g.y0 + r * g.sy, g.x0 + c * g.sx);
              sum += samples[4 * r + c];
            }
          }
          const int32_t mu = sum / 16;
          float* atom = codebook.atoms.data() + static_cast<size_t>(index) * 16;
          double norm = 0;
          for (int r = 0; r < 16; ++r) {
            atom[r] = static_cast<float>(samples[r] - mu);
            norm += static_cast<double>(atom[r]) * atom[r];
          }
          codebook.norms[index] = static_cast<float>(norm);
        }
      }
    }
  }
}

}  // namespace tolm
