// The plane of block means and its differential coding.
#pragma once

#include <cstdint>
#include <vector>

#include "colour/planes.h"
#include "format/huffman.h"

namespace tolm {

// One int16 value per block of a plane, row-major.
struct MeanPlane {
  int32_t width = 0;   // blocks across
  int32_t height = 0;  // blocks down
  std::vector<int16_t> values;

  int16_t at(int32_t i, int32_t j) const { return values[static_cast<size_t>(i) * width + j]; }
};

// The rounded mean of every 4 x 4 block of the plane.
MeanPlane compute_block_means(const SamplePlane& plane, int32_t blocks_x, int32_t blocks_y);

// Runs the differential pass over the plane in raster order: each mean is
// replaced by its reconstruction and each residual counted through the
// zero-run scheme into the two models.
void code_mean_plane(MeanPlane& means, int32_t quant_shift, SymbolModel& mean_model, SymbolModel& run_model);

}  // namespace tolm
