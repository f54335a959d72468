#include "tolm/tolm.h"

namespace tolm {

Result<std::vector<uint8_t>> encode(RgbImage, const EncodeOptions&) {
  return Status::error("encoding is not implemented yet");
}

Status encode_file(const std::string& input, const std::string&, const EncodeOptions&) {
  Result<RgbImage> image = read_bmp_file(input);
  if (!image.ok()) return image.status();
  return Status::error("encoding is not implemented yet");
}

}  // namespace tolm
