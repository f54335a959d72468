// SPDX-License-Identifier: BSD-3-Clause
// SSSE3 and AVX2 twins of the row conversion. Each function carries its
// instruction set in a target attribute, so the file builds for any x86
// processor and a twin runs only where the processor check allows it.
#include "dsp/colour_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define TOLM_SSSE3 __attribute__((target("ssse3")))
#define TOLM_AVX2 __attribute__((target("avx2")))

namespace tolm {
namespace {

// The products are exact in 32 bits: each madd pairs a 16-bit sample with a
// small coefficient, or with 1 to add the rounding half.
constexpr int32_t pair(int16_t low, int16_t high) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(low)) |
                              static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16);
}
constexpr int32_t luma_red = pair(1, 90);     // Y' + 90 Cr'
constexpr int32_t luma_blue = pair(1, 113);   // Y' + 113 Cb'
constexpr int32_t luma_green = pair(1, -22);  // Y' - 22 Cb'
constexpr int32_t green_red = pair(-46, 32);  // - 46 Cr' + 32
constexpr int32_t half = 32;

// Keeps bytes 0-2, 4-6, 8-10 and 12-14 of each 16-byte lane: four pixels of
// four bytes become twelve bytes.
#define TOLM_DROP_FOURTH 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1

// --- SSSE3: eight pixels per step ------------------------------------------

// Sums of four pixels each, shifted down and packed to eight 16-bit values
// (saturated, which keeps them on the same side of 0..255).
TOLM_SSSE3 inline __m128i finish(__m128i lo, __m128i hi) {
  return _mm_packs_epi32(_mm_srai_epi32(lo, 6), _mm_srai_epi32(hi, 6));
}

template <PixelLayout layout>
TOLM_SSSE3 inline void convert8_ssse3(const int16_t* luma, const int16_t* cb, const int16_t* cr, uint8_t* out) {
  const __m128i bias = _mm_set1_epi16(128);
  const __m128i y = _mm_slli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(luma)), 6);
  __m128i u = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb));
  __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr));
  u = _mm_sub_epi16(_mm_unpacklo_epi16(u, u), bias);  // each difference serves two pixels
  v = _mm_sub_epi16(_mm_unpacklo_epi16(v, v), bias);
  const __m128i one = _mm_set1_epi16(1);

  const __m128i yv_lo = _mm_unpacklo_epi16(y, v), yv_hi = _mm_unpackhi_epi16(y, v);
  const __m128i yu_lo = _mm_unpacklo_epi16(y, u), yu_hi = _mm_unpackhi_epi16(y, u);
  const __m128i v1_lo = _mm_unpacklo_epi16(v, one), v1_hi = _mm_unpackhi_epi16(v, one);
  const __m128i k_red = _mm_set1_epi32(luma_red), k_blue = _mm_set1_epi32(luma_blue);
  const __m128i k_green = _mm_set1_epi32(luma_green), k_green_red = _mm_set1_epi32(green_red);
  const __m128i k_half = _mm_set1_epi32(half);

  const __m128i red =
      finish(_mm_add_epi32(_mm_madd_epi16(yv_lo, k_red), k_half), _mm_add_epi32(_mm_madd_epi16(yv_hi, k_red), k_half));
  const __m128i blue = finish(_mm_add_epi32(_mm_madd_epi16(yu_lo, k_blue), k_half),
                              _mm_add_epi32(_mm_madd_epi16(yu_hi, k_blue), k_half));
  const __m128i green = finish(_mm_add_epi32(_mm_madd_epi16(yu_lo, k_green), _mm_madd_epi16(v1_lo, k_green_red)),
                               _mm_add_epi32(_mm_madd_epi16(yu_hi, k_green), _mm_madd_epi16(v1_hi, k_green_red)));

  // Bytes limited to 0..255 by the unsigned packs; first and third channel
  // side by side, then interleaved with green and a spare byte.
  const __m128i outer = layout == PixelLayout::rgb ? _mm_packus_epi16(red, blue) : _mm_packus_epi16(blue, red);
  const __m128i middle = _mm_packus_epi16(green, green);
  const __m128i first_middle = _mm_unpacklo_epi8(outer, middle);
  const __m128i third_spare = _mm_unpackhi_epi8(outer, _mm_setzero_si128());
  const __m128i drop = _mm_setr_epi8(TOLM_DROP_FOURTH);
  const __m128i p0 = _mm_shuffle_epi8(_mm_unpacklo_epi16(first_middle, third_spare), drop);
  const __m128i p1 = _mm_shuffle_epi8(_mm_unpackhi_epi16(first_middle, third_spare), drop);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(p0, _mm_slli_si128(p1, 12)));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm_srli_si128(p1, 4));
}

template <PixelLayout layout>
TOLM_SSSE3 void convert_row_ssse3(const int16_t* luma, const int16_t* cb, const int16_t* cr, int32_t count,
                                  uint8_t* out) {
  if (count < 8 || count % 2 != 0) {
    plain_colour_kernels().for_layout(layout)(luma, cb, cr, count, out);
    return;
  }
  int32_t x = 0;
  for (; x + 8 <= count; x += 8) convert8_ssse3<layout>(luma + x, cb + x / 2, cr + x / 2, out + 3 * x);
  if (x < count) {
    // The last eight pixels again, overlapping the ones done: the same bytes.
    x = count - 8;
    convert8_ssse3<layout>(luma + x, cb + x / 2, cr + x / 2, out + 3 * x);
  }
}

// --- AVX2: sixteen pixels per step ------------------------------------------

TOLM_AVX2 inline __m256i finish(__m256i lo, __m256i hi) {
  return _mm256_packs_epi32(_mm256_srai_epi32(lo, 6), _mm256_srai_epi32(hi, 6));
}

