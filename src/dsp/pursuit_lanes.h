// SPDX-License-Identifier: BSD-3-Clause
// What the lanes kernels share: how the lanes' own choices combine into the
// choice of the plain kernels, and the chosen candidate's figures.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "dsp/pursuit_arithmetic.h"
#include "dsp/pursuit_kernels.h"

namespace tolm::lanes {

inline constexpr size_t block_floats = static_cast<size_t>(lane_block) * 16;

// Lane l sees the candidates l, l + n, l + 2n, ... in increasing order and
// keeps, by strict improvement, the first of its lowest energies (position -1
// when none is below the start). The plain kernels' choice over all
// candidates is the first of the lowest energies overall: the lowest of the
// lanes' choices, ties to the lower position.
inline int lowest_of_lanes(const double* energy, const double* position, int n) {
  int best = -1;
  double best_energy = 0;
  for (int l = 0; l < n; ++l) {
    if (position[l] < 0) continue;
    const int p = static_cast<int>(position[l]);
    if (best < 0 || energy[l] < best_energy || (energy[l] == best_energy && p < best)) {
      best = p;
      best_energy = energy[l];
    }
  }
  return best;
}

// Candidates whose gain G (the energy they would remove) is below the value
// returned cannot be chosen once a candidate leaving `best` of `energy` is
// known: with gain = fl64(E - best) at least 2^-30 |E|, G < gain (1 - 2^-20)
// leaves E - G above best by more than 2^-21 gain, which no rounding of
// fl64(E - G) undoes. Returns 0 (nothing ruled out) otherwise. The cut is
// a float only in the normal range: above it the largest float still lies
// under the gain, and below it the rounding to a float could go past the
// margin, so nothing is ruled out.
inline float gain_cut(double energy, double best) {
  const double gain = energy - best;
  if (!(gain >= 0x1p-30 * std::fabs(energy))) return 0.0f;
  const double cut = gain * (1 - 0x1p-19);
  if (cut > static_cast<double>(FLT_MAX)) return FLT_MAX;
  if (cut < static_cast<double>(FLT_MIN)) return 0.0f;
  return static_cast<float>(cut);
}

// An upper bound on the first pick's gain fl64(d fl64(d i)) for the whole
// number d and the float 1 / norm i, from float arithmetic:
// fl32(fl32(fl32(d)^2) i) is at least d^2 i (1 - u)^4, and the double gain at
// most d^2 i (1 + e)^2; the factor 1 + 2^-20 covers both and its own rounding.
inline constexpr float first_gain_raise = 1 + 0x1p-20f;

// The first pick's figures for the chosen candidate, as the plain kernels
// compute them: the dot product of whole numbers is exact in any order.
inline Selection first_pick_selection(const CandidateBank& bank, const int16_t* dev, int position, double energy) {
  if (position < 0) return {-1, energy, 0, 0};
  const size_t at = static_cast<size_t>(position);
  const int16_t* block = bank.pairs.data() + at / lane_block * block_floats + 2 * (at % lane_block);
  int32_t dot = 0;
  for (size_t r = 0; r < 16; ++r) dot += block[r / 2 * 2 * lane_block + r % 2] * dev[r];
  const float inverse_norm = bank.inverse_norms[at];
  const double d = dot;
  const double g = d * inverse_norm;
  return {position, energy - d * g, g, inverse_norm};
}

// A deflation pass's figures for the chosen candidate, from its deflated
// values and norm, as the plain kernels compute them.
inline Selection deflated_selection(const float* values, const float* norms, int position, const float* residual,
                                    double energy) {
  if (position < 0) return {-1, energy, 0, 0};
  float v[16];
  double r[16];
  candidate_values(CandidateLayout::lanes, values, position, v);
  arithmetic::widen16(residual, r);
  const arithmetic::Figures f = arithmetic::figures(v, norms[position], r, energy);
  return {position, f.energy, f.g, f.inverse_norm};
}

}  // namespace tolm::lanes
