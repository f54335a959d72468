// SPDX-License-Identifier: BSD-3-Clause
#include "api/pixels.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace tolm {

// Judges a caller's buffer by arithmetic alone, without reading a pixel, then copies an acceptable
// one row by row into tightly packed three-byte pixels. check_view stops at its first failed test,
// and later tests lean on earlier ones, so their order matters. to_rgb_image tests nothing itself
// and relies on a view that would pass. In both, the pointer marks row 0 and a negative stride
// puts later rows at lower addresses.
Status check_view(const void* pixels, int32_t width, int32_t height, ptrdiff_t stride, PixelLayout layout) {
  // An enum can carry a number outside its named values, so this comes before bytes_per_pixel is
  // asked about the layout.
  if (layout != PixelLayout::rgb && layout != PixelLayout::bgr && layout != PixelLayout::rgba &&
      layout != PixelLayout::bgra && layout != PixelLayout::grey) {
    return Status::error(StatusCode::invalid_argument,
                         "unknown pixel layout " + std::to_string(static_cast<int>(layout)));
  }
  if (!pixels) return Status::error(StatusCode::invalid_argument, "the pixel buffer is null");
  if (width <= 0 || height <= 0) {
    return Status::error(StatusCode::invalid_argument,
                         "invalid image size " + std::to_string(width) + " x " + std::to_string(height));
  }
  const uint64_t row = static_cast<uint64_t>(width) * static_cast<uint64_t>(bytes_per_pixel(layout));
  // Negating after the cast avoids the signed overflow that the lowest ptrdiff_t would cause.
  const uint64_t magnitude = stride < 0 ? 0 - static_cast<uint64_t>(stride) : static_cast<uint64_t>(stride);
  if (magnitude < row) {
    return Status::error(
        StatusCode::invalid_argument,
        "row stride " + std::to_string(stride) + " is shorter than a row of " + std::to_string(row) + " bytes");
  }
  // The rows must lie within what a pointer can reach: from the first row's
  // start, (height - 1) strides and one row, without wrapping.
  const uint64_t steps = static_cast<uint64_t>(height) - 1;
  const uint64_t reach = static_cast<uint64_t>(PTRDIFF_MAX) - row;
  const uintptr_t start = reinterpret_cast<uintptr_t>(pixels);
  // Dividing keeps the test itself from overflowing, and the product below then fits. A single row
  // has no steps, so the division by zero is skipped.
  if (steps != 0 && magnitude > reach / steps) {
    return Status::error(StatusCode::invalid_argument, "row stride " + std::to_string(stride) +
                                                           " is too large: " + std::to_string(height) +
                                                           " rows of it span more bytes than a pointer can reach");
  }
  const uint64_t span = magnitude * steps;
  // With 50 rgb rows of width 100 and stride -304, span is 304 * 49 = 14896, so start must be at
  // least that.
  if (stride < 0 ? start < span : span + row > UINTPTR_MAX - start) {
    return Status::error(StatusCode::invalid_argument, "row stride " + std::to_string(stride) +
                                                           " is too large: " + std::to_string(height) +
                                                           " rows of it run past the end of the address range");
  }
  return Status();
}

RgbImage to_rgb_image(const ImageView& view) {
  RgbImage image;
  image.width = view.width;
  image.height = view.height;
  // The casts come first because the product can exceed the int32_t range.
  image.pixels.resize(static_cast<size_t>(view.width) * static_cast<size_t>(view.height) * 3);
  const size_t w = static_cast<size_t>(view.width);
  for (int32_t y = 0; y < view.height; ++y) {
    // The offset stays signed so that a bottom-up view steps backwards.
    const uint8_t* in = view.pixels + static_cast<ptrdiff_t>(y) * view.stride;
    uint8_t* out = image.pixels.data() + static_cast<size_t>(y) * w * 3;
    for (size_t x = 0; x < w; ++x, out += 3) {
      switch (view.layout) {
        case PixelLayout::rgb: out[0] = in[3 * x], out[1] = in[3 * x + 1], out[2] = in[3 * x + 2]; break;
        case PixelLayout::bgr: out[0] = in[3 * x + 2], out[1] = in[3 * x + 1], out[2] = in[3 * x]; break;
        case PixelLayout::rgba: out[0] = in[4 * x], out[1] = in[4 * x + 1], out[2] = in[4 * x + 2]; break;
        case PixelLayout::bgra: out[0] = in[4 * x + 2], out[1] = in[4 * x + 1], out[2] = in[4 * x]; break;
        case PixelLayout::grey: out[0] = out[1] = out[2] = in[x]; break;
      }
    }
  }
  return image;
}

}  // namespace tolm