template <PixelLayout layout>
TOLM_AVX2 inline void convert16_avx2(const int16_t* luma, const int16_t* cb, const int16_t* cr, uint8_t* out) {
  const __m256i bias = _mm256_set1_epi16(128);
  const __m256i y = _mm256_slli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(luma)), 6);
  const __m128i u8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb));
  const __m128i v8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr));
  // Pixels 0..7 in the low lane and 8..15 in the high one, each difference
  // serving two pixels.
  const __m256i u = _mm256_sub_epi16(
      _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi16(u8, u8)), _mm_unpackhi_epi16(u8, u8), 1), bias);
  const __m256i v = _mm256_sub_epi16(
      _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi16(v8, v8)), _mm_unpackhi_epi16(v8, v8), 1), bias);
  const __m256i one = _mm256_set1_epi16(1);

  const __m256i yv_lo = _mm256_unpacklo_epi16(y, v), yv_hi = _mm256_unpackhi_epi16(y, v);
  const __m256i yu_lo = _mm256_unpacklo_epi16(y, u), yu_hi = _mm256_unpackhi_epi16(y, u);
  const __m256i v1_lo = _mm256_unpacklo_epi16(v, one), v1_hi = _mm256_unpackhi_epi16(v, one);
  const __m256i k_red = _mm256_set1_epi32(luma_red), k_blue = _mm256_set1_epi32(luma_blue);
  const __m256i k_green = _mm256_set1_epi32(luma_green), k_green_red = _mm256_set1_epi32(green_red);
  const __m256i k_half = _mm256_set1_epi32(half);

  const __m256i red = finish(_mm256_add_epi32(_mm256_madd_epi16(yv_lo, k_red), k_half),
                             _mm256_add_epi32(_mm256_madd_epi16(yv_hi, k_red), k_half));
  const __m256i blue = finish(_mm256_add_epi32(_mm256_madd_epi16(yu_lo, k_blue), k_half),
                              _mm256_add_epi32(_mm256_madd_epi16(yu_hi, k_blue), k_half));
  const __m256i green =
      finish(_mm256_add_epi32(_mm256_madd_epi16(yu_lo, k_green), _mm256_madd_epi16(v1_lo, k_green_red)),
             _mm256_add_epi32(_mm256_madd_epi16(yu_hi, k_green), _mm256_madd_epi16(v1_hi, k_green_red)));

  const __m256i outer = layout == PixelLayout::rgb ? _mm256_packus_epi16(red, blue) : _mm256_packus_epi16(blue, red);
  const __m256i middle = _mm256_packus_epi16(green, green);
  const __m256i first_middle = _mm256_unpacklo_epi8(outer, middle);
  const __m256i third_spare = _mm256_unpackhi_epi8(outer, _mm256_setzero_si256());
  const __m256i drop = _mm256_setr_epi8(TOLM_DROP_FOURTH, TOLM_DROP_FOURTH);
  // Pixels 0..3 and 8..11, then 4..7 and 12..15, twelve bytes per lane.
  const __m256i p0 = _mm256_shuffle_epi8(_mm256_unpacklo_epi16(first_middle, third_spare), drop);
  const __m256i p1 = _mm256_shuffle_epi8(_mm256_unpackhi_epi16(first_middle, third_spare), drop);
  const __m128i a = _mm256_castsi256_si128(p0), b = _mm256_castsi256_si128(p1);
  const __m128i c = _mm256_extracti128_si256(p0, 1), d = _mm256_extracti128_si256(p1, 1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(a, _mm_slli_si128(b, 12)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
}

template <PixelLayout layout>
TOLM_AVX2 void convert_row_avx2(const int16_t* luma, const int16_t* cb, const int16_t* cr, int32_t count,
                                uint8_t* out) {
  if (count < 16 || count % 2 != 0) {
    convert_row_ssse3<layout>(luma, cb, cr, count, out);
    return;
  }
  int32_t x = 0;
  for (; x + 16 <= count; x += 16) convert16_avx2<layout>(luma + x, cb + x / 2, cr + x / 2, out + 3 * x);
  if (x < count) {
    x = count - 16;
    convert16_avx2<layout>(luma + x, cb + x / 2, cr + x / 2, out + 3 * x);
  }
}

// The twins cover the three-byte layouts; the others stay plain.
ColourKernels ssse3_kernels() {
  ColourKernels k = plain_colour_kernels();
  k.name = "ssse3";
  k.row[static_cast<size_t>(PixelLayout::rgb)] = convert_row_ssse3<PixelLayout::rgb>;
  k.row[static_cast<size_t>(PixelLayout::bgr)] = convert_row_ssse3<PixelLayout::bgr>;
  return k;
}

ColourKernels avx2_kernels() {
  ColourKernels k = plain_colour_kernels();
  k.name = "avx2";
  k.row[static_cast<size_t>(PixelLayout::rgb)] = convert_row_avx2<PixelLayout::rgb>;
  k.row[static_cast<size_t>(PixelLayout::bgr)] = convert_row_avx2<PixelLayout::bgr>;
  return k;
}

}  // namespace

std::vector<ColourKernels> colour_kernel_twins() {
  std::vector<ColourKernels> twins;
  if (__builtin_cpu_supports("avx2")) twins.push_back(avx2_kernels());
  if (__builtin_cpu_supports("ssse3")) twins.push_back(ssse3_kernels());
  return twins;
}

}  // namespace tolm

#elif !defined(__wasm_simd128__)  // colour_wasm.cpp has the WebAssembly twins

namespace tolm {

std::vector<ColourKernels> colour_kernel_twins() { return {}; }

}  // namespace tolm

#endif
