#include "selfsim/block_search.h"

#include <algorithm>

#include "selfsim/pursuit.h"

namespace tolm {

void search_plane(const SamplePlane& samples, const int16_t* means, std::vector<BlockRecord>& records,
                  const EncoderSettings& settings, int plane, const Codebook& codebook, SearchMode mode,
                  const std::function<void(int)>& progress) {
  const float q = settings.quality;
  const int32_t bx = settings.blocks[plane].x, by = settings.blocks[plane].y;
  const int32_t tw = settings.unit[plane].x, th = settings.unit[plane].y;
  const ProgressRange range = plane_progress[plane];
  CandidateSet candidates;
  size_t next = 0;  // search position
  for (int32_t m = 0; m < by; m += th) {
    if (progress) progress(static_cast<int>(static_cast<int64_t>(m) * range.span / by + range.start));
    for (int32_t t = 0; t < bx; t += tw) {
      for (int32_t i = 0; i < th; ++i) {
        for (int32_t k = 0; k < tw; ++k, ++next) {
          const int32_t row = m + i, column = t + k;
          BlockRecord& record = records[next];
          SearchTarget target;
          target.dc = means[static_cast<size_t>(row) * bx + column];
          int32_t energy = 0;
          for (int32_t r = 0; r < 4; ++r) {
            const int16_t* s = samples.row(4 * row + r) + 4 * column;
            for (int32_t c = 0; c < 4; ++c) {
              const int32_t d = s[c] - target.dc;
              target.dev[4 * r + c] = static_cast<int16_t>(d);
              target.residual[4 * r + c] = static_cast<float>(d);
              energy += d * d;
            }
          }
          target.energy = static_cast<float>(energy);
          uint8_t code;
          if (target.energy < q) {
            record.kind = 0;
            code = 0;
          } else if (mode == SearchMode::fast) {
            code = store_raw(record, target);
          } else {
            code =
                code_block(record, target, codebook, candidates, q, settings.coef_shift, mode == SearchMode::thorough);
          }
          records[static_cast<size_t>(row) * bx + column].code = code;
        }
      }
    }
  }
}

}  // namespace tolm
