// SPDX-License-Identifier: BSD-3-Clause
// Reads arbitrary bytes as a JPEG file, its EXIF orientation applied. Any
// outcome but a crash, a sanitizer report, a leak, a hang, an allocation
// beyond the limit or an orientation found and not applied is fine. The
// rows an encode of the file reads from libjpeg as it goes must be the
// pixels of the whole read, and a file it refuses must be refused by them.
#include <cstddef>
#include <cstdint>

#include "imageio/formats.h"
#include "row_source_check.h"
#include "tolm/imageio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolm::ReadOptions options;
  options.memory_limit = 16u << 20;
  tolm::ImageNotes notes;
  tolm::Result<tolm::RgbImage> image = tolm::read_jpeg({data, size}, options, &notes);
  fuzz::check_row_source_of(tolm::open_jpeg_rows, data, size, options, image);
  if (image.ok()) {
    const tolm::RgbImage& i = image.value();
    if (i.width <= 0 || i.height <= 0 || i.pixels.size() != size_t(i.width) * i.height * 3) __builtin_trap();
    if (notes.orientation_applied != (notes.orientation >= 2)) __builtin_trap();
  }
  return 0;
}
