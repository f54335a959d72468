// SPDX-License-Identifier: BSD-3-Clause
#include <tolm/imageio.h>
#include <tolm/tolm.h>
#include <tolm/version.h>

#include <cstdio>
#include <vector>

// Takes a 64 x 48 BGRA image through the installed C++ interface: encode, decode, then out to BMP
// and back, and to PNG when that format is built in. A failed step or a mismatch exits with 1. The
// coded file is checked by its size in pixels only.
int main() {
  std::vector<uint8_t> bgra(64 * 48 * 4);
  for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<uint8_t>(i * 7 % 251);
  const tolm::ImageView view{bgra.data(), 64, 48, 64 * 4, tolm::PixelLayout::bgra};
  tolm::Result<std::vector<uint8_t>> file = tolm::encode(view, tolm::EncodeOptions{});
  if (!file.ok()) return std::fprintf(stderr, "encode: %s\n", file.message().c_str()), 1;
  tolm::Result<tolm::RgbImage> back = tolm::decode(file.value());
  if (!back.ok() || back.value().width != 64 || back.value().height != 48) return 1;
  // Through every image format the library was built with.
  tolm::Result<tolm::RgbImage> bmp = tolm::read_image(tolm::write_bmp(back.value()).value());
  // Unlike the coding step, BMP and PNG are lossless here, so the pixels must come back identical.
  if (!bmp.ok() || bmp.value().pixels != back.value().pixels) return 1;
  if (tolm::format_built_in(tolm::ImageFormat::png)) {
    tolm::Result<tolm::RgbImage> png = tolm::read_image(tolm::write_png(back.value()).value());
    if (!png.ok() || png.value().pixels != back.value().pixels) return 1;
  }
  std::printf("tolm %s (%s): %zu bytes\n", tolm::version(), TOLM_VERSION_STRING, file.value().size());
  return 0;
}
