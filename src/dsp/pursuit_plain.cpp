// SPDX-License-Identifier: BSD-3-Clause
#include <algorithm>

#include "dsp/pursuit_arithmetic.h"
#include "dsp/pursuit_kernels.h"

namespace tolm {
namespace {

using arithmetic::deflate_one;
using arithmetic::dot16;
using arithmetic::widen16;

// The running choice: strict improvement, ties to the lower position.
struct Best {
  Selection s;
  inline void offer(int i, const float* v, float norm, const double* residual, double start) {
    const arithmetic::Figures f = arithmetic::figures(v, norm, residual, start);
    // Being strict, the comparison also refuses a NaN energy, and the choice so far stands.
    if (f.energy < s.energy) s = {i, f.energy, f.g, f.inverse_norm};
  }
};

}  // namespace

Selection select_atom_plain(const float* atoms, const float* norms, int count, const float* residual, double energy) {
  double r[16];
  widen16(residual, r);
  // The start is the untouched residual energy at position -1, so a candidate must lower the
  // energy to be taken; when none does, -1 comes back with the energy unchanged.
  Best best{{-1, energy, 0, 0}};
  for (int i = 0; i < count; ++i) {
    if (norms[i] < min_candidate_norm) continue;
    best.offer(i, atoms + static_cast<size_t>(i) * 16, norms[i], r, energy);
  }
  return best.s;
}

void deflate_candidates_plain(const float* chosen, float chosen_inverse_norm, const float* atoms, const float* norms,
                              int count, float* out_atoms, float* out_norms) {
  double v[16];
  widen16(chosen, v);
  for (int i = 0; i < count; ++i) {
    const size_t at = static_cast<size_t>(i) * 16;
    out_norms[i] = deflate_one(atoms + at, norms[i], v, chosen_inverse_norm, out_atoms + at);
  }
}

// Gives what deflate_candidates_plain and then select_atom_plain over its outputs would give, in
// one loop: each candidate is judged on its deflated values and new norm, not on those passed in.
Selection deflate_and_select_plain(const float* chosen, float chosen_inverse_norm, const float* atoms,
                                   const float* norms, int count, float* out_atoms, float* out_norms,
                                   const float* residual, double energy) {
  double v[16], r[16];
  widen16(chosen, v);
  widen16(residual, r);
  Best best{{-1, energy, 0, 0}};
  for (int i = 0; i < count; ++i) {
    const size_t at = static_cast<size_t>(i) * 16;
    const float norm = deflate_one(atoms + at, norms[i], v, chosen_inverse_norm, out_atoms + at);
    // Written before the floor test, so the outputs are complete even where deflation has left a
    // candidate too flat to choose.
    out_norms[i] = norm;
    if (norm < min_candidate_norm) continue;
    best.offer(i, out_atoms + at, norm, r, energy);
  }
  return best.s;
}

// The 16-bit argument goes unused: candidates are evaluated from their float values, which must
// lie sixteen in a row per candidate.
Selection first_pick_plain(const CandidateBank& bank, const int16_t*, const float* residual, double energy) {
  return select_atom_plain(bank.values, bank.norms, bank.count, residual, energy);
}

}  // namespace tolm
