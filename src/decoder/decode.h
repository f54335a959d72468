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

// Decodes into an RgbImage.
Result<RgbImage> decode_image(std::span<const uint8_t> file, const DecodeOptions& options, const KernelTable& kernels);

}  // namespace tolm
