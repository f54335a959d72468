// SPDX-License-Identifier: BSD-3-Clause
// Reads arbitrary bytes as a binary PGM or PPM file; what reads must write
// and read back to the same pixels. The rows an encode of the file reads as
// it goes must be those pixels too, and a file the whole read refuses must
// be refused by them.
#include <cstddef>
#include <cstdint>

#include "imageio/formats.h"
#include "row_source_check.h"
#include "tolm/imageio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolm::ReadOptions options;
  options.memory_limit = 16u << 20;
  tolm::Result<tolm::RgbImage> image = tolm::read_ppm({data, size}, options);
  const tolm::ChunkReader in(std::span<const uint8_t>(data, size));
  tolm::RowSource source;
  if (tolm::open_ppm_rows(in, options, nullptr, source).ok()) {
    fuzz::check_row_source(source, image, 1 + static_cast<int>(size % 8));
  }
  if (!image.ok()) return 0;
  const tolm::RgbImage& i = image.value();
  if (i.width <= 0 || i.height <= 0 || i.pixels.size() != size_t(i.width) * i.height * 3) __builtin_trap();
  tolm::Result<tolm::RgbImage> back = tolm::read_ppm(tolm::write_ppm(i).value(), options);
  if (!back.ok() || back.value().pixels != i.pixels) __builtin_trap();
  return 0;
}
