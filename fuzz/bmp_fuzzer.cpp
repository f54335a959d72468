// SPDX-License-Identifier: BSD-3-Clause
// Reads arbitrary bytes as a BMP file of any header, depth and compression.
#include <cstddef>
#include <cstdint>

#include "tolm/imageio.h"
#include "tolm/tolm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolm::ReadOptions options;
  // A run-length file may claim any size: an end of bitmap right away fills
  // it with one colour. The limit keeps such inputs small.
  options.memory_limit = 1u << 20;
  tolm::Result<tolm::RgbImage> image = tolm::read_bmp({data, size}, options);
  if (image.ok()) {
    const tolm::RgbImage& i = image.value();
    if (i.width <= 0 || i.height <= 0 || i.pixels.size() != size_t(i.width) * i.height * 3) __builtin_trap();
  }
  return 0;
}
