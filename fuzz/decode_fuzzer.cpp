// Decodes arbitrary bytes as a compressed file. Any outcome but a crash, a
// sanitizer report, a hang or an allocation beyond the limit is fine.
#include <cstddef>
#include <cstdint>

#include "tolm/tolm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolm::DecodeOptions options;
  options.memory_limit = 2u << 20;  // images of some 600 000 pixels at most, to keep runs fast
  tolm::Result<tolm::RgbImage> image = tolm::decode({data, size}, options);
  if (image.ok() && image.value().pixels.size() != size_t(image.value().width) * image.value().height * 3) {
    __builtin_trap();
  }
  return 0;
}
