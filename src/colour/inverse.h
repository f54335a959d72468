// SPDX-License-Identifier: BSD-3-Clause
// Inverse colour conversion: the rebuilt luma and colour-difference samples
// of one row of coding units into pixels, written straight into the output
// in its final layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsp/colour_kernels.h"

namespace tolm {

// Where decoded pixels go: image row y starts at top_row + y * stride, and
// holds the row's pixels one after the other in `layout`. A negative stride
// stores the image bottom-up (as a BMP file does); bytes between the end of
// one row's pixels and the next row are never written.
struct PixelTarget {
  uint8_t* top_row = nullptr;
  ptrdiff_t stride = 0;
  PixelLayout layout = PixelLayout::rgb;

  uint8_t* row(int64_t y) const { return top_row + static_cast<ptrdiff_t>(y) * stride; }
};

// The samples of (part of) one row of coding units, as the block walk
// rebuilds them: `rows` luma rows (4 or 8) of `width` samples, and 4 rows of
// width / 2 samples of each colour difference; luma rows lie `stride`
// samples apart, colour-difference rows stride / 2.
struct UnitRowSamples {
  const int16_t* luma = nullptr;
  const int16_t* cb = nullptr;
  const int16_t* cr = nullptr;
  int32_t width = 0;
  ptrdiff_t stride = 0;
  int32_t rows = 4;
};

// Converts the samples into the pixels of image rows first_row ..
// first_row + rows - 1 from column first_column on. The colour differences
// are repeated over 2 x 1 pixels (4 rows) or 2 x 2 pixels (8 rows).
void convert_unit_row(const ColourKernels& kernels, const UnitRowSamples& samples, int64_t first_row,
                      int32_t first_column, const PixelTarget& target);

}  // namespace tolm
