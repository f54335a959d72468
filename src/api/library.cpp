// The public entry points of the codec library.
#include <algorithm>
#include <memory>
#include <new>

#include "api/decode_into.h"
#include "decoder/decode.h"
#include "dsp/kernels.h"
#include "encoder/encode.h"
#include "tolm/tolm.h"
#include "tolm/version.h"

namespace tolm {

Result<std::vector<uint8_t>> encode(RgbImage image, const EncodeOptions& options) {
  std::unique_ptr<EncoderWorkspace> workspace;
  try {
    workspace = std::make_unique<EncoderWorkspace>();
  } catch (const std::bad_alloc&) {
    return Status::error("not enough memory");
  }
  return encode_image(std::move(image), options, kernels(), *workspace);
}

Result<RgbImage> decode(ByteView file, const DecodeOptions& options) {
  return decode_image({file.data, file.size}, options, kernels());
}

Status decode_into(ByteView file, const DecodeOptions& options, const TargetAllocator& allocate) {
  return decode_into({file.data, file.size}, options, kernels(), allocate);
}

const char* version() { return TOLM_VERSION_STRING; }

float quality_for_level(int level) {
  level = std::clamp(level, 0, 4);
  return static_cast<float>(350 * level) + 77.77778f;
}

}  // namespace tolm
