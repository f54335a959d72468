// SPDX-License-Identifier: BSD-3-Clause
// The choices over banks with AVX2: four candidates per vector of doubles,
// eight per vector of 32-bit integers or floats. Each lane goes through
// exactly the operations of the plain kernels in their order (separate
// multiplies and adds, correctly rounded conversions); only these functions
// are compiled for AVX2, by their target attribute, and they are called
// only where the processor has it.
#include <algorithm>

#include "dsp/pursuit_lanes.h"
#include "dsp/pursuit_lazy.h"
#include "dsp/pursuit_select.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

#define TOLM_AVX2 __attribute__((target("avx2")))

namespace tolm {

namespace {

// Every candidate evaluated, two blocks at a time, so that four chains of
// sums are under way together.
TOLM_AVX2 Selection select_all_avx2(const CandidateBank& bank, const float* residual, double energy) {
  __m256d res[16];
  for (int r = 0; r < 16; ++r) res[r] = _mm256_set1_pd(residual[r]);
  const __m256d e = _mm256_set1_pd(energy);
  const __m256d floor = _mm256_set1_pd(min_candidate_norm);
  constexpr int Q = 4;  // vectors of four candidates in two blocks
  // Lanes l of quarter q see the candidates 4 q + l, 4 q + l + 16, ...
  __m256d best[Q], position[Q], at[Q];
  const __m256d step = _mm256_set1_pd(2 * lane_block);
  for (int q = 0; q < Q; ++q) {
    best[q] = e;
    position[q] = _mm256_set1_pd(-1.0);
    at[q] = _mm256_add_pd(_mm256_set1_pd(4.0 * q), _mm256_setr_pd(0, 1, 2, 3));
  }
  const int pairs = (bank.count + 2 * lane_block - 1) / (2 * lane_block);
  for (int b = 0; b < pairs; ++b) {
    // Quarter q holds candidates 4 q .. 4 q + 3 of the two blocks: its values
    // lie at w + 8 r + 4 q for q = 0, 1 and w + 128 + 8 r + 4 (q - 2) after.
    const float* w = bank.values + static_cast<size_t>(b) * 2 * lanes::block_floats;
    auto offset = [](int q, int r) { return static_cast<size_t>((q / 2) * 128 + 8 * r + 4 * (q % 2)); };
    __m256d dot[Q];
    for (int q = 0; q < Q; ++q) dot[q] = _mm256_setzero_pd();
#pragma GCC unroll 16
    for (int r = 0; r < 16; ++r) {
      for (int q = 0; q < Q; ++q) {
        dot[q] = _mm256_add_pd(dot[q], _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(w + offset(q, r))), res[r]));
      }
    }
    for (int q = 0; q < Q; ++q) {
      const size_t n_at = static_cast<size_t>(b) * 2 * lane_block + 4 * static_cast<size_t>(q);
      // The padding is flat, below the floor; the comparison of the widened
      // norms is the comparison of the floats.
      const __m256d take = _mm256_cmp_pd(_mm256_cvtps_pd(_mm_loadu_ps(bank.norms + n_at)), floor, _CMP_NLT_UQ);
      const __m256d g = _mm256_mul_pd(dot[q], _mm256_cvtps_pd(_mm_loadu_ps(bank.inverse_norms.data() + n_at)));
      const __m256d f = _mm256_sub_pd(e, _mm256_mul_pd(dot[q], g));
      const __m256d better = _mm256_and_pd(_mm256_cmp_pd(f, best[q], _CMP_LT_OQ), take);
      best[q] = _mm256_blendv_pd(best[q], f, better);
      position[q] = _mm256_blendv_pd(position[q], at[q], better);
      at[q] = _mm256_add_pd(at[q], step);
    }
  }
  alignas(32) double energies[4 * Q], positions[4 * Q];
  for (int q = 0; q < Q; ++q) {
    _mm256_store_pd(energies + 4 * q, best[q]);
    _mm256_store_pd(positions + 4 * q, position[q]);
  }
  // Each lane has seen its candidates in order.
  return lanes::deflated_selection(bank.values, bank.norms, lanes::lowest_of_lanes(energies, positions, 4 * Q),
                                   residual, energy);
}

// Pairs (2k, 2k + 1) of 16-bit values in every 32-bit lane, for the
// multiply-and-add of 16-bit pairs.
TOLM_AVX2 inline void broadcast_pairs(const int16_t* v, __m256i* out) {
  for (int k = 0; k < 8; ++k) {
    const uint32_t pair = static_cast<uint16_t>(v[2 * k]) | static_cast<uint32_t>(static_cast<uint16_t>(v[2 * k + 1]))
                                                                << 16;
    out[k] = _mm256_set1_epi32(static_cast<int32_t>(pair));
  }
}

}  // namespace

