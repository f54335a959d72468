#include "io/files.h"
#include "tolm/tolm.h"

namespace tolm {

Result<RgbImage> decode(std::span<const uint8_t>, const DecodeOptions&) {
  return Status::error("decoding is not implemented yet");
}

Status decode_file(const std::string& input, const std::string&, const DecodeOptions&) {
  Result<std::vector<uint8_t>> file = read_file(input);
  if (!file.ok()) return file.status();
  return Status::error("decoding is not implemented yet");
}

}  // namespace tolm
