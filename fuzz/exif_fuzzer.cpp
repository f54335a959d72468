// SPDX-License-Identifier: BSD-3-Clause
// Walks arbitrary bytes as the marker segments of a JPEG file and reads them
// as an EXIF block; an orientation found turns a small image. Any outcome
// but a crash, a sanitizer report, a hang, an orientation out of range or a
// turned image that is not the same pixels in another order is fine.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imageio/metadata.h"
#include "imageio/orientation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolm::ImageNotes notes;
  tolm::scan_jpeg_metadata({data, size}, notes);
  const int block = tolm::exif_orientation({data, size});
  if (notes.orientation < 0 || notes.orientation > 8 || block < 0 || block > 8) __builtin_trap();
  if (notes.orientation != 0 && notes.metadata.empty()) __builtin_trap();

  tolm::RgbImage image;
  image.width = 3;
  image.height = 2;
  for (uint8_t i = 0; i < 18; ++i) image.pixels.push_back(i);
  if (!tolm::orient_pixels(image, notes.orientation).ok()) return 0;
  const bool swapped = tolm::orientation_swaps_sides(notes.orientation);
  if (image.width != (swapped ? 2 : 3) || image.height != (swapped ? 3 : 2) || image.pixels.size() != 18)
    __builtin_trap();
  // Whole pixels move: each keeps its three samples in order.
  for (size_t p = 0; p < 18; p += 3) {
    if (image.pixels[p] % 3 != 0 || image.pixels[p + 1] != image.pixels[p] + 1 ||
        image.pixels[p + 2] != image.pixels[p] + 2)
      __builtin_trap();
  }
  std::vector<uint8_t> sorted = image.pixels;
  std::sort(sorted.begin(), sorted.end());
  for (uint8_t i = 0; i < 18; ++i) {
    if (sorted[i] != i) __builtin_trap();
  }
  return 0;
}
