// The file front ends: image files in, compressed files out, and back.
#include <string>
#include <vector>

#include "imageio/bmp.h"
#include "io/files.h"
#include "tolm/imageio.h"

namespace tolm {

Status encode_file(const std::string& input, const std::string& output, const EncodeOptions& options) {
  Result<RgbImage> image = read_bmp_file(input);
  if (!image.ok()) return image.status();
  Result<std::vector<uint8_t>> file = encode(std::move(image).value(), options);
  if (!file.ok()) return file.status();
  return write_file(output, file.value());
}

Status decode_file(const std::string& input, const std::string& output, const DecodeOptions& options) {
  Result<std::vector<uint8_t>> file = read_file(input);
  if (!file.ok()) return file.status();
  Result<RgbImage> image = decode(file.value(), options);
  if (!image.ok()) return image.status();
  file = std::vector<uint8_t>();
  return write_bmp_file(output, image.value());
}

}  // namespace tolm
