// SPDX-License-Identifier: BSD-3-Clause
// SSE2 and AVX2 twins of the deblocking arithmetic: eight or sixteen
// positions at once in 16-bit lanes, which wrap as the plain kernel's
// values do. Each function carries its instruction set in a target
// attribute, so the file builds for any x86 processor.
#include "dsp/deblock_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// The intrinsics need these attributes on each function that uses them, helpers included. A
// function so marked may run only after the processor check in colour_ or deblock_kernel_twins has
// passed for its set.
#define TOLM_SSE2 __attribute__((target("sse2")))
#define TOLM_AVX2 __attribute__((target("avx2")))

namespace tolm {
namespace {

// The tail that a whole vector does not cover goes through the plain kernel.
void tail(const DeblockLines& l, int16_t weight, int32_t from, int32_t count) {
  // Nothing is left when count is a multiple of the vector width, or when it is zero.
  if (from >= count) return;
  // The plain kernel indexes from 0, so all seven pointers move on together; a limit left behind
  // would pair samples with another position's alpha, beta or tc.
  const DeblockLines rest{l.p1 + from,    l.p0 + from,   l.q0 + from, l.q1 + from,
                          l.alpha + from, l.beta + from, l.tc + from};
  plain_deblock_kernels().filter(rest, weight, count - from);
}

// Loads and stores of the lanes from position x on (lambdas would not carry
// the target attributes).
TOLM_SSE2 inline __m128i load128(int32_t x, const int16_t* p) {
  // Unaligned load: neither the row pointers nor x promise 16-byte alignment.
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + x));
}
TOLM_SSE2 inline void store128(int32_t x, int16_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p + x), v);
}
TOLM_AVX2 inline __m256i load256(int32_t x, const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + x));
}
TOLM_AVX2 inline void store256(int32_t x, int16_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + x), v);
}

TOLM_SSE2 void filter_sse2(const DeblockLines& l, int16_t weight, int32_t count) {
  const __m128i w = _mm_set1_epi16(weight);
  const __m128i four = _mm_set1_epi16(4);
  const __m128i zero = _mm_setzero_si128();
  int32_t x = 0;
  for (; x + 8 <= count; x += 8) {
    const __m128i p1 = load128(x, l.p1), p0 = load128(x, l.p0), q0 = load128(x, l.q0), q1 = load128(x, l.q1);
    const __m128i alpha = load128(x, l.alpha), beta = load128(x, l.beta), tc = load128(x, l.tc);
    // Negation by wrapping subtraction: -32768 stays -32768, just as wrap(-alpha) gives in the
    // plain kernel.
    const __m128i low_alpha = _mm_sub_epi16(zero, alpha), low_beta = _mm_sub_epi16(zero, beta);
    const __m128i d = _mm_sub_epi16(q0, p0), dp = _mm_sub_epi16(p1, p0), dq = _mm_sub_epi16(q1, q0);
    // Each comparison yields a lane of all ones or all zeros, so the ANDs gather the six
    // conditions into one mask per position. An alpha or beta of 0 leaves no value of d, dp or dq
    // that passes, which turns the filter off there.
    __m128i on = _mm_and_si128(_mm_cmplt_epi16(d, alpha), _mm_cmpgt_epi16(d, low_alpha));
    on = _mm_and_si128(on, _mm_and_si128(_mm_cmplt_epi16(dp, beta), _mm_cmpgt_epi16(dp, low_beta)));
    on = _mm_and_si128(on, _mm_and_si128(_mm_cmplt_epi16(dq, beta), _mm_cmpgt_epi16(dq, low_beta)));
    // Shift and plain adds wrap in each lane; saturating adds would differ from the reference on
    // extreme samples.
    __m128i delta = _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(d, 2), _mm_sub_epi16(p1, q1)), four);
    delta = _mm_srai_epi16(delta, 3);
    // The upper limit comes first, then the lower, as in the plain kernel. The order shows when tc
    // is negative: with tc = -1 the minimum gives at most -1, and the maximum with 1 then gives 1.
    delta = _mm_max_epi16(_mm_min_epi16(delta, tc), _mm_sub_epi16(zero, tc));
    // A masked delta of 0 makes outer 0 too, so unfiltered positions are stored back unchanged and
    // need no branch.
    delta = _mm_and_si128(delta, on);
    // mullo keeps the low 16 bits of the product, which is the wrap before the shift. The
    // arithmetic shift rounds down: delta -3 with weight 6 gives -18, then -3.
    const __m128i outer = _mm_srai_epi16(_mm_mullo_epi16(delta, w), 3);
    store128(x, l.p0, _mm_add_epi16(p0, delta));
    store128(x, l.q0, _mm_sub_epi16(q0, delta));
    store128(x, l.p1, _mm_add_epi16(p1, outer));
    store128(x, l.q1, _mm_sub_epi16(q1, outer));
  }
  // x is now the first position not yet done; for a count of 21 it is 16 and the plain kernel
  // takes the last five.
  tail(l, weight, x, count);
}

