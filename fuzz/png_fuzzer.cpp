// SPDX-License-Identifier: BSD-3-Clause
// Reads arbitrary bytes as a PNG file; what reads must write and read back
// to the same pixels, with nothing to note. The rows an encode of the file
// reads from libpng as it goes must be those pixels too, and a file the
// whole read refuses must be refused by them.
#include <cstddef>
#include <cstdint>

#include "imageio/formats.h"
#include "row_source_check.h"
#include "tolm/imageio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolm::ReadOptions options;
  options.memory_limit = 16u << 20;
  tolm::Result<tolm::RgbImage> image = tolm::read_png({data, size}, options);
  fuzz::check_row_source_of(tolm::open_png_rows, data, size, options, image);
  if (!image.ok()) return 0;
  const tolm::RgbImage& i = image.value();
  if (i.width <= 0 || i.height <= 0 || i.pixels.size() != size_t(i.width) * i.height * 3) __builtin_trap();
  if (i.pixels.size() > (1u << 20)) return 0;  // the round trip on small images only, to keep runs fast
  tolm::Result<std::vector<uint8_t>> png = tolm::write_png(i);
  if (!png.ok()) __builtin_trap();
  tolm::ImageNotes notes;
  tolm::Result<tolm::RgbImage> back = tolm::read_png(png.value(), options, &notes);
  if (!back.ok() || back.value().pixels != i.pixels) __builtin_trap();
  // What the writer writes holds nothing a TLM file does not keep.
  if (notes.alpha || notes.greyscale || notes.icc_profile || !notes.metadata.empty()) __builtin_trap();
  return 0;
}
