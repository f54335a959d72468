// SPDX-License-Identifier: BSD-3-Clause
// Checks shared by the image readers.
#pragma once

#include <cstdint>
#include <string>

#include "format/limits.h"
#include "tolm/imageio.h"
#include "tolm/tolm.h"

namespace tolm {

// Refuses an image whose declared size the codec cannot hold, or that has
// more pixels than the caller's limit allows (0: no limit).
inline Status check_image_size(const char* kind, int64_t width, int64_t height, uint64_t max_pixels) {
  if (width > max_image_side || height > max_image_side) {
    return Status::error(StatusCode::unsupported, std::string(kind) + " image of " + std::to_string(width) + " x " +
                                                      std::to_string(height) +
                                                      " pixels is too large: width and height must be at most 65535");
  }
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (max_pixels != 0 && pixels > max_pixels) {
    return Status::error(StatusCode::limit_exceeded, std::string(kind) + " image of " + std::to_string(width) + " x " +
                                                         std::to_string(height) + " pixels is above the limit of " +
                                                         std::to_string(max_pixels) + " pixels");
  }
  return Status();
}

// As above with the read's own limits, and then the caller's check of the
// size (ReadOptions::size_check), still before anything sized from it is
// allocated.
inline Status check_image_size(const char* kind, int64_t width, int64_t height, const ReadOptions& options) {
  TOLM_RETURN_IF_ERROR(check_image_size(kind, width, height, options.max_pixels));
  if (!options.size_check) return Status();
  return options.size_check(static_cast<int32_t>(width), static_cast<int32_t>(height));
}

// Refuses an image whose pixel buffer does not hold width x height pixels,
// before a writer reads it.
inline Status check_rgb_image(const RgbImage& image) {
  if (image.width <= 0 || image.height <= 0) {
    return Status::error(StatusCode::invalid_argument,
                         "invalid image size " + std::to_string(image.width) + " x " + std::to_string(image.height));
  }
  const uint64_t needed = static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height) * 3;
  if (image.pixels.size() != needed) {
    return Status::error(StatusCode::invalid_argument, "invalid image: its pixel buffer of " +
                                                           std::to_string(image.pixels.size()) +
                                                           " bytes does not hold " + std::to_string(image.width) +
                                                           " x " + std::to_string(image.height) + " pixels");
  }
  if (!image.alpha.empty() && image.alpha.size() != needed / 3) {
    return Status::error(StatusCode::invalid_argument,
                         "invalid image: its alpha of " + std::to_string(image.alpha.size()) + " bytes does not hold " +
                             std::to_string(image.width) + " x " + std::to_string(image.height) + " pixels");
  }
  return Status();
}

}  // namespace tolm
