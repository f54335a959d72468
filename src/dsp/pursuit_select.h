// SPDX-License-Identifier: BSD-3-Clause
// What the choices over banks share between their plain and lanes kernels:
// the running list of the largest gains, with the plain kernel's arithmetic,
// and the bound by which the lanes kernels pass candidates over.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "dsp/pursuit_arithmetic.h"
#include "dsp/pursuit_kernels.h"
#include "dsp/pursuit_lanes.h"

namespace tolm::ranking {

// The list of top_gains, offered the candidates in increasing position.
struct TopGains {
  int count = 1;
  int size = 0;
  double score[max_top_gains] = {};
  int position[max_top_gains] = {};

  explicit TopGains(int wanted) : count(wanted < 1 ? 1 : wanted > max_top_gains ? max_top_gains : wanted) {}

  bool full() const { return size == count; }

  // `dot` is the candidate's exact (whole-number) dot product with the
  // deviations, `norm` its norm of at least min_candidate_norm.
  void offer(int i, double dot, float norm) {
    const double d2 = dot * dot;
    // A multiplication rules most candidates out before the division.
    if (full() && !(d2 > score[size - 1] * norm)) return;
    const double s = d2 / norm;
    if (full() && !(s > score[size - 1])) return;
    int at = full() ? size - 1 : size++;
    while (at > 0 && s > score[at - 1]) {
      score[at] = score[at - 1];
      position[at] = position[at - 1];
      --at;
    }
    score[at] = s;
    position[at] = i;
  }

  int finish(int* out) const {
    for (int k = 0; k < size; ++k) out[k] = position[k];
    return size;
  }

  // Candidates whose gain bound (below) lies under this cannot enter.
  //
  // Why: once the list is full with last score s, a double, a candidate
  // enters only if fl64(d2 / n) > s. Rounding to nearest is monotone and s
  // is a double, so d2 / n <= s (exactly) gives fl64(d2 / n) <= s. The
  // bound b = fl32(fl32(fl32(r r) i) gain_raise), with r = fl32(dot) and
  // i = fl32(1 / n), is at least d2 / n: each of its five roundings (r, r r,
  // i, the product with i, the product with gain_raise) loses at most a
  // factor 1 - u (u = 2^-24; every value is 0 or in the normal range, since
  // dot is a whole number below 2^31 and n a whole number of at most
  // 16 x 255^2), and (1 - u)^5 (1 + 2^-20) > 1. With c the greatest float
  // at most s, b < c gives d2 / n <= b < c <= s: the candidate would not
  // enter. While the list is not full the cut is 0 and no bound lies under it.
  float cut() const {
    if (!full()) return 0.0f;
    const double s = score[size - 1];
    const float c = static_cast<float>(s);
    return static_cast<double>(c) <= s ? c : std::nextafter(c, -INFINITY);
  }
};

inline constexpr float gain_raise = 1 + 0x1p-20f;

inline float gain_bound(float rough_dot, float inverse_norm) {
  return rough_dot * rough_dot * inverse_norm * gain_raise;
}

}  // namespace tolm::ranking

