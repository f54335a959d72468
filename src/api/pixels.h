// SPDX-License-Identifier: BSD-3-Clause
// Callers' pixel buffers: checks, and the conversion of an image view into
// the codec's RGB image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tolm/tolm.h"

namespace tolm {

// Refuses a buffer that is null, has no pixels, a stride shorter than its
// rows, or rows that would reach past what a pointer can address.
Status check_view(const void* pixels, int32_t width, int32_t height, ptrdiff_t stride, PixelLayout layout);

// The view's pixels as an RGB image (grey repeated, alpha dropped).
RgbImage to_rgb_image(const ImageView& view);

}  // namespace tolm
