// SPDX-License-Identifier: BSD-3-Clause
#include "selfsim/codebook.h"

#include <algorithm>

namespace tolm {

int64_t window_activity(const int16_t* m, int32_t w, int32_t h, int32_t x0, int32_t y0, WindowSize window) {
  const int32_t cw = std::min(w, window.width), ch = std::min(h, window.height);
  const auto at = [w](int32_t y, int32_t x) {
    return static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
  };
  int64_t sum = 0;
  for (int32_t y = y0 + 1; y < y0 + ch; ++y) {
    for (int32_t x = x0 + 1; x < x0 + cw; ++x) {
      const int32_t here = m[at(y, x)];
      const int32_t up = m[at(y - 1, x)] - here;
      const int32_t left = m[at(y, x - 1)] - here;
      sum += up * up + left * left;
    }
  }
  return sum;
}

WindowOrigin choose_window_origin(const int16_t* m, int32_t w, int32_t h, WindowSize window) {
  const int32_t ww = window.width, wh = window.height;
  const int32_t cw = std::min(w, ww), ch = std::min(h, wh);
  // The candidate origins stop one short of the last origin that fits.
  const int32_t x_count = w > ww ? w - ww : 1;
  const int32_t y_count = h > wh ? h - wh : 1;

  // The activities of all origins in one sweep: per-column sums over the
  // window's rows slide down, and a running sum over the window's columns
  // slides across them. The sums are exact integers.
  auto term = [&](int32_t y, int32_t x) -> int64_t {
    const size_t at = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
    const int32_t here = m[at];
    const int32_t up = m[at - static_cast<size_t>(w)] - here;
    const int32_t left = m[at - 1] - here;
    return up * up + left * left;
  };
  std::vector<int64_t> column(static_cast<size_t>(w), 0);
  for (int32_t y = 1; y < ch; ++y) {
    for (int32_t x = 1; x < w; ++x) column[static_cast<size_t>(x)] += term(y, x);
  }
  int64_t best = 0;
  WindowOrigin origin;
  for (int32_t y0 = 0; y0 < y_count; ++y0) {
    if (y0 > 0) {
      for (int32_t x = 1; x < w; ++x) column[static_cast<size_t>(x)] += term(y0 + ch - 1, x) - term(y0, x);
    }
    int64_t activity = 0;
    for (int32_t x = 1; x < cw; ++x) activity += column[static_cast<size_t>(x)];
    for (int32_t x0 = 0; x0 < x_count; ++x0) {
      if (x0 > 0) activity += column[static_cast<size_t>(x0 + cw - 1)] - column[static_cast<size_t>(x0)];
      if (activity > best) {
        best = activity;
        origin = {x0, y0};
      }
    }
  }
  return origin;
}

void build_codebook(const CodebookWindow& window, Codebook& codebook) {
  for (uint32_t index = 0; index < atom_count; ++index) {
    int32_t values[16];
    cut_atom(window, index, values);
    float* atom = codebook.atoms.data() + static_cast<size_t>(index) * 16;
    double norm = 0;
    for (int r = 0; r < 16; ++r) {
      atom[r] = static_cast<float>(values[r]);
      norm += static_cast<double>(atom[r]) * atom[r];
    }
    codebook.norms[index] = static_cast<float>(norm);
  }
}

}  // namespace tolm
