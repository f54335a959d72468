// SPDX-License-Identifier: BSD-3-Clause
// The lanes kernels with AVX2: four candidates per vector of doubles, eight
// per vector of 32-bit integers. Each lane goes through exactly the
// operations of the plain kernels in their order: separate multiplies and
// adds (no fused multiply-add: the build keeps contraction off, and no
// function here is compiled for FMA), correctly rounded division, and the
// conversions between float and double that the plain code makes.
//
// Only these functions are compiled for AVX2 (by their target attribute),
// so that nothing shared with the rest of the program, such as an inline
// function of the standard library, is; they are called only where the
// processor has AVX2.
#include <algorithm>

#include "dsp/pursuit_lanes.h"
#include "dsp/pursuit_lazy.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

#define TOLM_AVX2 __attribute__((target("avx2")))

namespace tolm {
namespace {

struct alignas(32) LaneBest {
  double energy[lane_block];
  double position[lane_block];
};

// The running choice of the eight lanes of one block: two vectors of four.
// Its lanes see the candidates first, first + 1, ... first + 7, then each
// `step` further on.
struct Best8 {
  __m256d energy_lo, energy_hi, position_lo, position_hi, at_lo, at_hi, step;
};

TOLM_AVX2 inline Best8 start_best(double energy, double first, double step) {
  const __m256d e = _mm256_set1_pd(energy), none = _mm256_set1_pd(-1.0), at = _mm256_set1_pd(first);
  return {e,
          e,
          none,
          none,
          _mm256_add_pd(at, _mm256_setr_pd(0, 1, 2, 3)),
          _mm256_add_pd(at, _mm256_setr_pd(4, 5, 6, 7)),
          _mm256_set1_pd(step)};
}

// Strict improvement in each lane where `take` is set; then the next block.
TOLM_AVX2 inline void offer(Best8& best, __m256d f_lo, __m256d f_hi, __m256d take_lo, __m256d take_hi) {
  const __m256d lo = _mm256_and_pd(_mm256_cmp_pd(f_lo, best.energy_lo, _CMP_LT_OQ), take_lo);
  const __m256d hi = _mm256_and_pd(_mm256_cmp_pd(f_hi, best.energy_hi, _CMP_LT_OQ), take_hi);
  best.energy_lo = _mm256_blendv_pd(best.energy_lo, f_lo, lo);
  best.energy_hi = _mm256_blendv_pd(best.energy_hi, f_hi, hi);
  best.position_lo = _mm256_blendv_pd(best.position_lo, best.at_lo, lo);
  best.position_hi = _mm256_blendv_pd(best.position_hi, best.at_hi, hi);
  best.at_lo = _mm256_add_pd(best.at_lo, best.step);
  best.at_hi = _mm256_add_pd(best.at_hi, best.step);
}

TOLM_AVX2 inline int finish(const Best8& best) {
  LaneBest lanes;
  _mm256_store_pd(lanes.energy, best.energy_lo);
  _mm256_store_pd(lanes.energy + 4, best.energy_hi);
  _mm256_store_pd(lanes.position, best.position_lo);
  _mm256_store_pd(lanes.position + 4, best.position_hi);
  return lanes::lowest_of_lanes(lanes.energy, lanes.position, lane_block);
}

TOLM_AVX2 inline __m256d low_half(__m256 x) { return _mm256_cvtps_pd(_mm256_castps256_ps128(x)); }
TOLM_AVX2 inline __m256d high_half(__m256 x) { return _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)); }

}  // namespace

bool avx2_kernels_built() { return true; }

