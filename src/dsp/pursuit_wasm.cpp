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
  for (int k = 0; k < 8; ++k) {
    const uint32_t pair =
        static_cast<uint16_t>(dev[2 * k]) | static_cast<uint32_t>(static_cast<uint16_t>(dev[2 * k + 1])) << 16;
    d[k] = wasm_i32x4_splat(static_cast<int32_t>(pair));
  }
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
    v128_t dot_lo = wasm_i32x4_dot_i16x8(wasm_v128_load(pairs), d[0]);
    v128_t dot_hi = wasm_i32x4_dot_i16x8(wasm_v128_load(pairs + 8), d[0]);
    for (int k = 1; k < 8; ++k) {
      dot_lo = wasm_i32x4_add(dot_lo, wasm_i32x4_dot_i16x8(wasm_v128_load(pairs + 16 * k), d[k]));
      dot_hi = wasm_i32x4_add(dot_hi, wasm_i32x4_dot_i16x8(wasm_v128_load(pairs + 16 * k + 8), d[k]));
    }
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

}  // namespace tolm

#endif
