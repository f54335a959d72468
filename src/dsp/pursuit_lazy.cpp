// SPDX-License-Identifier: BSD-3-Clause
// Lazy deflation: the bound, the exact evaluation and the pass.
//
// Why a candidate ruled out by its bound cannot be the plain kernel's
// choice. Notation: u = 2^-24 and e = 2^-53 are the unit roundoffs of float
// and double, fl32 and fl64 round to nearest, |x| is the Euclidean norm of a
// 16-vector, gamma_n = 1.0001 n u bounds n float roundings. For a candidate,
// w_0 is its atom: whole numbers, with S = |w_0| >= 1 (its norm is a whole
// number of at least the floor). The plain kernel's pass j = 1, 2, ...
// deflates by the chosen atom v_j (floats, V_j >= |v_j|) with its float
// 1 / norm c_j:
//   p_j = fl64(sum_r w_{j-1}[r] v_j[r])   (exact products, 15 roundings)
//   R_j = fl64(p_j c_j)
//   w_j[r] = fl32(fl64(w_{j-1}[r] - fl64(R_j v_j[r])))
//   n_j = fl32(fl64(n_{j-1} - fl64(fl32(p_j) R_j)))
// and pass k selects, for the residual x with energy E, among the
// candidates with n_k at least the floor, by dot_k = fl64(sum_r w_k[r] x[r]),
// i_k = fl32(1 / n_k), G = fl64(dot_k fl64(dot_k i_k)) and f = fl64(E - G);
// G <= dot_k^2 (1 + u)(1 + e)^2 / n_k.
//
// 1. Drift. With the plain kernel's own R_m, exactly
//      w_j = w_0 - sum_{m<=j} R_m v_m + D_j,
//    where D_j sums the passes' roundings E_m. For t = w_{j-1} - R_j v_j,
//    |E_j| <= (u + 2e)|t| + 2e |R_j| V_j + 2^-148 (two double roundings,
//    then a float one of relative u or, below the normal range, 2^-150 per
//    value). When kappa_j = c_j V_j^2 <= 2, |w - P c v| <= |w| for
//    P = <w, v> (its square is |w|^2 - c P^2 (2 - kappa)), and
//    |R_j - P_j c_j| <= 17.1 e |w_{j-1}| V_j c_j, so |t| <= |w_{j-1}|(1 + 35e),
//    |R_j| <= |w_{j-1}| V_j c_j (1 + 17.1e), and in units of S
//      |w_j| <= A_j S:  A_j = A_{j-1}(1 + u + 45e) + 2^-148,  A_0 = 1;
//      |D_j| <= T_j S:  T_j = T_{j-1} + A_{j-1}(u + 7e) + 2^-148, T_0 = 0.
//    A block with some kappa_j above 1.999 is not deflated lazily.
// 2. Estimates. The bound kernel computes in float, from w_0 alone,
//      q~ = <w_0, v_k>, a~ = <w_0, x>   (16 rounded products and sums:
//                                        within 16.001 u S V_k, 16.001 u S |x|)
//      p~ = q~ - sum_{m<k} R~_m G~_m,   R~_k = p~ c_k,
//      n~_k = n~_{k-1} - p~ R~_k        (n~_0 = n_0 = S^2),
//      d~ = a~ - sum_{m<=k} R~_m b~_m,
//    with G~_m, b~_m the floats of <v_m, v_k> and <v_m, x> (computed in
//    double: within (u + 17e) V_m V_k + 2^-149 and (u + 17e) V_m |x| + 2^-149).
//    Since exactly
//      <w_{k-1}, v_k> = <w_0, v_k> - sum_{m<k} R_m <v_m, v_k> + <D_{k-1}, v_k>,
//      <w_k, x>       = <w_0, x>   - sum_{m<=k} R_m <v_m, x> + <D_k, x>,
//    each estimate's error is bounded by its own rounding (gamma_n times
//    the magnitudes of its n terms), each input's error times the other
//    factor (|R~ G~ - R G| <= |R~ - R||G~| + |R||G~ - G|), the drift times
//    |v_k| or |x|, and the plain kernel's rounding of p_k and dot_k
//    (16e A_{k-1} S V_k, 16e A_k S |x|). Every term is proportional to S (or
//    S^2 for the norm), with factors that depend on the chosen atoms and the
//    residual only:
//      |p~_k - p_k| <= pi_k S,    |R~_k - R_k| <= rho_k S,  |R_k| <= B_k S,
//      |n~_k - n_k| <= nu_k S^2,  |d~ - dot_k| <= Delta_k S,
//    computed once per pass (lazy_inputs below, in double with generous
//    constants for the few roundings of the factors themselves).
// 3. Bound. A candidate with n_k below the floor takes no part. For the
//    others n_k >= L = max(floor, n~_k - nu_k S^2) and
//      G <= (|d~| + Delta_k S)^2 (1 + u)(1 + e)^2 / L =: U,
//    so f = fl64(E - G) >= fl64(E - U). The kernel computes U in float with
//    nu and Delta raised by 2^-18, a margin 2^-18 |n~| taken off L and U
//    raised by 2^-18: together more than its own roundings and (1 + u)(1 + e)^2.
//    Once a candidate has been evaluated exactly and leaves f*, any candidate
//    with fl64(E - U) > f* would leave more and is not evaluated; the others
//    are, and the lowest f among them, the lowest position on ties, is the
//    plain kernel's choice.
#include "dsp/pursuit_lazy.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/pursuit_arithmetic.h"
#include "dsp/pursuit_lanes.h"

