// SPDX-License-Identifier: BSD-3-Clause
// Decodes arbitrary bytes as a compressed file. Any outcome but a crash, a
// sanitizer report, a hang or an allocation beyond the limit is fine; a file
// that decodes must also be described by inspect, consistently, and its
// extension block read whatever its damage, to the same size.
#include <cstddef>
#include <cstdint>

#include "tolm/inspect.h"
#include "tolm/tolm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolm::DecodeOptions options;
  options.memory_limit = 2u << 20;  // images of some 600 000 pixels at most, to keep runs fast
  tolm::Result<tolm::RgbImage> image = tolm::decode({data, size}, options);
  if (!image.ok()) return 0;
  if (image.value().pixels.size() != size_t(image.value().width) * image.value().height * 3) __builtin_trap();
  tolm::Result<tolm::FileInfo> info = tolm::inspect({data, size});
  if (!info.ok() || info.value().true_width != image.value().width ||
      info.value().true_height != image.value().height) {
    __builtin_trap();
  }
  tolm::Result<tolm::FileMetadata> metadata = tolm::read_metadata({data, size});
  if (!metadata.ok() || metadata.value().width != image.value().width ||
      metadata.value().height != image.value().height ||
      metadata.value().extension_size != info.value().extension_size) {
    __builtin_trap();
  }
  for (const tolm::PlaneBlocks& b : info.value().planes) {
    uint64_t total = b.smooth + b.raw;
    for (uint64_t n : b.coded) total += n;
    if (total != uint64_t(b.blocks_x) * uint64_t(b.blocks_y)) __builtin_trap();
  }
  return 0;
}
