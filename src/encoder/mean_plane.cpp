#include "encoder/mean_plane.h"

namespace tolm {

MeanPlane compute_block_means(const SamplePlane& plane, int32_t blocks_x, int32_t blocks_y) {
  MeanPlane means;
  means.width = blocks_x;
  means.height = blocks_y;
  means.values.resize(static_cast<size_t>(blocks_x) * static_cast<size_t>(blocks_y));
  for (int32_t i = 0; i < blocks_y; ++i) {
    for (int32_t j = 0; j < blocks_x; ++j) {
      int32_t sum = 0;
      for (int32_t r = 0; r < 4; ++r) {
        const auto* row = plane.row(4 * i + r) + 4 * j;
        sum += row[0] + row[1] + row[2] + row[3];
      }
      means.values[static_cast<size_t>(i) * static_cast<size_t>(blocks_x) + static_cast<size_t>(j)] =
          static_cast<int16_t>((sum + 8) / 16);
    }
  }
  return means;
}

void reconstruct_means(MeanPlane& plane, int32_t quant_shift) {
  for_each_mean_residual(plane, quant_shift, [](int32_t) {});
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
