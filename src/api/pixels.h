// Callers' pixel buffers: checks and conversions between their layouts and
// the codec's RGB images.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tolm/tolm.h"

namespace tolm {

// Refuses a buffer that is null, has no pixels, or a stride shorter than
// its rows.
Status check_view(const void* pixels, int32_t width, int32_t height, ptrdiff_t stride, PixelLayout layout);

// The view's pixels as an RGB image (grey repeated, alpha dropped).
RgbImage to_rgb_image(const ImageView& view);

// Stores an image of the buffer's size into it in the buffer's layout.
void store_rgb_image(const RgbImage& image, const PixelBuffer& out);

// The grey value written for a decoded pixel: the codec's own luma.
inline uint8_t grey_of(uint32_t r, uint32_t g, uint32_t b) {
  return static_cast<uint8_t>((19 * r + 38 * g + 7 * b + 32) >> 6);
}

}  // namespace tolm
