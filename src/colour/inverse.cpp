// SPDX-License-Identifier: BSD-3-Clause
#include "colour/inverse.h"

namespace tolm {

// Hands one row of coding units to the layout's colour kernel, one pixel row at a time.
void convert_unit_row(const ColourKernels& kernels, const UnitRowSamples& s, int64_t first_row, int32_t first_column,
                      const PixelTarget& target) {
  const ColourRowKernel convert = kernels.for_layout(target.layout);
  const int chroma_shift = s.rows == 8 ? 1 : 0;
  const ptrdiff_t column = static_cast<ptrdiff_t>(first_column) * bytes_per_pixel(target.layout);
  for (int y = 0; y < s.rows; ++y) {
    // With 8 rows, luma rows 6 and 7 share colour row 3; with 4, each has its own.
    const ptrdiff_t c = (y >> chroma_shift) * (s.stride / 2);
    convert(s.luma + y * s.stride, s.cb + c, s.cr + c, s.width, target.row(first_row + y) + column);
  }
}

}  // namespace tolm
