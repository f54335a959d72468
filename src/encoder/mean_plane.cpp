// SPDX-License-Identifier: BSD-3-Clause
#include "encoder/mean_plane.h"

#include <cstddef>
#include <type_traits>

namespace tolm {

namespace {

// The walk of for_each_mean_residual without the residuals over rows first
// .. end - 1, a chain from block to block: with the step known to the
// compiler where it can be (QuantShift an integral_constant), so that its
// divisions become shifts, and the reconstruction to the left kept at hand
// rather than read back from the plane.
template <class QuantShift>
void reconstruct_rows(MeanPlane& plane, QuantShift quant_shift, int32_t first_row, int32_t end_row) {
  const size_t w = static_cast<size_t>(plane.width);
  if (w == 0) return;
  auto reconstruct = [quant_shift](int16_t& mean, int32_t prediction) {
    mean = static_cast<int16_t>(quantise_residual(mean - prediction, prediction, quant_shift).reconstruction);
    return int32_t{mean};
  };
  for (int32_t i = first_row; i < end_row; ++i) {
    int16_t* row = plane.values.data() + static_cast<size_t>(i) * w;
    if (i == 0) {
      int32_t left = reconstruct(row[0], 0);
      for (size_t j = 1; j < w; ++j) left = reconstruct(row[j], left);
      continue;
    }
    const int16_t* up = row - w;
    int32_t left = reconstruct(row[0], up[0]);
    for (size_t j = 1; j < w; ++j) left = reconstruct(row[j], (left + up[j]) >> 1);
  }
}

}  // namespace

MeanPlane size_block_means(int32_t blocks_x, int32_t blocks_y) {
  MeanPlane means;
  means.width = blocks_x;
  means.height = blocks_y;
  means.values.resize(static_cast<size_t>(blocks_x) * static_cast<size_t>(blocks_y));
  return means;
}

void compute_block_means(const SamplePlane& plane, MeanPlane& means, int32_t first_row, int32_t end_row) {
  for (int32_t i = first_row; i < end_row; ++i) {
    int16_t* out = means.values.data() + static_cast<size_t>(i) * static_cast<size_t>(means.width);
    for (int32_t j = 0; j < means.width; ++j) {
      int32_t sum = 0;
      for (int32_t r = 0; r < 4; ++r) {
        const auto* row = plane.row(4 * i + r) + 4 * j;
        sum += row[0] + row[1] + row[2] + row[3];
      }
      out[j] = static_cast<int16_t>((sum + 8) / 16);
    }
  }
}

MeanPlane compute_block_means(const SamplePlane& plane, int32_t blocks_x, int32_t blocks_y) {
  MeanPlane means = size_block_means(blocks_x, blocks_y);
  compute_block_means(plane, means, 0, blocks_y);
  return means;
}

void reconstruct_means(MeanPlane& plane, int32_t quant_shift, int32_t first_row, int32_t end_row) {
  // The shifts the settings give, and any other.
  switch (quant_shift) {
    case 0: reconstruct_rows(plane, std::integral_constant<int32_t, 0>(), first_row, end_row); break;
    case 1: reconstruct_rows(plane, std::integral_constant<int32_t, 1>(), first_row, end_row); break;
    case 2: reconstruct_rows(plane, std::integral_constant<int32_t, 2>(), first_row, end_row); break;
    case 3: reconstruct_rows(plane, std::integral_constant<int32_t, 3>(), first_row, end_row); break;
    default: reconstruct_rows(plane, quant_shift, first_row, end_row); break;
  }
}

void reconstruct_means(MeanPlane& plane, int32_t quant_shift) {
  reconstruct_means(plane, quant_shift, 0, plane.height);
}

void code_mean_residuals(MeanPlane& plane, int32_t quant_shift, RunCoder coder) {
  int32_t last = 1;
  for_each_mean_residual(plane, quant_shift, [&](int32_t residual) {
    code_residual(coder, residual);
    last = residual;
  });
  if (!plane.values.empty() && last == 0) code_residual(coder, 0, true);
}

}  // namespace tolm
