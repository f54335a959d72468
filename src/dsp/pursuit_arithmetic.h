// SPDX-License-Identifier: BSD-3-Clause
// The plain kernels' arithmetic for one candidate, shared by every kernel
// that must reproduce it exactly.
#pragma once

#include <algorithm>
#include <cstddef>

namespace tolm::arithmetic {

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

// One candidate w made orthogonal to the chosen atom v (widened), with the
// chosen atom's float 1 / norm; writes the deflated values to out (which may
// be w) and returns the deflated norm.
inline float deflate_one(const float* w, float norm, const double* v, float inverse_norm, float* out) {
  float deflated[16];
  const double p = dot16(w, v);
  const double projection = p * inverse_norm;
  for (int r = 0; r < 16; ++r) deflated[r] = static_cast<float>(w[r] - projection * v[r]);
  std::copy_n(deflated, 16, out);  // out may be w itself
  return static_cast<float>(norm - static_cast<double>(static_cast<float>(p)) * projection);
}

// What choosing a candidate of values v and squared norm `norm` would leave
// of a residual (widened) of the given energy: the energy, the coefficient
// g = dot / norm and 1 / norm as a float.
struct Figures {
  double energy;
  double g;
  float inverse_norm;
};

inline Figures figures(const float* v, float norm, const double* residual, double energy) {
  const double dot = dot16(v, residual);
  const float inverse_norm = 1.0f / norm;
  const double g = dot * inverse_norm;
  return {energy - dot * g, g, inverse_norm};
}

}  // namespace tolm::arithmetic
