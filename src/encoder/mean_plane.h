// SPDX-License-Identifier: BSD-3-Clause
// The plane of block means and its differential coding.
#pragma once

#include <cstdint>
#include <vector>

#include "colour/planes.h"
#include "format/means.h"
#include "format/zero_run.h"

namespace tolm {

// One int16 value per block of a plane, row-major.
struct MeanPlane {
  int32_t width = 0;   // blocks across
  int32_t height = 0;  // blocks down
  std::vector<int16_t> values;

  int16_t at(int32_t i, int32_t j) const {
    return values[static_cast<size_t>(i) * static_cast<size_t>(width) + static_cast<size_t>(j)];
  }
};

// The rounded mean of every 4 x 4 block of the plane.
MeanPlane compute_block_means(const SamplePlane& plane, int32_t blocks_x, int32_t blocks_y);

// The same in parts, which may run on several threads at once: a plane of
// means sized for the block grid, then the means of block rows first ..
// end - 1 filled from the samples.
MeanPlane size_block_means(int32_t blocks_x, int32_t blocks_y);
void compute_block_means(const SamplePlane& plane, MeanPlane& means, int32_t first_row, int32_t end_row);

// The differential walk over a plane of means in raster order: for each block
// the prediction from the reconstructions before it, the quantised residual
// of the mean against it, and the reconstruction stored in the mean's place;
// f(residual) is called for each block. Run over a plane that holds
// reconstructions already, the walk gives the same residuals again and
// changes nothing, which is how the writing pass recovers what the first
// pass produced.
template <class F>
void for_each_mean_residual(MeanPlane& plane, int32_t quant_shift, F&& f) {
  for (int32_t i = 0; i < plane.height; ++i) {
    for (int32_t j = 0; j < plane.width; ++j) {
      const int32_t prediction = predict_mean(plane.values.data(), plane.width, i, j);
      int16_t& mean = plane.values[static_cast<size_t>(i) * static_cast<size_t>(plane.width) + static_cast<size_t>(j)];
      const QuantisedMean q = quantise_residual(mean - prediction, prediction, quant_shift);
      mean = static_cast<int16_t>(q.reconstruction);
      f(q.residual);
    }
  }
}

// Replaces each mean by its reconstruction.
void reconstruct_means(MeanPlane& plane, int32_t quant_shift);
// The same for rows first .. end - 1, those above already reconstructed.
void reconstruct_means(MeanPlane& plane, int32_t quant_shift, int32_t first_row, int32_t end_row);

// The walk with every residual fed to `coder` through the escape layer and
// the end step after a last residual of 0; counts or writes, as the coder
// does.
void code_mean_residuals(MeanPlane& plane, int32_t quant_shift, RunCoder coder);

}  // namespace tolm