namespace tolm::choice {

// The lanes kernels of select first bound every candidate's gain from the
// residual rounded to 16-bit whole numbers, then evaluate exactly, with the
// plain arithmetic, only the candidates whose bound does not rule them out.
//
// Why the bound holds. Notation: u = 2^-24, e = 2^-53; x the residual
// (floats), w a candidate (whole numbers of magnitude at most 255, as the
// lanes banks hold them), n = |w|^2 its norm (a whole number of at least 1)
// and S = |w|, R >= S its root_norms entry. The plain kernel computes
//   dot = fl64(sum_r w_r x_r)  (exact products, 15 roundings), so
//         |dot - D| <= 15.01 e sum_r |w_r x_r| <= 15.01 e S |x|, D = <w, x>;
//   i = fl32(1 / n) <= (1 + u) / n,  G = fl64(dot fl64(dot i)) <= dot^2 i (1 + e)^2,
// and leaves fl64(E - G). The bound pass takes t = 2^s with max |x_r| t
// below 2^14 and q_r = x_r t rounded to the nearest whole number
// (|q_r - x_r t| <= 1/2; x_r t is exact in double). Q = sum_r w_r q_r is
// exact in int32 (|Q| <= 16 x 255 x 2^14), and with sum_r |w_r| <= 4 S,
//   |Q / t - D| <= (1 / 2t) sum_r |w_r| <= 2 S / t,
// so |dot| <= (|Q| + K S) / t with K = 2 + 15.01 e t |x| (t |x| <= 4 x 2^14,
// so K < quantised_margin). Hence
//   G <= (|Q| + K S)^2 (1 + u)(1 + e)^2 / (n t^2).
// The kernels compute in float B = fl32(fl32(fl32(M M) i) bound_raise) with
// M = fl32(fl32(|Q|) + fl32(quantised_margin R)). M >= 2 and every value is
// in the normal range, so each rounding loses at most a factor 1 - u:
// M >= (|Q| + K S)(1 - u)^2 (the roundings of |Q| and of the margin's
// product, then of the sum), and the roundings of M M, of i = fl32(1 / n)
// itself, of the product with i and of the product with bound_raise give
// B >= (|Q| + K S)^2 (1 - u)^8 bound_raise / n. Since
// (1 - u)^8 bound_raise > (1 + u)(1 + e)^2, B / t^2 >= G. A candidate with
// B < c, c at most lanes::gain_cut(E, f) t^2 for an energy f that a
// candidate leaves, removes less than that cut and leaves more than f
// (lanes::gain_cut): it is not the plain kernel's choice, nor tied with it.
inline constexpr float quantised_margin = 2 + 0x1p-20f;
inline constexpr float bound_raise = 1 + 0x1p-18f;

// The largest bank the bound pass takes (its bounds live on the stack).
inline constexpr int pruned_limit = 2048;

struct ScaledResidual {
  int16_t q[16];
  double scale2 = 1;  // t^2
};

// False when the residual has no finite positive scale: then every
// candidate is evaluated.
inline bool scale_residual(const float* x, ScaledResidual& out) {
  double largest = 0;
  for (int r = 0; r < 16; ++r) {
    if (!std::isfinite(x[r])) return false;
    largest = std::max(largest, std::fabs(static_cast<double>(x[r])));
  }
  if (!(largest > 0)) return false;
  int exponent = 0;
  std::frexp(largest, &exponent);  // largest < 2^exponent
  const double t = std::ldexp(1.0, 14 - exponent);
  for (int r = 0; r < 16; ++r) out.q[r] = static_cast<int16_t>(std::nearbyint(static_cast<double>(x[r]) * t));
  out.scale2 = t * t;
  return true;
}

inline float bound(int32_t q_dot, float root_norm, float inverse_norm) {
  const float m = static_cast<float>(q_dot < 0 ? -static_cast<int64_t>(q_dot) : q_dot) + quantised_margin * root_norm;
  return m * m * inverse_norm * bound_raise;
}

// A cut in the units of the bounds: at most cut t^2.
inline float scaled_cut(float cut, double scale2) {
  const double c = static_cast<double>(cut) * scale2;
  if (!(c < static_cast<double>(FLT_MAX))) return FLT_MAX;
  const float f = static_cast<float>(c);
  return static_cast<double>(f) <= c ? f : std::nextafter(f, 0.0f);
}

// The exact evaluation: the candidate at `top` (the largest bound) first,
// then, in increasing position, every candidate whose bound reaches the cut
// that the best so far sets, found by `scan` (as lazy_scan). Returns false,
// leaving `out` undefined, when no cut arises (the best lowers the energy
// by too little to rule anything out): the caller then evaluates all.
template <class Scan>
bool settle(const CandidateBank& bank, const float* bounds, int top, const float* residual, double energy,
            double scale2, Scan scan, Selection& out) {
  double x[16];
  arithmetic::widen16(residual, x);
  Selection best{-1, energy, 0, 0};
  auto evaluate = [&](int i) {
    float w[16];
    candidate_values(CandidateLayout::lanes, bank.values, i, w);
    const arithmetic::Figures f = arithmetic::figures(w, bank.norms[i], x, energy);
    if (f.energy < best.energy || (f.energy == best.energy && best.index >= 0 && i < best.index)) {
      best = {i, f.energy, f.g, f.inverse_norm};
    }
  };
  if (top < 0) return false;
  evaluate(top);
  if (best.index < 0) return false;
  float cut = scaled_cut(lanes::gain_cut(energy, best.energy), scale2);
  if (!(cut > 0)) return false;
  for (int i = 0; i < bank.count; ++i) {
    i = scan(bounds, i, bank.count, cut);
    if (i >= bank.count) break;
    if (i == top) continue;
    evaluate(i);
    cut = scaled_cut(lanes::gain_cut(energy, best.energy), scale2);
  }
  out = best;
  return true;
}

}  // namespace tolm::choice
