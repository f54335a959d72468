// SPDX-License-Identifier: BSD-3-Clause
// Encodes a PNG file into a TLM file: the PNG is read into memory, decoded by
// libpng straight into an RGBA buffer, and that buffer is encoded in place
// through an image view, with no repacking.
//
//   encode_png in.png out.tlm
#include <png.h>
#include <tolm/tolm.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) return std::fprintf(stderr, "usage: encode_png in.png out.tlm\n"), 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<unsigned char> png((std::istreambuf_iterator<char>(in)), {});

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return std::fprintf(stderr, "%s: %s\n", argv[1], image.message), 1;
  }
  image.format = PNG_FORMAT_RGBA;
  const png_int_32 stride = static_cast<png_int_32>(PNG_IMAGE_ROW_STRIDE(image));
  std::vector<unsigned char> rgba(PNG_IMAGE_BUFFER_SIZE(image, stride));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), stride, nullptr)) {
    return std::fprintf(stderr, "%s: %s\n", argv[1], image.message), 1;
  }

  const tolm::ImageView view{rgba.data(), static_cast<int32_t>(image.width), static_cast<int32_t>(image.height), stride,
                             tolm::PixelLayout::rgba};
  tolm::Result<std::vector<uint8_t>> file = tolm::encode(view, tolm::EncodeOptions{});
  if (!file.ok()) return std::fprintf(stderr, "%s: %s\n", argv[1], file.message().c_str()), 1;
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.value().data()), static_cast<std::streamsize>(file.value().size()));
  std::printf("%s: %u x %u pixels, %zu bytes\n", argv[2], image.width, image.height, file.value().size());
  return out ? 0 : 1;
}
