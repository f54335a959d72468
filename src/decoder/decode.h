// SPDX-License-Identifier: BSD-3-Clause
// The decoder's entry points: a compressed file in memory into pixels.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "colour/inverse.h"
#include "dsp/kernels.h"
#include "tolm/tolm.h"

namespace tolm {

// Gives the decode where to put an image of the given size; called once,
// after the file's header, block codes and means have been read and checked
// and the memory check has counted 3 bytes per pixel for the output.
using TargetAllocator = std::function<Result<PixelTarget>(int32_t width, int32_t height)>;

// Decodes into the pixels the allocator provides, writing each pixel once.
// `exact_threads` above 0 rebuilds on that many threads whatever the image's
// size (for tests and the differential fuzzer); otherwise the options' count
// is used where the image is large enough for threads to pay.
// The memory check counts `output_bytes_per_pixel` for what the allocator
// provides (0 for a buffer the caller holds already).
Status decode_into(std::span<const uint8_t> file, const DecodeOptions& options, const KernelTable& kernels,
                   const TargetAllocator& allocate, int exact_threads = 0, int output_bytes_per_pixel = 3);

// The decoded rows in bands, for an output that need not hold the whole
// image: each band is converted into a buffer of the walk's own and handed
// to `band`, the bands in any order and, on several threads, several at
// once; each row comes once. Rows are `row_bytes` apart (at least the width
// times the layout's bytes per pixel; the bytes past each row's pixels are
// zero); a band `rows` rows from `first_row` on is `rows * row_bytes` bytes,
// its first row first, or with `bottom_up` its last row first, as files that
// store rows bottom-up hold them.
struct RowBands {
  PixelLayout layout = PixelLayout::rgb;
  size_t row_bytes = 0;
  bool bottom_up = false;
  std::function<Status(int32_t first_row, int32_t rows, const uint8_t* pixels)> band;
};

// Decodes into bands. `start` is called once with the image's size before
// any band, after the same checks as decode_into's allocator, with
// `row_bytes` still to set; a failed status from it or from a band ends the
// decode with that status.
Status decode_into_bands(std::span<const uint8_t> file, const DecodeOptions& options, const KernelTable& kernels,
                         const std::function<Status(int32_t width, int32_t height, RowBands& bands)>& start,
                         int exact_threads = 0);

// Decodes into an RgbImage.
Result<RgbImage> decode_image(std::span<const uint8_t> file, const DecodeOptions& options, const KernelTable& kernels);

}  // namespace tolm
