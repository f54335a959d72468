// The file front ends: image files in, compressed files out, and back.
#include <algorithm>
#include <string>
#include <vector>

#include "api/decode_into.h"
#include "imageio/bmp.h"
#include "io/files.h"
#include "io/pages.h"
#include "tolm/imageio.h"

namespace tolm {

Status encode_file(const std::string& input, const std::string& output, const EncodeOptions& options) {
  Result<RgbImage> image = read_bmp_file(input);
  if (!image.ok()) return image.status();
  Result<std::vector<uint8_t>> file = encode(std::move(image).value(), options);
  if (!file.ok()) return file.status();
  return write_file(output, file.value());
}

Result<std::vector<uint8_t>> decode_to_bmp_bytes(ByteView file, const DecodeOptions& options) {
  std::vector<uint8_t> bmp;
  TOLM_RETURN_IF_ERROR(decode_into(file, options, [&bmp](int32_t width, int32_t height) {
    const auto header = bmp_header(width, height);
    const size_t row_length = bmp_row_length(width);
    // Zero-filled, so that the padding of every row is in place.
    assign_zeros_preferring_large_pages(bmp, bmp_header_size + row_length * static_cast<size_t>(height));
    std::copy(header.begin(), header.end(), bmp.begin());
    // Rows stand bottom-up: image row 0 is the file's last.
    uint8_t* top_row = bmp.data() + bmp_header_size + row_length * static_cast<size_t>(height - 1);
    return Result<PixelTarget>(PixelTarget{top_row, -static_cast<ptrdiff_t>(row_length), PixelLayout::bgr});
  }));
  return bmp;
}

Status decode_file(const std::string& input, const std::string& output, const DecodeOptions& options) {
  Result<std::vector<uint8_t>> file = read_file(input);
  if (!file.ok()) return file.status();
  Result<std::vector<uint8_t>> bmp = decode_to_bmp_bytes(file.value(), options);
  if (!bmp.ok()) return bmp.status();
  file = std::vector<uint8_t>();
  return write_file(output, bmp.value());
}

}  // namespace tolm
