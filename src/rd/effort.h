// SPDX-License-Identifier: BSD-3-Clause
// The effort scale of the rate-distortion encoder: how much search each of
// its costly steps spends, from level 1 (fastest) to 9 (smallest files);
// level 5 is the encoder's long-standing search and writes its bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tolm/tolm.h"

namespace tolm {

inline constexpr int lowest_effort = 1;
inline constexpr int default_effort = 5;
inline constexpr int highest_effort = 9;

// The most reconstructions the joint choice of a row's means keeps at a block.
inline constexpr size_t max_mean_states = 8;

struct RdEffort {
  // The seed's search: the fast one stores every block it would code raw.
  SearchMode seed_search = SearchMode::standard;
  int first_picks = 6;               // pursuits started from the best first atoms
  int later_depth = 6;               // terms a later pursuit goes to at most
  bool whole_codebook_first = true;  // else one pursuit, its first atom from the step-two atoms
  double search_bits = 0;            // blocks are searched only above this many bits' price of energy beyond the least
  size_t mean_states = 4;            // reconstructions kept at each block of a row's means
  bool runner_up = true;             // the runner-up mean shift may choose all its means too
  int coef_shift_lo = 0;             // the coefficient shifts tried
  int coef_shift_hi = 3;
  int32_t coef_shift_every = 8;  // the block rows a coefficient shift is scored on
  int passes = 3;                // choice passes, the first of which fixes the coefficient shift
  bool window_trials = true;     // else the codebook window at the most active origin, unscored
  int window_grid = 0;           // when above 1, origins on a grid of this many both ways, in both orientations
};

// The settings of an effort level, clamped to 1..9.
RdEffort rd_effort(int level);

}  // namespace tolm
