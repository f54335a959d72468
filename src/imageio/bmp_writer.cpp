// SPDX-License-Identifier: BSD-3-Clause
#include <cstring>
#include <new>
#include <string>

#include "imageio/bmp.h"
#include "imageio/image_limits.h"
#include "imageio/output_files.h"
#include "io/little_endian.h"

namespace tolm {
size_t bmp_row_length(int32_t width) {
  const size_t bytes = 3 * static_cast<size_t>(width);
  // The outer % 4 turns a padding of 4 into 0 for rows that already end on a multiple of 4: width
  // 4 gives 12 bytes and no padding, width 5 gives 15 + 1 = 16.
  return bytes + (4 - bytes % 4) % 4;
}

Status check_bmp_size(int32_t width, int32_t height) {
  // The file's size is a 32-bit field.
  const uint64_t size = bmp_header_size + static_cast<uint64_t>(height) * bmp_row_length(width);
  // The sum is made in 64 bits, so a size past the limit shows up here instead of wrapping to a
  // small number.
  if (size > UINT32_MAX) {
    return Status::error(StatusCode::unsupported, "image of " + std::to_string(width) + " x " + std::to_string(height) +
                                                      " pixels is too large for a BMP file, which holds 4 GiB: write "
                                                      "it as PNG or PPM");
  }
  return Status();
}

std::array<uint8_t, bmp_header_size> bmp_header(int32_t width, int32_t height) {
  // Fields not set below stay zero, among them the compression at byte 30, which parse_headers
  // reads as uncompressed, and the palette count at byte 46.
  std::array<uint8_t, bmp_header_size> h{};
  h[0] = 'B';
  h[1] = 'M';
  // check_bmp_size refuses images whose size would not fit.
  put_le32(&h[2], static_cast<uint32_t>(bmp_header_size + static_cast<uint64_t>(height) * bmp_row_length(width)));
  put_le32(&h[10], bmp_header_size);
  put_le32(&h[14], 40);
  put_le32(&h[18], static_cast<uint32_t>(width));
  // A positive height means the rows are stored bottom-up, so both writers must send the last
  // image row first.
  put_le32(&h[22], static_cast<uint32_t>(height));
  put_le16(&h[26], 1);
  put_le16(&h[28], 24);
  return h;
}

void bmp_encode_row(const RgbImage& image, int32_t row, uint8_t* out) {
  const size_t w = static_cast<size_t>(image.width);
  const uint8_t* src = image.pixels.data() + static_cast<size_t>(row) * w * 3;
  for (size_t x = 0; x < w; ++x) {
    out[3 * x] = src[3 * x + 2];
    out[3 * x + 1] = src[3 * x + 1];
    out[3 * x + 2] = src[3 * x];
  }
  // Clears the 0 to 3 padding bytes on every call, as `out` may be a buffer that still holds other
  // data.
  std::memset(out + 3 * w, 0, bmp_row_length(image.width) - 3 * w);
}

Result<std::vector<uint8_t>> write_bmp(const RgbImage& image) {
  TOLM_RETURN_IF_ERROR(check_rgb_image(image));
  TOLM_RETURN_IF_ERROR(check_bmp_size(image.width, image.height));
  const auto header = bmp_header(image.width, image.height);
  const size_t row_length = bmp_row_length(image.width);
  std::vector<uint8_t> file(header.begin(), header.end());
  file.resize(bmp_header_size + row_length * static_cast<size_t>(image.height));
  uint8_t* out = file.data() + bmp_header_size;
  for (int32_t r = image.height - 1; r >= 0; --r, out += row_length) bmp_encode_row(image, r, out);
  return file;
}

// Gives the same bytes as write_bmp but holds one encoded row at a time. Both checks come before
// the output is created, so a refused image never gets that far.
Status write_bmp_file(const std::string& path, const RgbImage& image) {
  TOLM_RETURN_IF_ERROR(check_rgb_image(image));
  TOLM_RETURN_IF_ERROR(check_bmp_size(image.width, image.height));
  Result<OutputFile> out = OutputFile::create(path);
  if (!out.ok()) return out.status();
  const auto header = bmp_header(image.width, image.height);
  TOLM_RETURN_IF_ERROR(out.value().write(header));
  std::vector<uint8_t> row(bmp_row_length(image.width));
  for (int32_t r = image.height - 1; r >= 0; --r) {
    bmp_encode_row(image, r, row.data());
    TOLM_RETURN_IF_ERROR(out.value().write(row));
  }
  // Reached only once the header and all rows are written; any earlier failure returns without the
  // commit.
  return out.value().commit();
}

}  // namespace tolm
