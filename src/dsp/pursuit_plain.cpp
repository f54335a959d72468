#include <algorithm>

#include "dsp/pursuit_kernels.h"

namespace tolm {
namespace {

// The 16-element sums are accumulated in double in index order; a double
// product of two floats is exact.
inline double dot16(const float* a, const double* b) {
  double s = 0;
  for (int r = 0; r < 16; ++r) s += static_cast<double>(a[r]) * b[r];
  return s;
}

// The second operand widened to double once (exactly), so that the loops
// neither convert it again nor reload it from memory that the candidates'
// stores might alias.
inline void widen16(const float* from, double* to) {
  for (int r = 0; r < 16; ++r) to[r] = from[r];
}

// The running choice: strict improvement, ties to the lower position.
struct Best {
  Selection s;
  inline void offer(int i, const float* v, float norm, const double* residual, double start) {
    const double dot = dot16(v, residual);
    const float inverse_norm = 1.0f / norm;
    const double g = dot * inverse_norm;
    const double f = start - dot * g;
    if (f < s.energy) s = {i, f, g, inverse_norm};
  }
};

inline float deflate_one(const float* w, float norm, const double* v, float inverse_norm, float* out) {
  float deflated[16];
  const double p = dot16(w, v);
  const double projection = p * inverse_norm;
  for (int r = 0; r < 16; ++r) deflated[r] = static_cast<float>(w[r] - projection * v[r]);
  std::copy_n(deflated, 16, out);  // out may be w itself
  return static_cast<float>(norm - static_cast<double>(static_cast<float>(p)) * projection);
}

}  // namespace

Selection select_atom_plain(const float* atoms, const float* norms, int count, const float* residual, double energy) {
  double r[16];
  widen16(residual, r);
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
    out_norms[i] = norm;
    if (norm < min_candidate_norm) continue;
    best.offer(i, out_atoms + at, norm, r, energy);
  }
  return best.s;
}

Selection first_pick_plain(const CandidateBank& bank, const int16_t*, const float* residual, double energy) {
  return select_atom_plain(bank.values, bank.norms, bank.count, residual, energy);
}

}  // namespace tolm