TOLM_AVX2 Selection first_pick_avx2(const CandidateBank& bank, const int16_t* dev, const float*, double energy) {
  // Value pairs (2k, 2k + 1) of the deviations in every 32-bit lane, for the
  // multiply-and-add of 16-bit pairs. Whole numbers of magnitude below 2^15
  // times at most 255: every sum is exact in int32, as the plain kernel's
  // double sum is exact.
  __m256i d[8];
  for (int k = 0; k < 8; ++k) {
    const uint32_t pair =
        static_cast<uint16_t>(dev[2 * k]) | static_cast<uint32_t>(static_cast<uint16_t>(dev[2 * k + 1])) << 16;
    d[k] = _mm256_set1_epi32(static_cast<int32_t>(pair));
  }
  const __m256d e = _mm256_set1_pd(energy), all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  const __m256 raise = _mm256_set1_ps(lanes::first_gain_raise);
  Best8 best = start_best(energy, 0, lane_block);
  // The lowest energy left so far, and the gains it rules out: a block of
  // which no candidate's bound reaches the cut is passed over.
  double lowest = energy;
  __m256 cut = _mm256_setzero_ps();
  const int blocks = (bank.count + lane_block - 1) / lane_block;
  const int16_t* pairs = bank.pairs.data();
  const float* inverse_norms = bank.inverse_norms.data();
  for (int b = 0; b < blocks; ++b, pairs += lanes::block_floats, inverse_norms += lane_block) {
    const __m256i* p = reinterpret_cast<const __m256i*>(pairs);
    __m256i dot = _mm256_madd_epi16(_mm256_loadu_si256(p), d[0]);
    for (int k = 1; k < 8; ++k) dot = _mm256_add_epi32(dot, _mm256_madd_epi16(_mm256_loadu_si256(p + k), d[k]));
    const __m256 inverse = _mm256_loadu_ps(inverse_norms);
    const __m256 rough = _mm256_cvtepi32_ps(dot);
    const __m256 bound = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(rough, rough), inverse), raise);
    if (!_mm256_movemask_ps(_mm256_cmp_ps(bound, cut, _CMP_GE_OQ))) {
      best.at_lo = _mm256_add_pd(best.at_lo, best.step);
      best.at_hi = _mm256_add_pd(best.at_hi, best.step);
      continue;
    }
    const __m256d dot_lo = _mm256_cvtepi32_pd(_mm256_castsi256_si128(dot));
    const __m256d dot_hi = _mm256_cvtepi32_pd(_mm256_extracti128_si256(dot, 1));
    const __m256d g_lo = _mm256_mul_pd(dot_lo, low_half(inverse));
    const __m256d g_hi = _mm256_mul_pd(dot_hi, high_half(inverse));
    // The padding has 1 / norm 0, so f = energy: never an improvement.
    const __m256d f_lo = _mm256_sub_pd(e, _mm256_mul_pd(dot_lo, g_lo));
    const __m256d f_hi = _mm256_sub_pd(e, _mm256_mul_pd(dot_hi, g_hi));
    offer(best, f_lo, f_hi, all, all);
    alignas(32) double f[lane_block];
    _mm256_store_pd(f, _mm256_min_pd(f_lo, f_hi));
    const double block_lowest = std::min(std::min(f[0], f[1]), std::min(f[2], f[3]));
    if (block_lowest < lowest) {
      lowest = block_lowest;
      cut = _mm256_set1_ps(lanes::gain_cut(energy, lowest));
    }
  }
  return lanes::first_pick_selection(bank, dev, finish(best), energy);
}

// Two blocks at a time, so that four chains of sums are under way together:
// the sixteen additions of each sum must run one after the other.
TOLM_AVX2 Selection deflate_and_select_avx2(const float* chosen, float chosen_inverse_norm, const float* atoms,
                                            const float* norms, int count, float* out_atoms, float* out_norms,
                                            const float* residual, double energy) {
  __m256d v[16], res[16];
  for (int r = 0; r < 16; ++r) {
    v[r] = _mm256_set1_pd(chosen[r]);
    res[r] = _mm256_set1_pd(residual[r]);
  }
  const __m256d inverse_chosen = _mm256_set1_pd(chosen_inverse_norm);
  const __m256d e = _mm256_set1_pd(energy);
  const __m256d floor = _mm256_set1_pd(min_candidate_norm);
  const __m128 one = _mm_set1_ps(1.0f);
  constexpr int Q = 4;  // vectors of four candidates in two blocks
  Best8 best[2] = {start_best(energy, 0, 2 * lane_block), start_best(energy, lane_block, 2 * lane_block)};
  const int pairs = (count + 2 * lane_block - 1) / (2 * lane_block);
  for (int b = 0; b < pairs; ++b) {
    // Quarter q holds candidates 4 q .. 4 q + 3 of the two blocks: its values
    // lie at w + 8 r + 4 q for q = 0, 1 and w + 128 + 8 r + 4 (q - 2) after.
    const size_t at = static_cast<size_t>(b) * 2 * lanes::block_floats;
    const float* w = atoms + at;
    float* out = out_atoms + at;
    auto offset = [](int q, int r) { return static_cast<size_t>((q / 2) * 128 + 8 * r + 4 * (q % 2)); };
    __m256d p[Q], projection[Q], dot[Q];
    for (int q = 0; q < Q; ++q) p[q] = _mm256_setzero_pd();
#pragma GCC unroll 16
    for (int r = 0; r < 16; ++r) {
      for (int q = 0; q < Q; ++q) {
        p[q] = _mm256_add_pd(p[q], _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(w + offset(q, r))), v[r]));
      }
    }
    for (int q = 0; q < Q; ++q) {
      projection[q] = _mm256_mul_pd(p[q], inverse_chosen);
      dot[q] = _mm256_setzero_pd();
    }