// The bounds of choice::bound, in its order, for every candidate, then the
// exact evaluation of those the bounds leave (choice::settle).
TOLM_AVX2 Selection select_bank_avx2(const CandidateBank& bank, const float* residual, double energy) {
  choice::ScaledResidual scaled;
  if (bank.count > choice::pruned_limit || !choice::scale_residual(residual, scaled)) {
    return select_all_avx2(bank, residual, energy);
  }
  __m256i q[8];
  broadcast_pairs(scaled.q, q);
  const __m256 margin = _mm256_set1_ps(choice::quantised_margin), raise = _mm256_set1_ps(choice::bound_raise);
  alignas(32) float bounds[choice::pruned_limit + 2 * lane_block];
  __m256 top_bound = _mm256_setzero_ps(), top_at = _mm256_set1_ps(-1.0f);
  __m256 at = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 step = _mm256_set1_ps(lane_block);
  const int blocks = (bank.count + lane_block - 1) / lane_block;
  const int16_t* pairs = bank.pairs.data();
  for (int b = 0; b < blocks; ++b, pairs += lanes::block_floats, at = _mm256_add_ps(at, step)) {
    const __m256i* p = reinterpret_cast<const __m256i*>(pairs);
    __m256i dot = _mm256_madd_epi16(_mm256_loadu_si256(p), q[0]);
    for (int k = 1; k < 8; ++k) dot = _mm256_add_epi32(dot, _mm256_madd_epi16(_mm256_loadu_si256(p + k), q[k]));
    const size_t i = static_cast<size_t>(b) * lane_block;
    const __m256 m = _mm256_add_ps(_mm256_cvtepi32_ps(_mm256_abs_epi32(dot)),
                                   _mm256_mul_ps(margin, _mm256_loadu_ps(bank.root_norms.data() + i)));
    const __m256 u =
        _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(m, m), _mm256_loadu_ps(bank.inverse_norms.data() + i)), raise);
    _mm256_store_ps(bounds + i, u);
    // The padding has bound 0, never the top.
    const __m256 higher = _mm256_cmp_ps(u, top_bound, _CMP_GT_OQ);
    top_bound = _mm256_blendv_ps(top_bound, u, higher);
    top_at = _mm256_blendv_ps(top_at, at, higher);
  }
  alignas(32) float lane_bounds[lane_block], lane_at[lane_block];
  _mm256_store_ps(lane_bounds, top_bound);
  _mm256_store_ps(lane_at, top_at);
  int top = -1;
  float best = 0;
  for (int l = 0; l < lane_block; ++l) {
    if (lane_at[l] >= 0 && lane_bounds[l] > best) {
      best = lane_bounds[l];
      top = static_cast<int>(lane_at[l]);
    }
  }
  Selection s;
  if (choice::settle(bank, bounds, top, residual, energy, scaled.scale2, lazy_scan_avx2, s)) return s;
  return select_all_avx2(bank, residual, energy);
}

TOLM_AVX2 int top_gains_avx2(const CandidateBank& bank, const int16_t* dev, int count, int* positions) {
  // Every sum of the multiply-and-add of 16-bit pairs is exact in int32.
  __m256i d[8];
  broadcast_pairs(dev, d);
  const __m256 raise = _mm256_set1_ps(ranking::gain_raise);
  ranking::TopGains top(count);
  float cut = 0;
  const int blocks = (bank.count + lane_block - 1) / lane_block;
  const int16_t* pairs = bank.pairs.data();
  const float* inverse_norms = bank.inverse_norms.data();
  for (int b = 0; b < blocks; ++b, pairs += lanes::block_floats, inverse_norms += lane_block) {
    const __m256i* p = reinterpret_cast<const __m256i*>(pairs);
    __m256i dot = _mm256_madd_epi16(_mm256_loadu_si256(p), d[0]);
    for (int k = 1; k < 8; ++k) dot = _mm256_add_epi32(dot, _mm256_madd_epi16(_mm256_loadu_si256(p + k), d[k]));
    // The bound of ranking::gain_bound, in its order.
    const __m256 rough = _mm256_cvtepi32_ps(dot);
    const __m256 bound =
        _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(rough, rough), _mm256_loadu_ps(inverse_norms)), raise);
    int reaching = _mm256_movemask_ps(_mm256_cmp_ps(bound, _mm256_set1_ps(cut), _CMP_GE_OQ));
    if (!reaching) continue;
    alignas(32) int32_t dots[lane_block];
    alignas(32) float bounds[lane_block];
    _mm256_store_si256(reinterpret_cast<__m256i*>(dots), dot);
    _mm256_store_ps(bounds, bound);
    for (; reaching; reaching &= reaching - 1) {
      const int l = __builtin_ctz(static_cast<unsigned>(reaching));
      const int i = b * lane_block + l;
      if (i >= bank.count) break;
      if (bounds[l] < cut) continue;  // the cut only rises
      top.offer(i, dots[l], bank.norms[i]);
      cut = top.cut();
    }
  }
  return top.finish(positions);
}

}  // namespace tolm

#else

namespace tolm {

Selection select_bank_avx2(const CandidateBank& bank, const float* residual, double energy) {
  return select_bank_lanes(bank, residual, energy);
}

int top_gains_avx2(const CandidateBank& bank, const int16_t* dev, int count, int* positions) {
  return top_gains_lanes(bank, dev, count, positions);
}

}  // namespace tolm

#endif