TOLM_AVX2 void filter_avx2(const DeblockLines& l, int16_t weight, int32_t count) {
  const __m256i w = _mm256_set1_epi16(weight);
  const __m256i four = _mm256_set1_epi16(4);
  const __m256i zero = _mm256_setzero_si256();
  int32_t x = 0;
  // A row shorter than 16 skips this loop and goes wholly to the plain kernel, not to the SSE2
  // one.
  for (; x + 16 <= count; x += 16) {
    const __m256i p1 = load256(x, l.p1), p0 = load256(x, l.p0), q0 = load256(x, l.q0), q1 = load256(x, l.q1);
    const __m256i alpha = load256(x, l.alpha), beta = load256(x, l.beta), tc = load256(x, l.tc);
    const __m256i low_alpha = _mm256_sub_epi16(zero, alpha), low_beta = _mm256_sub_epi16(zero, beta);
    const __m256i d = _mm256_sub_epi16(q0, p0), dp = _mm256_sub_epi16(p1, p0), dq = _mm256_sub_epi16(q1, q0);
    // a < b is b > a.
    __m256i on = _mm256_and_si256(_mm256_cmpgt_epi16(alpha, d), _mm256_cmpgt_epi16(d, low_alpha));
    on = _mm256_and_si256(on, _mm256_and_si256(_mm256_cmpgt_epi16(beta, dp), _mm256_cmpgt_epi16(dp, low_beta)));
    on = _mm256_and_si256(on, _mm256_and_si256(_mm256_cmpgt_epi16(beta, dq), _mm256_cmpgt_epi16(dq, low_beta)));
    // These steps work within each 16-bit lane and move nothing between the two 128-bit halves, so
    // the SSE2 sequence carries over without any reordering.
    __m256i delta = _mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(d, 2), _mm256_sub_epi16(p1, q1)), four);
    delta = _mm256_srai_epi16(delta, 3);
    delta = _mm256_max_epi16(_mm256_min_epi16(delta, tc), _mm256_sub_epi16(zero, tc));
    delta = _mm256_and_si256(delta, on);
    const __m256i outer = _mm256_srai_epi16(_mm256_mullo_epi16(delta, w), 3);
    store256(x, l.p0, _mm256_add_epi16(p0, delta));
    store256(x, l.q0, _mm256_sub_epi16(q0, delta));
    store256(x, l.p1, _mm256_add_epi16(p1, outer));
    store256(x, l.q1, _mm256_sub_epi16(q1, outer));
  }
  tail(l, weight, x, count);
}

}  // namespace

std::vector<DeblockKernels> deblock_kernel_twins() {
  std::vector<DeblockKernels> twins;
  // The widest set is added first because the kernel table takes the front entry as the fastest.
  if (__builtin_cpu_supports("avx2")) twins.push_back({"avx2", filter_avx2});
  if (__builtin_cpu_supports("sse2")) twins.push_back({"sse2", filter_sse2});
  return twins;
}

}  // namespace tolm

#else

namespace tolm {

// With an empty list the kernel table keeps the plain filter it started from.
std::vector<DeblockKernels> deblock_kernel_twins() { return {}; }

}  // namespace tolm

#endif
