// SPDX-License-Identifier: BSD-3-Clause
// The lanes kernels with WebAssembly SIMD: the eight candidates of a block
// in two vectors of four floats or integers, or four vectors of two
// doubles. Each lane goes through exactly the operations of the portable
// lanes kernels in their order: separate multiplies and adds, correctly
// rounded division, and the same conversions between float and double.
// Compiled only for WebAssembly with SIMD; elsewhere this file holds the
// answer that it is not built.
#include "dsp/pursuit_wasm.h"

#include <algorithm>

#include "dsp/pursuit_lanes.h"
#include "dsp/pursuit_lazy.h"
#include "dsp/pursuit_select.h"

#if defined(__wasm_simd128__)
#include <wasm_simd128.h>

namespace tolm {
namespace {

// The running choice of a block's eight lanes, two lanes per vector; the
// lanes see candidates first .. first + 7, then each lane_block further on.
struct Best8 {
  v128_t energy[4], position[4], at[4];
};

inline Best8 start_best(double energy) {
  Best8 best;
  for (int q = 0; q < 4; ++q) {
    best.energy[q] = wasm_f64x2_splat(energy);
    best.position[q] = wasm_f64x2_splat(-1.0);
    best.at[q] = wasm_f64x2_make(2.0 * q, 2.0 * q + 1);
  }
  return best;
}

inline void next_block(Best8& best) {
  const v128_t step = wasm_f64x2_splat(lane_block);
  for (int q = 0; q < 4; ++q) best.at[q] = wasm_f64x2_add(best.at[q], step);
}

// Strict improvement in each lane where `take` is set; then the next block.
inline void offer(Best8& best, const v128_t* f, const v128_t* take) {
  for (int q = 0; q < 4; ++q) {
    const v128_t better = wasm_v128_and(wasm_f64x2_lt(f[q], best.energy[q]), take[q]);
    best.energy[q] = wasm_v128_bitselect(f[q], best.energy[q], better);
    best.position[q] = wasm_v128_bitselect(best.at[q], best.position[q], better);
  }
  next_block(best);
}

inline int finish(const Best8& best) {
  double energy[lane_block], position[lane_block];
  for (int q = 0; q < 4; ++q) {
    wasm_v128_store(energy + 2 * q, best.energy[q]);
    wasm_v128_store(position + 2 * q, best.position[q]);
  }
  return lanes::lowest_of_lanes(energy, position, lane_block);
}

// The four pairs of doubles of a block's eight floats (or integers).
inline void widen(v128_t lo, v128_t hi, v128_t* out) {
  out[0] = wasm_f64x2_promote_low_f32x4(lo);
  out[1] = wasm_f64x2_promote_low_f32x4(wasm_i32x4_shuffle(lo, lo, 2, 3, 0, 1));
  out[2] = wasm_f64x2_promote_low_f32x4(hi);
  out[3] = wasm_f64x2_promote_low_f32x4(wasm_i32x4_shuffle(hi, hi, 2, 3, 0, 1));
}

// The four pairs of 64-bit masks of a block's eight 32-bit masks.
inline void widen_masks(v128_t lo, v128_t hi, v128_t* out) {
  out[0] = wasm_i64x2_extend_low_i32x4(lo);
  out[1] = wasm_i64x2_extend_high_i32x4(lo);
  out[2] = wasm_i64x2_extend_low_i32x4(hi);
  out[3] = wasm_i64x2_extend_high_i32x4(hi);
}

inline void widen_integers(v128_t lo, v128_t hi, v128_t* out) {
  out[0] = wasm_f64x2_convert_low_i32x4(lo);
  out[1] = wasm_f64x2_convert_low_i32x4(wasm_i32x4_shuffle(lo, lo, 2, 3, 0, 1));
  out[2] = wasm_f64x2_convert_low_i32x4(hi);
  out[3] = wasm_f64x2_convert_low_i32x4(wasm_i32x4_shuffle(hi, hi, 2, 3, 0, 1));
}

// Pairs (2k, 2k + 1) of 16-bit values in every 32-bit lane, for the dot
// product of 16-bit pairs.
inline void broadcast_pairs(const int16_t* v, v128_t* out) {
  for (int k = 0; k < 8; ++k) {
    const uint32_t pair = static_cast<uint16_t>(v[2 * k]) | static_cast<uint32_t>(static_cast<uint16_t>(v[2 * k + 1]))
                                                                << 16;
    out[k] = wasm_i32x4_splat(static_cast<int32_t>(pair));
  }
}

// The dot products of a block's eight candidates with the broadcast pairs,
// exact in int32: lanes 0..3 and 4..7.
inline void block_dots(const int16_t* pairs, const v128_t* d, v128_t& lo, v128_t& hi) {
  lo = wasm_i32x4_dot_i16x8(wasm_v128_load(pairs), d[0]);
  hi = wasm_i32x4_dot_i16x8(wasm_v128_load(pairs + 8), d[0]);
  for (int k = 1; k < 8; ++k) {
    lo = wasm_i32x4_add(lo, wasm_i32x4_dot_i16x8(wasm_v128_load(pairs + 16 * k), d[k]));
    hi = wasm_i32x4_add(hi, wasm_i32x4_dot_i16x8(wasm_v128_load(pairs + 16 * k + 8), d[k]));
  }
}

// Two pairs of doubles rounded to four floats.
inline v128_t narrow(v128_t a, v128_t b) {
  return wasm_i32x4_shuffle(wasm_f32x4_demote_f64x2_zero(a), wasm_f32x4_demote_f64x2_zero(b), 0, 1, 4, 5);
}

}  // namespace

bool wasm_pursuit_kernels_built() { return true; }

Selection first_pick_wasm(const CandidateBank& bank, const int16_t* dev, const float*, double energy) {
  // Value pairs (2k, 2k + 1) of the deviations in every 32-bit lane, for the
  // dot product of 16-bit pairs; every sum is exact in int32 (whole numbers
  // of magnitude below 2^15 times at most 255), as the plain double sum is.
  v128_t d[8];
  broadcast_pairs(dev, d);
  const v128_t e = wasm_f64x2_splat(energy), raise = wasm_f32x4_splat(lanes::first_gain_raise);
  const v128_t all = wasm_i64x2_splat(-1);
  const v128_t take[4] = {all, all, all, all};
  Best8 best = start_best(energy);
  // The lowest energy left so far, and the gains it rules out: a block of
  // which no candidate's bound reaches the cut is passed over.
  double lowest = energy;
  v128_t cut = wasm_f32x4_splat(0.0f);
  const int blocks = (bank.count + lane_block - 1) / lane_block;
  const int16_t* pairs = bank.pairs.data();
  const float* inverse_norms = bank.inverse_norms.data();
  for (int b = 0; b < blocks; ++b, pairs += lanes::block_floats, inverse_norms += lane_block) {
    v128_t dot_lo, dot_hi;
    block_dots(pairs, d, dot_lo, dot_hi);
    const v128_t inverse_lo = wasm_v128_load(inverse_norms), inverse_hi = wasm_v128_load(inverse_norms + 4);
    const v128_t rough_lo = wasm_f32x4_convert_i32x4(dot_lo), rough_hi = wasm_f32x4_convert_i32x4(dot_hi);
    const v128_t bound_lo = wasm_f32x4_mul(wasm_f32x4_mul(wasm_f32x4_mul(rough_lo, rough_lo), inverse_lo), raise);
    const v128_t bound_hi = wasm_f32x4_mul(wasm_f32x4_mul(wasm_f32x4_mul(rough_hi, rough_hi), inverse_hi), raise);
    if (!wasm_v128_any_true(wasm_v128_or(wasm_f32x4_ge(bound_lo, cut), wasm_f32x4_ge(bound_hi, cut)))) {
      next_block(best);
      continue;
    }
    v128_t dd[4], inverse[4], f[4];
    widen_integers(dot_lo, dot_hi, dd);
    widen(inverse_lo, inverse_hi, inverse);
    for (int q = 0; q < 4; ++q) {
      // The padding has 1 / norm 0, so f = energy: never an improvement.
      const v128_t g = wasm_f64x2_mul(dd[q], inverse[q]);
      f[q] = wasm_f64x2_sub(e, wasm_f64x2_mul(dd[q], g));
    }
    offer(best, f, take);
    const v128_t m = wasm_f64x2_min(wasm_f64x2_min(f[0], f[1]), wasm_f64x2_min(f[2], f[3]));
    const double block_lowest = std::min(wasm_f64x2_extract_lane(m, 0), wasm_f64x2_extract_lane(m, 1));
    if (block_lowest < lowest) {
      lowest = block_lowest;
      cut = wasm_f32x4_splat(lanes::gain_cut(energy, lowest));
    }
  }
  return lanes::first_pick_selection(bank, dev, finish(best), energy);
}

Selection deflate_and_select_wasm(const float* chosen, float chosen_inverse_norm, const float* atoms,
                                  const float* norms, int count, float* out_atoms, float* out_norms,
                                  const float* residual, double energy) {
  v128_t v[16], res[16];
  for (int r = 0; r < 16; ++r) {
    v[r] = wasm_f64x2_splat(chosen[r]);
    res[r] = wasm_f64x2_splat(residual[r]);
  }
  const v128_t inverse_chosen = wasm_f64x2_splat(chosen_inverse_norm);
  const v128_t e = wasm_f64x2_splat(energy), floor = wasm_f32x4_splat(min_candidate_norm);
  const v128_t one = wasm_f32x4_splat(1.0f);
  Best8 best = start_best(energy);
  const int blocks = (count + lane_block - 1) / lane_block;
  for (int b = 0; b < blocks; ++b) {
    const size_t at = static_cast<size_t>(b) * lanes::block_floats;
    const float* w = atoms + at;
    float* out = out_atoms + at;
    v128_t p[4], projection[4], dot[4];
    for (int q = 0; q < 4; ++q) p[q] = dot[q] = wasm_f64x2_splat(0.0);
    for (int r = 0; r < 16; ++r) {
      v128_t x[4];
      widen(wasm_v128_load(w + 8 * r), wasm_v128_load(w + 8 * r + 4), x);
      for (int q = 0; q < 4; ++q) p[q] = wasm_f64x2_add(p[q], wasm_f64x2_mul(x[q], v[r]));
    }
    for (int q = 0; q < 4; ++q) projection[q] = wasm_f64x2_mul(p[q], inverse_chosen);
    for (int r = 0; r < 16; ++r) {
      // Read before written: out may be the input.
      v128_t x[4], deflated[4];
      widen(wasm_v128_load(w + 8 * r), wasm_v128_load(w + 8 * r + 4), x);
      for (int q = 0; q < 4; ++q) deflated[q] = wasm_f64x2_sub(x[q], wasm_f64x2_mul(projection[q], v[r]));
      const v128_t lo = narrow(deflated[0], deflated[1]), hi = narrow(deflated[2], deflated[3]);
      wasm_v128_store(out + 8 * r, lo);
      wasm_v128_store(out + 8 * r + 4, hi);
      widen(lo, hi, x);
      for (int q = 0; q < 4; ++q) dot[q] = wasm_f64x2_add(dot[q], wasm_f64x2_mul(x[q], res[r]));
    }
    const size_t i = static_cast<size_t>(b) * lane_block;
    v128_t old_norm[4], pf[4];
    widen(wasm_v128_load(norms + i), wasm_v128_load(norms + i + 4), old_norm);
    widen(narrow(p[0], p[1]), narrow(p[2], p[3]), pf);
    v128_t norm_pair[4];
    for (int q = 0; q < 4; ++q) norm_pair[q] = wasm_f64x2_sub(old_norm[q], wasm_f64x2_mul(pf[q], projection[q]));
    const v128_t norm_lo = narrow(norm_pair[0], norm_pair[1]), norm_hi = narrow(norm_pair[2], norm_pair[3]);
    wasm_v128_store(out_norms + i, norm_lo);
    wasm_v128_store(out_norms + i + 4, norm_hi);
    // Candidates below the floor take no part (a norm that is not a number
    // is not below it).
    v128_t take[4], inverse[4], f[4];
    widen_masks(wasm_v128_not(wasm_f32x4_lt(norm_lo, floor)), wasm_v128_not(wasm_f32x4_lt(norm_hi, floor)), take);
    widen(wasm_f32x4_div(one, norm_lo), wasm_f32x4_div(one, norm_hi), inverse);
    for (int q = 0; q < 4; ++q) {
      const v128_t g = wasm_f64x2_mul(dot[q], inverse[q]);
      f[q] = wasm_f64x2_sub(e, wasm_f64x2_mul(dot[q], g));
    }
    offer(best, f, take);
  }
  return lanes::deflated_selection(out_atoms, out_norms, finish(best), residual, energy);
}

namespace {

// Every candidate of the bank evaluated, a block at a time.
Selection select_all_wasm(const CandidateBank& bank, const float* residual, double energy) {
  v128_t res[16];
  for (int r = 0; r < 16; ++r) res[r] = wasm_f64x2_splat(residual[r]);
  const v128_t e = wasm_f64x2_splat(energy), floor = wasm_f32x4_splat(min_candidate_norm);
  Best8 best = start_best(energy);
  const int blocks = (bank.count + lane_block - 1) / lane_block;
  for (int b = 0; b < blocks; ++b) {
    const float* w = bank.values + static_cast<size_t>(b) * lanes::block_floats;
    v128_t dot[4];
    for (int q = 0; q < 4; ++q) dot[q] = wasm_f64x2_splat(0.0);
    for (int r = 0; r < 16; ++r) {
      v128_t x[4];
      widen(wasm_v128_load(w + 8 * r), wasm_v128_load(w + 8 * r + 4), x);
      for (int q = 0; q < 4; ++q) dot[q] = wasm_f64x2_add(dot[q], wasm_f64x2_mul(x[q], res[r]));
    }
    const size_t i = static_cast<size_t>(b) * lane_block;
    // The padding is flat, below the floor (a norm that is not a number is
    // not below it).
    const v128_t norm_lo = wasm_v128_load(bank.norms + i), norm_hi = wasm_v128_load(bank.norms + i + 4);
    v128_t take[4], inverse[4], f[4];
    widen_masks(wasm_v128_not(wasm_f32x4_lt(norm_lo, floor)), wasm_v128_not(wasm_f32x4_lt(norm_hi, floor)), take);
    widen(wasm_v128_load(bank.inverse_norms.data() + i), wasm_v128_load(bank.inverse_norms.data() + i + 4), inverse);
    for (int q = 0; q < 4; ++q) {
      const v128_t g = wasm_f64x2_mul(dot[q], inverse[q]);
      f[q] = wasm_f64x2_sub(e, wasm_f64x2_mul(dot[q], g));
    }
    offer(best, f, take);
  }
  // Each lane has seen its candidates in order.
  return lanes::deflated_selection(bank.values, bank.norms, finish(best), residual, energy);
}

}  // namespace

// The bounds of choice::bound, in its order, for every candidate, then the
// exact evaluation of those the bounds leave (choice::settle).
Selection select_bank_wasm(const CandidateBank& bank, const float* residual, double energy) {
  choice::ScaledResidual scaled;
  if (bank.count > choice::pruned_limit || !choice::scale_residual(residual, scaled)) {
    return select_all_wasm(bank, residual, energy);
  }
  v128_t q[8];
  broadcast_pairs(scaled.q, q);
  const v128_t margin = wasm_f32x4_splat(choice::quantised_margin), raise = wasm_f32x4_splat(choice::bound_raise);
  alignas(16) float bounds[choice::pruned_limit + 2 * lane_block];
  v128_t top_bound[2] = {wasm_f32x4_splat(0.0f), wasm_f32x4_splat(0.0f)};
  v128_t top_at[2] = {wasm_f32x4_splat(-1.0f), wasm_f32x4_splat(-1.0f)};
  v128_t at[2] = {wasm_f32x4_make(0, 1, 2, 3), wasm_f32x4_make(4, 5, 6, 7)};
  const v128_t step = wasm_f32x4_splat(lane_block);
  const int blocks = (bank.count + lane_block - 1) / lane_block;
  const int16_t* pairs = bank.pairs.data();
  for (int b = 0; b < blocks; ++b, pairs += lanes::block_floats) {
    v128_t dot[2];
    block_dots(pairs, q, dot[0], dot[1]);
    const size_t i = static_cast<size_t>(b) * lane_block;
    for (int h = 0; h < 2; ++h) {
      const size_t n = i + 4 * static_cast<size_t>(h);
      const v128_t m = wasm_f32x4_add(wasm_f32x4_convert_i32x4(wasm_i32x4_abs(dot[h])),
                                      wasm_f32x4_mul(margin, wasm_v128_load(bank.root_norms.data() + n)));
      const v128_t u =
          wasm_f32x4_mul(wasm_f32x4_mul(wasm_f32x4_mul(m, m), wasm_v128_load(bank.inverse_norms.data() + n)), raise);
      wasm_v128_store(bounds + n, u);
      // The padding has bound 0, never the top.
      const v128_t higher = wasm_f32x4_gt(u, top_bound[h]);
      top_bound[h] = wasm_v128_bitselect(u, top_bound[h], higher);
      top_at[h] = wasm_v128_bitselect(at[h], top_at[h], higher);
      at[h] = wasm_f32x4_add(at[h], step);
    }
  }
  alignas(16) float lane_bounds[lane_block], lane_at[lane_block];
  for (int h = 0; h < 2; ++h) {
    wasm_v128_store(lane_bounds + 4 * h, top_bound[h]);
    wasm_v128_store(lane_at + 4 * h, top_at[h]);
  }
  int top = -1;
  float best = 0;
  for (int l = 0; l < lane_block; ++l) {
    if (lane_at[l] >= 0 && lane_bounds[l] > best) {
      best = lane_bounds[l];
      top = static_cast<int>(lane_at[l]);
    }
  }
  Selection s;
  if (choice::settle(bank, bounds, top, residual, energy, scaled.scale2, lazy_scan_wasm, s)) return s;
  return select_all_wasm(bank, residual, energy);
}

int top_gains_wasm(const CandidateBank& bank, const int16_t* dev, int count, int* positions) {
  // Every sum of the dot product of 16-bit pairs is exact in int32.
  v128_t d[8];
  broadcast_pairs(dev, d);
  const v128_t raise = wasm_f32x4_splat(ranking::gain_raise);
  ranking::TopGains top(count);
  float cut = 0;
  const int blocks = (bank.count + lane_block - 1) / lane_block;
  const int16_t* pairs = bank.pairs.data();
  const float* inverse_norms = bank.inverse_norms.data();
  for (int b = 0; b < blocks; ++b, pairs += lanes::block_floats, inverse_norms += lane_block) {
    v128_t dot_lo, dot_hi;
    block_dots(pairs, d, dot_lo, dot_hi);
    // The bound of ranking::gain_bound, in its order.
    const v128_t rough_lo = wasm_f32x4_convert_i32x4(dot_lo), rough_hi = wasm_f32x4_convert_i32x4(dot_hi);
    const v128_t bound_lo =
        wasm_f32x4_mul(wasm_f32x4_mul(wasm_f32x4_mul(rough_lo, rough_lo), wasm_v128_load(inverse_norms)), raise);
    const v128_t bound_hi =
        wasm_f32x4_mul(wasm_f32x4_mul(wasm_f32x4_mul(rough_hi, rough_hi), wasm_v128_load(inverse_norms + 4)), raise);
    const v128_t cuts = wasm_f32x4_splat(cut);
    uint32_t reaching =
        wasm_i32x4_bitmask(wasm_f32x4_ge(bound_lo, cuts)) | wasm_i32x4_bitmask(wasm_f32x4_ge(bound_hi, cuts)) << 4;
    if (!reaching) continue;
    alignas(16) int32_t dots[lane_block];
    alignas(16) float bounds[lane_block];
    wasm_v128_store(dots, dot_lo);
    wasm_v128_store(dots + 4, dot_hi);
    wasm_v128_store(bounds, bound_lo);
    wasm_v128_store(bounds + 4, bound_hi);
    for (; reaching; reaching &= reaching - 1) {
      const int l = __builtin_ctz(reaching);
      const int i = b * lane_block + l;
      if (i >= bank.count) break;
      if (bounds[l] < cut) continue;  // the cut only rises
      top.offer(i, dots[l], bank.norms[i]);
      cut = top.cut();
    }
  }
  return top.finish(positions);
}

// The estimates and bounds of lazy deflation, four candidates per vector of
// floats; the proof of the bound holds for any order of the float sums.
int lazy_bounds_wasm(const CandidateBank& bank, const LazyPassInputs& in, float* history, size_t stride,
                     float* estimate, float* bound) {
  v128_t v[16], x[16];
  for (int r = 0; r < 16; ++r) {
    v[r] = wasm_f32x4_splat(in.chosen[r]);
    x[r] = wasm_f32x4_splat(in.residual[r]);
  }
  const int k = in.pass;
  const float* previous = k == 1 ? bank.norms : estimate;
  const v128_t c = wasm_f32x4_splat(in.chosen_inverse_norm), floor = wasm_f32x4_splat(min_candidate_norm);
  const v128_t raise = wasm_f32x4_splat(1 + 0x1p-18f), part = wasm_f32x4_splat(0x1p-18f);
  const v128_t tiny = wasm_f32x4_splat(0x1p-130f), half = wasm_f32x4_splat(0.5f);
  const v128_t dot_margin = wasm_f32x4_splat(in.dot_margin), norm_margin = wasm_f32x4_splat(in.norm_margin);
  const v128_t along = wasm_f32x4_splat(in.along[static_cast<size_t>(k - 1)]);
  v128_t gram[lazy_passes], along_earlier[lazy_passes];
  for (size_t m = 0; m < static_cast<size_t>(lazy_passes); ++m) {
    gram[m] = wasm_f32x4_splat(in.gram[m]);
    along_earlier[m] = wasm_f32x4_splat(in.along[m]);
  }
  v128_t top_bound[2] = {wasm_f32x4_splat(0.0f), wasm_f32x4_splat(0.0f)};
  v128_t top_at[2] = {wasm_f32x4_splat(-1.0f), wasm_f32x4_splat(-1.0f)};
  v128_t at[2] = {wasm_f32x4_make(0, 1, 2, 3), wasm_f32x4_make(4, 5, 6, 7)};
  const v128_t step = wasm_f32x4_splat(lane_block);
  const int blocks = static_cast<int>(candidate_floats(CandidateLayout::lanes, bank.count) / lanes::block_floats);
  for (int b = 0; b < blocks; ++b) {
    const float* w = bank.values + static_cast<size_t>(b) * lanes::block_floats;
    for (int h = 0; h < 2; ++h) {
      const size_t i = static_cast<size_t>(b) * lane_block + 4 * static_cast<size_t>(h);
      // Four partial sums each, for four chains of additions instead of one.
      v128_t q4[4], a4[4];
      for (int t = 0; t < 4; ++t) {
        const v128_t value = wasm_v128_load(w + 8 * t + 4 * h);
        q4[t] = wasm_f32x4_mul(value, v[t]);
        a4[t] = wasm_f32x4_mul(value, x[t]);
      }
      for (int r = 4; r < 16; ++r) {
        const v128_t value = wasm_v128_load(w + 8 * r + 4 * h);
        q4[r % 4] = wasm_f32x4_add(q4[r % 4], wasm_f32x4_mul(value, v[r]));
        a4[r % 4] = wasm_f32x4_add(a4[r % 4], wasm_f32x4_mul(value, x[r]));
      }
      v128_t p = wasm_f32x4_add(wasm_f32x4_add(q4[0], q4[1]), wasm_f32x4_add(q4[2], q4[3]));
      v128_t d = wasm_f32x4_add(wasm_f32x4_add(a4[0], a4[1]), wasm_f32x4_add(a4[2], a4[3]));
      for (int m = 0; m + 1 < k; ++m) {
        const v128_t earlier = wasm_v128_load(history + static_cast<size_t>(m) * stride + i);
        p = wasm_f32x4_sub(p, wasm_f32x4_mul(earlier, gram[m]));
        d = wasm_f32x4_sub(d, wasm_f32x4_mul(earlier, along_earlier[m]));
      }
      const v128_t projection = wasm_f32x4_mul(p, c);
      wasm_v128_store(history + static_cast<size_t>(k - 1) * stride + i, projection);
      const v128_t n = wasm_f32x4_sub(wasm_v128_load(previous + i), wasm_f32x4_mul(p, projection));
      wasm_v128_store(estimate + i, n);
      d = wasm_f32x4_sub(d, wasm_f32x4_mul(projection, along));
      const v128_t numerator =
          wasm_f32x4_add(wasm_f32x4_abs(d), wasm_f32x4_mul(dot_margin, wasm_v128_load(bank.root_norms.data() + i)));
      const v128_t uncertainty =
          wasm_f32x4_add(wasm_f32x4_add(wasm_f32x4_mul(norm_margin, wasm_v128_load(bank.norms + i)),
                                        wasm_f32x4_mul(part, wasm_f32x4_abs(n))),
                         tiny);
      const v128_t low = wasm_f32x4_sub(n, uncertainty);
      // pmax: the larger, or the floor when `low` is not a number.
      const v128_t u_bound =
          wasm_f32x4_mul(wasm_f32x4_div(wasm_f32x4_mul(numerator, numerator), wasm_f32x4_pmax(floor, low)), raise);
      wasm_v128_store(bound + i, u_bound);
      const v128_t good =
          wasm_v128_and(wasm_v128_and(wasm_f32x4_ge(low, wasm_f32x4_mul(half, n)), wasm_f32x4_gt(n, floor)),
                        wasm_f32x4_gt(u_bound, top_bound[h]));
      top_bound[h] = wasm_v128_bitselect(u_bound, top_bound[h], good);
      top_at[h] = wasm_v128_bitselect(at[h], top_at[h], good);
      at[h] = wasm_f32x4_add(at[h], step);
    }
  }
  float bounds[lane_block], positions[lane_block];
  for (int h = 0; h < 2; ++h) {
    wasm_v128_store(bounds + 4 * h, top_bound[h]);
    wasm_v128_store(positions + 4 * h, top_at[h]);
  }
  int top = -1;
  float best = 0;
  for (int l = 0; l < lane_block; ++l) {
    const int position = static_cast<int>(positions[l]);
    if (position >= 0 && (top < 0 || bounds[l] > best || (bounds[l] == best && position < top))) {
      top = position;
      best = bounds[l];
    }
  }
  return top;
}

int lazy_scan_wasm(const float* bound, int from, int count, float cut) {
  const v128_t c = wasm_f32x4_splat(cut);
  for (; from + 4 <= count; from += 4) {
    const uint32_t above = wasm_i32x4_bitmask(wasm_f32x4_ge(wasm_v128_load(bound + from), c));
    if (above) return from + __builtin_ctz(above);
  }
  while (from < count && bound[from] < cut) ++from;
  return from;
}

}  // namespace tolm

