// SPDX-License-Identifier: BSD-3-Clause
// WebAssembly SIMD twins of the row conversion, eight pixels per step, for
// the layouts of three and four bytes. Compiled only for WebAssembly with
// SIMD; elsewhere this file is empty.
#include "dsp/colour_kernels.h"

#if defined(__wasm_simd128__)
#include <wasm_simd128.h>

namespace tolm {
namespace {

// The eight pixels' channels as 16-bit values already limited to 0..255:
// each sum (Y' + ... + 32) >> 6 is exact in 32 bits, and saturating to 16
// bits keeps it on the same side of 0..255.
struct Channels {
  v128_t red, green, blue;
};

inline v128_t finish(v128_t lo, v128_t hi) {
  const v128_t half = wasm_i32x4_splat(32);
  return wasm_i16x8_narrow_i32x4(wasm_i32x4_shr(wasm_i32x4_add(lo, half), 6),
                                 wasm_i32x4_shr(wasm_i32x4_add(hi, half), 6));
}

inline Channels convert8(const int16_t* luma, const int16_t* cb, const int16_t* cr) {
  // Luma scaled by 64 and the centred differences wrap in 16 bits, as the
  // format defines; each difference serves two pixels.
  const v128_t y = wasm_i16x8_shl(wasm_v128_load(luma), 6);
  const v128_t bias = wasm_i16x8_splat(128);
  const v128_t u =
      wasm_i16x8_sub(wasm_i16x8_shuffle(wasm_v128_load64_zero(cb), wasm_i16x8_splat(0), 0, 0, 1, 1, 2, 2, 3, 3), bias);
  const v128_t v =
      wasm_i16x8_sub(wasm_i16x8_shuffle(wasm_v128_load64_zero(cr), wasm_i16x8_splat(0), 0, 0, 1, 1, 2, 2, 3, 3), bias);
  const v128_t y_lo = wasm_i32x4_extend_low_i16x8(y), y_hi = wasm_i32x4_extend_high_i16x8(y);
  const v128_t u_lo = wasm_i32x4_extend_low_i16x8(u), u_hi = wasm_i32x4_extend_high_i16x8(u);
  const v128_t v_lo = wasm_i32x4_extend_low_i16x8(v), v_hi = wasm_i32x4_extend_high_i16x8(v);
  const auto times = [](v128_t a, int32_t k) { return wasm_i32x4_mul(a, wasm_i32x4_splat(k)); };
  Channels c;
  c.red = finish(wasm_i32x4_add(y_lo, times(v_lo, 90)), wasm_i32x4_add(y_hi, times(v_hi, 90)));
  c.green = finish(wasm_i32x4_sub(wasm_i32x4_sub(y_lo, times(u_lo, 22)), times(v_lo, 46)),
                   wasm_i32x4_sub(wasm_i32x4_sub(y_hi, times(u_hi, 22)), times(v_hi, 46)));
  c.blue = finish(wasm_i32x4_add(y_lo, times(u_lo, 113)), wasm_i32x4_add(y_hi, times(u_hi, 113)));
  return c;
}

template <PixelLayout layout>
inline void store8(const Channels& c, uint8_t* out) {
  constexpr bool red_first = layout == PixelLayout::rgb || layout == PixelLayout::rgba;
  // Bytes 0..7 the first channel, 8..15 green; the third channel twice.
  const v128_t first_green = wasm_u8x16_narrow_i16x8(red_first ? c.red : c.blue, c.green);
  const v128_t third = wasm_u8x16_narrow_i16x8(red_first ? c.blue : c.red, wasm_i16x8_splat(255));
  if constexpr (layout == PixelLayout::rgba || layout == PixelLayout::bgra) {
    // `third` holds the third channel in bytes 0..7 and opaque alpha in 8..15.
    wasm_v128_store(out,
                    wasm_i8x16_shuffle(first_green, third, 0, 8, 16, 24, 1, 9, 17, 25, 2, 10, 18, 26, 3, 11, 19, 27));
    wasm_v128_store(out + 16,
                    wasm_i8x16_shuffle(first_green, third, 4, 12, 20, 28, 5, 13, 21, 29, 6, 14, 22, 30, 7, 15, 23, 31));
  } else {
    wasm_v128_store(out,
                    wasm_i8x16_shuffle(first_green, third, 0, 8, 16, 1, 9, 17, 2, 10, 18, 3, 11, 19, 4, 12, 20, 5));
    const v128_t rest = wasm_i8x16_shuffle(first_green, third, 13, 21, 6, 14, 22, 7, 15, 23, 0, 0, 0, 0, 0, 0, 0, 0);
    wasm_v128_store64_lane(out + 16, rest, 0);
  }
}

template <PixelLayout layout>
void convert_row_wasm(const int16_t* luma, const int16_t* cb, const int16_t* cr, int32_t count, uint8_t* out) {
  constexpr int bytes = bytes_per_pixel(layout);
  int32_t x = 0;
  for (; x + 8 <= count; x += 8) store8<layout>(convert8(luma + x, cb + x / 2, cr + x / 2), out + bytes * x);
  // The last pixels one by one; x is even, so they start on a difference of
  // their own.
  if (x < count)
    plain_colour_kernels().for_layout(layout)(luma + x, cb + x / 2, cr + x / 2, count - x, out + bytes * x);
}

ColourKernels wasm_kernels() {
  ColourKernels k = plain_colour_kernels();
  k.name = "wasm-simd";
  k.row[static_cast<size_t>(PixelLayout::rgb)] = convert_row_wasm<PixelLayout::rgb>;
  k.row[static_cast<size_t>(PixelLayout::bgr)] = convert_row_wasm<PixelLayout::bgr>;
  k.row[static_cast<size_t>(PixelLayout::rgba)] = convert_row_wasm<PixelLayout::rgba>;
  k.row[static_cast<size_t>(PixelLayout::bgra)] = convert_row_wasm<PixelLayout::bgra>;
  return k;
}

}  // namespace

std::vector<ColourKernels> colour_kernel_twins() { return {wasm_kernels()}; }

}  // namespace tolm

#endif