#pragma GCC unroll 16
    for (int r = 0; r < 16; ++r) {
      for (int q = 0; q < Q; ++q) {
        // Read before written: out may be the input.
        const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(w + offset(q, r)));
        const __m128 deflated = _mm256_cvtpd_ps(_mm256_sub_pd(x, _mm256_mul_pd(projection[q], v[r])));
        _mm_storeu_ps(out + offset(q, r), deflated);
        dot[q] = _mm256_add_pd(dot[q], _mm256_mul_pd(_mm256_cvtps_pd(deflated), res[r]));
      }
    }
    __m256d f[Q], take[Q];
    for (int q = 0; q < Q; ++q) {
      const size_t n_at = static_cast<size_t>(b) * 2 * lane_block + 4 * static_cast<size_t>(q);
      const __m256d pf = _mm256_cvtps_pd(_mm256_cvtpd_ps(p[q]));
      const __m128 norm =
          _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(norms + n_at)), _mm256_mul_pd(pf, projection[q])));
      _mm_storeu_ps(out_norms + n_at, norm);
      // Candidates below the floor take no part; the comparison of the
      // widened norms is the comparison of the floats.
      take[q] = _mm256_cmp_pd(_mm256_cvtps_pd(norm), floor, _CMP_NLT_UQ);
      const __m256d g = _mm256_mul_pd(dot[q], _mm256_cvtps_pd(_mm_div_ps(one, norm)));
      f[q] = _mm256_sub_pd(e, _mm256_mul_pd(dot[q], g));
    }
    offer(best[0], f[0], f[1], take[0], take[1]);
    offer(best[1], f[2], f[3], take[2], take[3]);
  }
  // Each of the two running choices has seen its lanes' candidates in order.
  alignas(32) double energies[2 * lane_block], positions[2 * lane_block];
  for (int k = 0; k < 2; ++k) {
    _mm256_store_pd(energies + 8 * k, best[k].energy_lo);
    _mm256_store_pd(energies + 8 * k + 4, best[k].energy_hi);
    _mm256_store_pd(positions + 8 * k, best[k].position_lo);
    _mm256_store_pd(positions + 8 * k + 4, best[k].position_hi);
  }
  return lanes::deflated_selection(out_atoms, out_norms, lanes::lowest_of_lanes(energies, positions, 2 * lane_block),
                                   residual, energy);
}

