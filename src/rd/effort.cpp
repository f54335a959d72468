// SPDX-License-Identifier: BSD-3-Clause
#include "rd/effort.h"

#include <algorithm>

namespace tolm {

// The levels were chosen by the rate each step costs or saves for its time
// on the corpus photos and a mosaic of them (docs/rd-encoder.md has the
// table): below the default, the costliest step for its rate goes first
// (the seed's search, then the pursuits from further first atoms, the
// coefficient shift trials and the passes); above it, more first atoms,
// more passes and kept means, then the window origin on a grid.
RdEffort rd_effort(int level) {
  level = std::clamp(level, lowest_effort, highest_effort);
  RdEffort e;
  switch (level) {
    case 1:
      e.seed_search = SearchMode::fast;
      e.first_picks = 1;
      e.mean_states = 1;
      e.runner_up = false;
      e.coef_shift_lo = e.coef_shift_hi = 2;
      e.passes = 1;
      e.window_trials = false;
      break;
    case 2:
      e.first_picks = 1;
      e.mean_states = 2;
      e.runner_up = false;
      e.coef_shift_every = 16;
      e.passes = 2;
      break;
    case 3:
      e.first_picks = 2;
      e.later_depth = 2;
      e.mean_states = 2;
      break;
    case 4:
      e.first_picks = 4;
      e.later_depth = 4;
      e.mean_states = 2;
      break;
    case 5: break;
    case 6:
      e.first_picks = 8;
      e.later_depth = 8;
      break;
    case 7:
      e.first_picks = 8;
      e.later_depth = 8;
      e.passes = 4;
      e.window_grid = 3;
      break;
    case 8:
      e.first_picks = 8;
      e.later_depth = 8;
      e.mean_states = 8;
      e.coef_shift_every = 4;
      e.passes = 4;
      e.window_grid = 3;
      break;
    default:
      // A grid of 4 x 4 origins measured better than one of 5 x 5 (whose
      // points are not a superset of it) at less time.
      e.first_picks = 8;
      e.later_depth = 8;
      e.mean_states = 8;
      e.coef_shift_every = 4;
      e.passes = 4;
      e.window_grid = 4;
      break;
  }
  return e;
}

}  // namespace tolm
