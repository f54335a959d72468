// SPDX-License-Identifier: BSD-3-Clause
// The prediction and quantisation of block means, shared by the mean coder,
// stream assembly and the decoder.
#pragma once

#include <cstdint>

namespace tolm {

// The prediction of the mean at block row i, column j of a plane `width`
// blocks across, from the reconstructed values before it in raster order.
template <class T>
inline int32_t predict_mean(const T* plane, int32_t width, int32_t i, int32_t j) {
  if (i == 0) return j == 0 ? 0 : plane[j - 1];
  if (j == 0) return plane[static_cast<int64_t>(i - 1) * width];
  const int64_t at = static_cast<int64_t>(i) * width + j;
  return (static_cast<int32_t>(plane[at - 1]) + static_cast<int32_t>(plane[at - width])) >> 1;
}

struct QuantisedMean {
  int32_t residual = 0;
  int32_t reconstruction = 0;
};

// Quantises d = mean - prediction with the step 1 << quant_shift, halves away
// from zero, undoing the rounding when it would leave 0..255.
inline QuantisedMean quantise_residual(int32_t d, int32_t prediction, int32_t quant_shift) {
  const int32_t step = 1 << quant_shift;
  const int32_t half = step >> 1;
  int32_t s = d >= 0 ? (d + half) / step : (d - half) / step;
  int32_t r = prediction + s * step;
  if (r < 0 || r > 255) {
    s = d / step;
    r = prediction + s * step;
  }
  return {s, r};
}

}  // namespace tolm