// The estimates and bounds of lazy deflation, eight candidates per vector of
// floats; the proof of the bound holds for any order of the float sums.
TOLM_AVX2 int lazy_bounds_avx2(const CandidateBank& bank, const LazyPassInputs& in, float* history, size_t stride,
                               float* estimate, float* bound) {
  __m256 v[16], x[16];
  for (int r = 0; r < 16; ++r) {
    v[r] = _mm256_set1_ps(in.chosen[r]);
    x[r] = _mm256_set1_ps(in.residual[r]);
  }
  const int k = in.pass;
  const float* previous = k == 1 ? bank.norms : estimate;
  const __m256 c = _mm256_set1_ps(in.chosen_inverse_norm), floor = _mm256_set1_ps(min_candidate_norm);
  const __m256 raise = _mm256_set1_ps(1 + 0x1p-18f), part = _mm256_set1_ps(0x1p-18f), tiny = _mm256_set1_ps(0x1p-130f);
  const __m256 half = _mm256_set1_ps(0.5f), dot_margin = _mm256_set1_ps(in.dot_margin);
  const __m256 norm_margin = _mm256_set1_ps(in.norm_margin),
               along = _mm256_set1_ps(in.along[static_cast<size_t>(k - 1)]);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 gram[lazy_passes], along_earlier[lazy_passes];
  for (size_t m = 0; m < static_cast<size_t>(lazy_passes); ++m) {
    gram[m] = _mm256_set1_ps(in.gram[m]);
    along_earlier[m] = _mm256_set1_ps(in.along[m]);
  }
  __m256 top_bound = _mm256_setzero_ps(), top_at = _mm256_set1_ps(-1.0f);
  __m256 at = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 step = _mm256_set1_ps(lane_block);
  const int blocks = static_cast<int>(candidate_floats(CandidateLayout::lanes, bank.count) / lanes::block_floats);
  for (int b = 0; b < blocks; ++b, at = _mm256_add_ps(at, step)) {
    const float* w = bank.values + static_cast<size_t>(b) * lanes::block_floats;
    const size_t i = static_cast<size_t>(b) * lane_block;
    // Four partial sums each, for four chains of additions instead of one.
    __m256 q4[4], a4[4];
    for (int t = 0; t < 4; ++t) {
      const __m256 value = _mm256_loadu_ps(w + 8 * t);
      q4[t] = _mm256_mul_ps(value, v[t]);
      a4[t] = _mm256_mul_ps(value, x[t]);
    }
    for (int r = 4; r < 16; ++r) {
      const __m256 value = _mm256_loadu_ps(w + 8 * r);
      q4[r % 4] = _mm256_add_ps(q4[r % 4], _mm256_mul_ps(value, v[r]));
      a4[r % 4] = _mm256_add_ps(a4[r % 4], _mm256_mul_ps(value, x[r]));
    }
    const __m256 q = _mm256_add_ps(_mm256_add_ps(q4[0], q4[1]), _mm256_add_ps(q4[2], q4[3]));
    const __m256 a = _mm256_add_ps(_mm256_add_ps(a4[0], a4[1]), _mm256_add_ps(a4[2], a4[3]));
    __m256 p = q, d = a;
    for (int m = 0; m + 1 < k; ++m) {
      const __m256 earlier = _mm256_loadu_ps(history + static_cast<size_t>(m) * stride + i);
      p = _mm256_sub_ps(p, _mm256_mul_ps(earlier, gram[m]));
      d = _mm256_sub_ps(d, _mm256_mul_ps(earlier, along_earlier[m]));
    }
    const __m256 projection = _mm256_mul_ps(p, c);
    _mm256_storeu_ps(history + static_cast<size_t>(k - 1) * stride + i, projection);
    const __m256 n = _mm256_sub_ps(_mm256_loadu_ps(previous + i), _mm256_mul_ps(p, projection));
    _mm256_storeu_ps(estimate + i, n);
    d = _mm256_sub_ps(d, _mm256_mul_ps(projection, along));
    const __m256 numerator = _mm256_add_ps(_mm256_and_ps(d, magnitude),
                                           _mm256_mul_ps(dot_margin, _mm256_loadu_ps(bank.root_norms.data() + i)));
    const __m256 uncertainty = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(norm_margin, _mm256_loadu_ps(bank.norms + i)),
                                                           _mm256_mul_ps(part, _mm256_and_ps(n, magnitude))),
                                             tiny);
    const __m256 low = _mm256_sub_ps(n, uncertainty);
    const __m256 u_bound =
        _mm256_mul_ps(_mm256_div_ps(_mm256_mul_ps(numerator, numerator), _mm256_max_ps(floor, low)), raise);
    _mm256_storeu_ps(bound + i, u_bound);
    const __m256 good = _mm256_and_ps(
        _mm256_and_ps(_mm256_cmp_ps(low, _mm256_mul_ps(half, n), _CMP_GE_OQ), _mm256_cmp_ps(n, floor, _CMP_GT_OQ)),
        _mm256_cmp_ps(u_bound, top_bound, _CMP_GT_OQ));
    top_bound = _mm256_blendv_ps(top_bound, u_bound, good);
    top_at = _mm256_blendv_ps(top_at, at, good);
  }
  alignas(32) float bounds[lane_block], positions[lane_block];
  _mm256_store_ps(bounds, top_bound);
  _mm256_store_ps(positions, top_at);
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

TOLM_AVX2 int lazy_scan_avx2(const float* bound, int from, int count, float cut) {
  const __m256 c = _mm256_set1_ps(cut);
  for (; from + lane_block <= count; from += lane_block) {
    const int above = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(bound + from), c, _CMP_GE_OQ));
    if (above) return from + __builtin_ctz(static_cast<unsigned>(above));
  }
  while (from < count && bound[from] < cut) ++from;
  return from;
}

}  // namespace tolm

#else

namespace tolm {

bool avx2_kernels_built() { return false; }

int lazy_bounds_avx2(const CandidateBank& bank, const LazyPassInputs& in, float* history, size_t stride,
                     float* estimate, float* bound) {
  return lazy_bounds_lanes(bank, in, history, stride, estimate, bound);
}

int lazy_scan_avx2(const float* bound, int from, int count, float cut) {
  return lazy_scan_lanes(bound, from, count, cut);
}

Selection first_pick_avx2(const CandidateBank& bank, const int16_t* dev, const float* residual, double energy) {
  return first_pick_lanes(bank, dev, residual, energy);
}

Selection deflate_and_select_avx2(const float* chosen, float chosen_inverse_norm, const float* atoms,
                                  const float* norms, int count, float* out_atoms, float* out_norms,
                                  const float* residual, double energy) {
  return deflate_and_select_lanes(chosen, chosen_inverse_norm, atoms, norms, count, out_atoms, out_norms, residual,
                                  energy);
}

}  // namespace tolm

#endif
