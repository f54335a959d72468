#include "colour/inverse.h"

namespace tolm {

void convert_unit_row(const ColourKernels& kernels, const UnitRowSamples& s, int64_t first_row,
                      const PixelTarget& target) {
  const ColourRowKernel convert = kernels.for_layout(target.layout);
  const int chroma_shift = s.rows == 8 ? 1 : 0;
  const ptrdiff_t chroma_width = s.width / 2;
  for (int y = 0; y < s.rows; ++y) {
    const ptrdiff_t c = (y >> chroma_shift) * chroma_width;
    convert(s.luma + static_cast<ptrdiff_t>(y) * s.width, s.cb + c, s.cr + c, s.width, target.row(first_row + y));
  }
}

}  // namespace tolm
