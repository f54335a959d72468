#include "encoder/mean_plane.h"

#include "format/means.h"
#include "format/zero_run.h"

namespace tolm {

MeanPlane compute_block_means(const SamplePlane& plane, int32_t blocks_x, int32_t blocks_y) {
  MeanPlane means;
  means.width = blocks_x;
  means.height = blocks_y;
  means.values.resize(static_cast<size_t>(blocks_x) * blocks_y);
  for (int32_t i = 0; i < blocks_y; ++i) {
    for (int32_t j = 0; j < blocks_x; ++j) {
      int32_t sum = 0;
      for (int32_t r = 0; r < 4; ++r) {
        const int16_t* row = plane.row(4 * i + r) + 4 * j;
        sum += row[0] + row[1] + row[2] + row[3];
      }
      means.values[static_cast<size_t>(i) * blocks_x + j] = static_cast<int16_t>((sum + 8) / 16);
    }
  }
  return means;
}

void code_mean_plane(MeanPlane& means, int32_t quant_shift, SymbolModel& mean_model, SymbolModel& run_model) {
  RunCoder coder = counting_coder(mean_model, run_model);
  int32_t last = 0;
  for (int32_t i = 0; i < means.height; ++i) {
    for (int32_t j = 0; j < means.width; ++j) {
      const int32_t prediction = predict_mean(means.values.data(), means.width, i, j);
      int16_t& mean = means.values[static_cast<size_t>(i) * means.width + j];
      const QuantisedMean q = quantise_residual(mean - prediction, prediction, quant_shift);
      code_residual(coder, q.residual);
      mean = static_cast<int16_t>(q.reconstruction);
      last = q.residual;
    }
  }
  if (last == 0) code_residual(coder, 0, true);
}

}  // namespace tolm
