// Checks shared by the image readers.
#pragma once

#include <cstdint>
#include <string>

#include "format/limits.h"
#include "tolm/tolm.h"

namespace tolm {

// Refuses an image whose declared size the codec cannot hold.
inline Status check_image_size(const char* kind, int64_t width, int64_t height) {
  if (width > max_image_side || height > max_image_side) {
    return Status::error(std::string(kind) + " image of " + std::to_string(width) + " x " + std::to_string(height) +
                         " pixels is too large: width and height must be at most 65535");
  }
  return Status();
}

}  // namespace tolm
