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

namespace {

struct BestOrigin {
  int64_t activity = 0;
  WindowOrigin origin;
};

// The most active origin among those with y0 in [y_begin, y_end), as
// choose_window_origin picks it; activity 0 when none is above 0.
BestOrigin best_origin_in_rows(const int16_t* m, int32_t w, int32_t h, WindowSize window, int32_t y_begin,
                               int32_t y_end) {
  const int32_t ww = window.width;
  const int32_t cw = std::min(w, ww), ch = std::min(h, window.height);
  const int32_t x_count = w > ww ? w - ww : 1;

  // The activities of the origins in one sweep: per-column sums over the
  // window's rows slide down, and a running sum over the window's columns
  // slides across them. The sums are exact integers, so any first row gives
  // the sums a sweep from row 0 would.
  auto term = [&](int32_t y, int32_t x) -> int64_t {
    const size_t at = static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
    const int32_t here = m[at];
    const int32_t up = m[at - static_cast<size_t>(w)] - here;
    const int32_t left = m[at - 1] - here;
    return up * up + left * left;
  };
  std::vector<int64_t> column(static_cast<size_t>(w), 0);
  for (int32_t y = y_begin + 1; y < y_begin + ch; ++y) {
    for (int32_t x = 1; x < w; ++x) column[static_cast<size_t>(x)] += term(y, x);
  }
  BestOrigin best;
  for (int32_t y0 = y_begin; y0 < y_end; ++y0) {
    if (y0 > y_begin) {
      for (int32_t x = 1; x < w; ++x) column[static_cast<size_t>(x)] += term(y0 + ch - 1, x) - term(y0, x);
    }
    int64_t activity = 0;
    for (int32_t x = 1; x < cw; ++x) activity += column[static_cast<size_t>(x)];
    for (int32_t x0 = 0; x0 < x_count; ++x0) {
      if (x0 > 0) activity += column[static_cast<size_t>(x0 + cw - 1)] - column[static_cast<size_t>(x0)];
      if (activity > best.activity) best = {activity, {x0, y0}};
    }
  }
  return best;
}

// The candidate origins stop one short of the last origin that fits.
int32_t origin_rows(int32_t h, WindowSize window) { return h > window.height ? h - window.height : 1; }

}  // namespace

WindowOrigin choose_window_origin(const int16_t* m, int32_t w, int32_t h, WindowSize window) {
  return best_origin_in_rows(m, w, h, window, 0, origin_rows(h, window)).origin;
}

WindowOrigin choose_window_origin(const int16_t* m, int32_t w, int32_t h, WindowSize window, const WorkerPool& pool,
                                  int threads) {
  const int32_t rows = origin_rows(h, window);
  // A share starts its sums over the window's rows afresh: shares of fewer
  // rows than the window has would repeat more than they save.
  const int64_t shares = std::clamp<int64_t>(rows / std::max(window.height, 1), 1, thread_count(threads));
  std::vector<BestOrigin> best(static_cast<size_t>(shares));
  parallel_for(pool, shares, static_cast<int>(shares), [&](int64_t begin, int64_t end) {
    for (int64_t k = begin; k < end; ++k) {
      best[static_cast<size_t>(k)] = best_origin_in_rows(m, w, h, window, static_cast<int32_t>(rows * k / shares),
                                                         static_cast<int32_t>(rows * (k + 1) / shares));
    }
  });
  // Earlier rows first, so that ties still go to the first origin in scan order.
  BestOrigin chosen;
  for (const BestOrigin& b : best) {
    if (b.activity > chosen.activity) chosen = b;
  }
  return chosen.origin;
}

namespace {

void cut_atoms(const CodebookWindow& window, uint32_t first, uint32_t end, Codebook& codebook) {
  for (uint32_t index = first; index < end; ++index) {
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

}  // namespace

void build_codebook(const CodebookWindow& window, Codebook& codebook) { cut_atoms(window, 0, atom_count, codebook); }

void build_codebook(const CodebookWindow& window, Codebook& codebook, const WorkerPool& pool, int threads) {
  parallel_for(pool, atom_count, threads, [&](int64_t begin, int64_t end) {
    cut_atoms(window, static_cast<uint32_t>(begin), static_cast<uint32_t>(end), codebook);
  });
}

}  // namespace tolm