namespace tolm {
namespace {

constexpr double u = 0x1p-24, e = 0x1p-53;
constexpr double margin = 0x1p-18;

double gamma(int n) { return 1.0001 * n * u; }

// An upper bound on |x|, from a double sum of squares.
double upper_size(const float* x) {
  double s = 0;
  for (int r = 0; r < 16; ++r) s += static_cast<double>(x[r]) * static_cast<double>(x[r]);
  return std::sqrt(s) * (1 + 0x1p-40);
}

double dot64(const float* a, const float* b) {
  double s = 0;
  for (int r = 0; r < 16; ++r) s += static_cast<double>(a[r]) * static_cast<double>(b[r]);
  return s;
}

// The least float at or above x.
float float_up(double x) {
  const float f = static_cast<float>(x);
  return static_cast<double>(f) >= x ? f : std::nextafter(f, INFINITY);
}

}  // namespace

bool prepare_lazy_pass(LazyBlock& b, const float* chosen, float chosen_inverse_norm, const float* residual,
                       LazyPassInputs& in) {
  const int k = ++b.passes;
  const size_t j = static_cast<size_t>(k - 1);
  std::copy_n(chosen, 16, b.chosen[j].begin());
  b.inverse_norm[j] = chosen_inverse_norm;
  if (b.exact) return false;
  const float* v = b.chosen[j].data();
  const double c = b.inverse_norm[j];
  const double vk = upper_size(v);
  if (!(vk * vk * c * (1 + 0x1p-40) <= 1.999) || !(c > 0)) return false;
  in.pass = k;
  in.chosen = v;
  in.chosen_inverse_norm = b.inverse_norm[j];
  in.residual = residual;
  b.size[j] = vk;

  // p~: its error pi (part 2), from the earlier passes' factors.
  double inputs = 0, magnitudes = 0;
  for (size_t m = 0; m < j; ++m) {
    const float g = static_cast<float>(dot64(b.chosen[m].data(), v));
    in.gram[m] = g;
    inputs += b.error[m] * std::fabs(g) + b.projection[m] * ((u + 17 * e) * b.size[m] * vk + 0x1p-149);
    magnitudes += (b.projection[m] + b.error[m]) * std::fabs(g);
  }
  const double a = b.state_size;
  const double pi = 16.001 * u * vk + inputs + b.drift * vk + gamma(k) * (vk * (1 + 16.001 * u) + magnitudes) +
                    16 * e * a * vk + 0x1p-138;
  b.error[j] = c * (pi + (u + e) * (a * vk + pi)) + 0x1p-149;
  b.projection[j] = a * vk * c * (1 + 17.1 * e);

  // n~: the plain and the estimated products fl32(p) R and p~ R~ are at
  // most x S^2; their difference and the roundings of both recurrences.
  const double p_size = a * vk * (1 + 16 * e) + pi;
  const double x = p_size * (1 + u) * (b.projection[j] + b.error[j]);
  b.norm_error = b.norm_error * (1 + u) + (u * a * vk * (1 + 16 * e) + pi) * b.projection[j] + p_size * b.error[j] +
                 3.1 * u * x + 2.1 * u * b.norm_size + 0x1p-150 * (b.projection[j] + 4);
  b.norm_size = (b.norm_size + x) * (1 + 2 * u) + 0x1p-149;

  // The state after this pass (part 1).
  b.drift += a * (u + 7 * e) + 0x1p-148;
  b.state_size = a * (1 + u + 45 * e) + 0x1p-148;

  // d~: its error Delta, with every chosen atom's product with the residual.
  const double rx = upper_size(residual);
  inputs = 0;
  magnitudes = 0;
  for (size_t m = 0; m <= j; ++m) {
    const float along = static_cast<float>(dot64(b.chosen[m].data(), residual));
    in.along[m] = along;
    inputs += b.error[m] * std::fabs(along) + b.projection[m] * ((u + 17 * e) * b.size[m] * rx + 0x1p-149);
    magnitudes += (b.projection[m] + b.error[m]) * std::fabs(along);
  }
  const double delta = 16.001 * u * rx + inputs + b.drift * rx + gamma(k + 1) * (rx * (1 + 16.001 * u) + magnitudes) +
                       16 * e * b.state_size * rx + 0x1p-138;
  in.dot_margin = float_up(delta * (1 + margin));
  in.norm_margin = float_up(b.norm_error * (1 + margin));
  return std::isfinite(in.dot_margin) && std::isfinite(in.norm_margin);
}

namespace {

// Brings candidate i's exact state to `passes` deflations, with the plain
// kernel's arithmetic.
void catch_up(const CandidateBank& bank, const LazyBlock& b, const LazyCandidates& c, int i, int passes) {
  const int from = c.steps[i];
  if (from >= passes) return;
  float w[16];
  float n;
  if (from == 0) {
    candidate_values(CandidateLayout::lanes, bank.values, i, w);
    n = bank.norms[i];
  } else {
    candidate_values(CandidateLayout::lanes, c.values, i, w);
    n = c.norms[i];
  }
  for (int j = from; j < passes; ++j) {
    double v[16];
    arithmetic::widen16(b.chosen[static_cast<size_t>(j)].data(), v);
    n = arithmetic::deflate_one(w, n, v, b.inverse_norm[static_cast<size_t>(j)], w);
  }
  store_candidate(CandidateLayout::lanes, c.values, i, w);
  c.norms[i] = n;
  c.steps[i] = static_cast<uint8_t>(passes);
}

}  // namespace

void start_lazy_block(LazyBlock& block, const LazyCandidates& candidates, int count) {
  block = LazyBlock{};
  std::memset(candidates.steps, 0, static_cast<size_t>(count));
}

Selection lazy_deflate_and_select(const PursuitKernels& kernels, const CandidateBank& bank, LazyBlock& block,
                                  const LazyCandidates& c, const float* chosen, float chosen_inverse_norm,
                                  const float* residual, double energy) {
  const bool was_exact = block.exact;
  LazyPassInputs in;
  const int k = block.passes + 1;
  if (!prepare_lazy_pass(block, chosen, chosen_inverse_norm, residual, in) && !was_exact) {
    // From here on every candidate is deflated by every pass: bring them
    // all to the passes before this one, with flat candidates as padding.
    block.exact = true;
    if (k > 1) {
      for (int i = 0; i < bank.count; ++i) catch_up(bank, block, c, i, k - 1);
      const float zero[16] = {};
      for (size_t i = static_cast<size_t>(bank.count); i < c.stride; ++i) {
        store_candidate(CandidateLayout::lanes, c.values, static_cast<int>(i), zero);
        c.norms[i] = 0;
      }
    }
  }
  if (block.exact) {
    return kernels.deflate_and_select(chosen, chosen_inverse_norm, k == 1 ? bank.values : c.values,
                                      k == 1 ? bank.norms : c.norms, bank.count, c.values, c.norms, residual, energy);
  }

  const int top = kernels.lazy_bounds(bank, in, c.history, c.stride, c.estimate, c.bound);
  double x[16];
  arithmetic::widen16(residual, x);
  Selection best{-1, energy, 0, 0};
  auto evaluate = [&](int i) {
    catch_up(bank, block, c, i, k);
    const float n = c.norms[i];
    if (n < min_candidate_norm) return;
    float w[16];
    candidate_values(CandidateLayout::lanes, c.values, i, w);
    const arithmetic::Figures f = arithmetic::figures(w, n, x, energy);
    if (f.energy < best.energy || (f.energy == best.energy && best.index >= 0 && i < best.index)) {
      best = {i, f.energy, f.g, f.inverse_norm};
    }
  };
  // The bounds below `cut` need no closer look (lanes::gain_cut).
  float cut = 0;
  auto update_cut = [&] { cut = best.index >= 0 ? lanes::gain_cut(energy, best.energy) : 0.0f; };
  if (top >= 0) evaluate(top);
  update_cut();
  const float* bound = c.bound;
  for (int i = 0; i < bank.count; ++i) {
    i = kernels.lazy_scan(bound, i, bank.count, cut);
    if (i >= bank.count) break;
    if (i == top || energy - static_cast<double>(bound[i]) > best.energy) continue;
    evaluate(i);
    update_cut();
  }
  return best;
}

int lazy_scan_lanes(const float* bound, int from, int count, float cut) {
  while (from < count && bound[from] < cut) ++from;
  return from;
}

int lazy_bounds_lanes(const CandidateBank& bank, const LazyPassInputs& in, float* history, size_t stride,
                      float* estimate, float* bound) {
  constexpr int L = lane_block;
  const int k = in.pass;
  const float* previous = k == 1 ? bank.norms : estimate;
  const float floor = min_candidate_norm, raise = 1 + 0x1p-18f, part = 0x1p-18f, tiny = 0x1p-130f;
  const float c = in.chosen_inverse_norm;
  float v[16], x[16];
  std::copy_n(in.chosen, 16, v);
  std::copy_n(in.residual, 16, x);
  int top = -1;
  float top_bound = 0;
  const int blocks = static_cast<int>(candidate_floats(CandidateLayout::lanes, bank.count) / lanes::block_floats);
  // Every step works on the eight lanes of a block in local arrays, which
  // the compiler can keep in vectors; the outputs are stored at the end.
  for (int b = 0; b < blocks; ++b) {
    const float* w = bank.values + static_cast<size_t>(b) * lanes::block_floats;
    const size_t i = static_cast<size_t>(b) * L;
    float p[L] = {}, d[L] = {};
    for (int r = 0; r < 16; ++r) {
      for (int l = 0; l < L; ++l) {
        p[l] += w[r * L + l] * v[r];
        d[l] += w[r * L + l] * x[r];
      }
    }
    for (int m = 0; m + 1 < k; ++m) {
      const float* earlier = history + static_cast<size_t>(m) * stride + i;
      const float g = in.gram[static_cast<size_t>(m)], along = in.along[static_cast<size_t>(m)];
      for (int l = 0; l < L; ++l) {
        p[l] -= earlier[l] * g;
        d[l] -= earlier[l] * along;
      }
    }
    float projection[L], n[L], u_bound[L], low[L];
    const float along = in.along[static_cast<size_t>(k - 1)];
    for (int l = 0; l < L; ++l) {
      projection[l] = p[l] * c;
      n[l] = previous[i + l] - p[l] * projection[l];
      const float numerator = std::fabs(d[l] - projection[l] * along) + in.dot_margin * bank.root_norms[i + l];
      low[l] = n[l] - (in.norm_margin * bank.norms[i + l] + part * std::fabs(n[l]) + tiny);
      u_bound[l] = numerator * numerator / std::max(floor, low[l]) * raise;
    }
    std::copy_n(projection, L, history + static_cast<size_t>(k - 1) * stride + i);
    std::copy_n(n, L, estimate + i);
    std::copy_n(u_bound, L, bound + i);
    for (int l = 0; l < L; ++l) {
      if (low[l] >= 0.5f * n[l] && n[l] > floor && u_bound[l] > top_bound) {
        top = static_cast<int>(i) + l;
        top_bound = u_bound[l];
      }
    }
  }
  return top;
}

}  // namespace tolm