#else

namespace tolm {

bool wasm_pursuit_kernels_built() { return false; }

Selection first_pick_wasm(const CandidateBank& bank, const int16_t* dev, const float* residual, double energy) {
  return first_pick_lanes(bank, dev, residual, energy);
}

Selection deflate_and_select_wasm(const float* chosen, float chosen_inverse_norm, const float* atoms,
                                  const float* norms, int count, float* out_atoms, float* out_norms,
                                  const float* residual, double energy) {
  return deflate_and_select_lanes(chosen, chosen_inverse_norm, atoms, norms, count, out_atoms, out_norms, residual,
                                  energy);
}

Selection select_bank_wasm(const CandidateBank& bank, const float* residual, double energy) {
  return select_bank_lanes(bank, residual, energy);
}

int top_gains_wasm(const CandidateBank& bank, const int16_t* dev, int count, int* positions) {
  return top_gains_lanes(bank, dev, count, positions);
}

int lazy_bounds_wasm(const CandidateBank& bank, const LazyPassInputs& in, float* history, size_t stride,
                     float* estimate, float* bound) {
  return lazy_bounds_lanes(bank, in, history, stride, estimate, bound);
}

int lazy_scan_wasm(const float* bound, int from, int count, float cut) {
  return lazy_scan_lanes(bound, from, count, cut);
}

}  // namespace tolm

#endif
