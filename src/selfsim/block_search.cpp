#include "selfsim/block_search.h"

#include "format/block_codes.h"
#include "selfsim/pursuit.h"

namespace tolm {

void search_plane(const SamplePlane& samples, const int16_t* means, const SearchParameters& sp,
                  const Codebook& codebook, std::vector<BlockRecord>& records,
                  const std::function<void(int)>& progress) {
  const float q = sp.quality;
  const int32_t bx = sp.blocks.x, by = sp.blocks.y;
  const int32_t tw = sp.tile.x, th = sp.tile.y;
  CandidateSet candidates;
  size_t next = 0;  // search position
  for (int32_t m = 0; m < by; m += th) {
    if (progress) {
      progress(static_cast<int>(static_cast<int64_t>(m) * sp.progress_range.span / by + sp.progress_range.start));
    }
    for (int32_t t = 0; t < bx; t += tw) {
      for (int32_t i = 0; i < th; ++i) {
        for (int32_t k = 0; k < tw; ++k, ++next) {
          const int32_t row = m + i, column = t + k;
          const size_t raster = static_cast<size_t>(row) * static_cast<size_t>(bx) + static_cast<size_t>(column);
          BlockRecord& record = records[next];
          SearchTarget target;
          target.dc = means[raster];
          int32_t energy = 0;
          for (int32_t r = 0; r < 4; ++r) {
            const int16_t* s = samples.row(4 * row + r) + 4 * column;
            for (int32_t c = 0; c < 4; ++c) {
              const int32_t d = s[c] - target.dc;
              const size_t at = static_cast<size_t>(4 * r + c);
              target.dev[at] = static_cast<int16_t>(d);
              target.residual[at] = static_cast<float>(d);
              energy += d * d;
            }
          }
          target.energy = static_cast<float>(energy);
          uint8_t code;
          if (target.energy < q) {
            record.kind = code_smooth;
            code = code_smooth;
          } else if (sp.mode == SearchMode::fast) {
            code = store_raw(record, target);
          } else {
            code = code_block(record, target, codebook, candidates, q, sp.coef_shift, sp.mode == SearchMode::thorough,
                              *sp.kernels);
          }
          records[raster].code = code;
        }
      }
    }
  }
}

}  // namespace tolm
