// SPDX-License-Identifier: BSD-3-Clause
// The lanes kernels in portable code. Every lane of a block is one
// candidate and goes through exactly the operations of the plain kernels,
// in their order; the lanes only let the compiler and the processor work on
// several candidates at once.
#include "dsp/pursuit_lanes.h"

#include <algorithm>

namespace tolm {

using lanes::block_floats;
constexpr int L = lane_block;

Selection first_pick_lanes(const CandidateBank& bank, const int16_t* dev, const float*, double energy) {
  int32_t d[16];
  for (int r = 0; r < 16; ++r) d[r] = dev[r];
  double best[L], position[L];
  std::fill_n(best, L, energy);
  std::fill_n(position, L, -1.0);
  // The lowest energy left so far, and the gains it rules out: a block of
  // which no candidate's bound reaches the cut is passed over.
  double lowest = energy;
  float cut = 0;
  const int blocks = (bank.count + L - 1) / L;
  for (int b = 0; b < blocks; ++b) {
    const int16_t* pairs = bank.pairs.data() + static_cast<size_t>(b) * block_floats;
    const float* inverse_norms = bank.inverse_norms.data() + static_cast<size_t>(b) * L;
    // Whole numbers of magnitude below 2^15 times at most 255, sixteen of
    // them: the int32 sum is exact, as is the plain kernel's double sum.
    int32_t dot[L] = {};
    for (int k = 0; k < 8; ++k) {
      for (int l = 0; l < L; ++l) dot[l] += pairs[16 * k + 2 * l] * d[2 * k] + pairs[16 * k + 2 * l + 1] * d[2 * k + 1];
    }
    bool reaches = false;
    for (int l = 0; l < L; ++l) {
      const float rough = static_cast<float>(dot[l]);
      reaches |= rough * rough * inverse_norms[l] * lanes::first_gain_raise >= cut;
    }
    if (!reaches) continue;
    for (int l = 0; l < L; ++l) {
      const double dd = dot[l];
      const double g = dd * inverse_norms[l];
      const double f = energy - dd * g;
      // The padding has 1 / norm 0, so f = energy: never an improvement.
      if (f < best[l]) {
        best[l] = f;
        position[l] = b * L + l;
      }
      if (f < lowest) {
        lowest = f;
        cut = lanes::gain_cut(energy, lowest);
      }
    }
  }
  return lanes::first_pick_selection(bank, dev, lanes::lowest_of_lanes(best, position, L), energy);
}

Selection deflate_and_select_lanes(const float* chosen, float chosen_inverse_norm, const float* atoms,
                                   const float* norms, int count, float* out_atoms, float* out_norms,
                                   const float* residual, double energy) {
  double v[16], res[16];
  for (int r = 0; r < 16; ++r) {
    v[r] = chosen[r];
    res[r] = residual[r];
  }
  double best[L], position[L];
  std::fill_n(best, L, energy);
  std::fill_n(position, L, -1.0);
  const int blocks = (count + L - 1) / L;
  for (int b = 0; b < blocks; ++b) {
    const size_t at = static_cast<size_t>(b) * block_floats;
    const float* w = atoms + at;
    double p[L] = {}, dot[L] = {};
    for (int r = 0; r < 16; ++r) {
      for (int l = 0; l < L; ++l) p[l] += static_cast<double>(w[r * L + l]) * v[r];
    }
    double projection[L];
    for (int l = 0; l < L; ++l) projection[l] = p[l] * chosen_inverse_norm;
    float deflated[block_floats];
    for (int r = 0; r < 16; ++r) {
      for (int l = 0; l < L; ++l) {
        const float x = static_cast<float>(w[r * L + l] - projection[l] * v[r]);
        deflated[r * L + l] = x;
        dot[l] += static_cast<double>(x) * res[r];
      }
    }
    std::copy_n(deflated, block_floats, out_atoms + at);  // out may be the input
    for (int l = 0; l < L; ++l) {
      const size_t i = static_cast<size_t>(b) * L + static_cast<size_t>(l);
      const float norm = static_cast<float>(norms[i] - static_cast<double>(static_cast<float>(p[l])) * projection[l]);
      out_norms[i] = norm;
      if (norm < min_candidate_norm) continue;
      const float inverse_norm = 1.0f / norm;
      const double g = dot[l] * inverse_norm;
      const double f = energy - dot[l] * g;
      if (f < best[l]) {
        best[l] = f;
        position[l] = static_cast<double>(i);
      }
    }
  }
  return lanes::deflated_selection(out_atoms, out_norms, lanes::lowest_of_lanes(best, position, L), residual, energy);
}

}  // namespace tolm
