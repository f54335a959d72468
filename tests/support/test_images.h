// SPDX-License-Identifier: BSD-3-Clause
// Helpers shared by the test suites.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tolm/imageio.h"
#include "tolm/tolm.h"

namespace tolm::test {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// An image whose pixel (x, y) is colour(x, y).
RgbImage make_image(int32_t width, int32_t height, const std::function<Rgb(int32_t, int32_t)>& colour);

// A photograph-like test image: smooth gradients, edges and some texture.
RgbImage make_pattern_image(int32_t width, int32_t height, uint32_t seed = 1);

Rgb pixel(const RgbImage& image, int32_t x, int32_t y);

// How a BMP fixture is laid out in its file.
struct BmpLayoutSpec {
  int bits = 24;              // 1, 4, 8, 16, 24 or 32 (any value is written as given)
  int header_size = 40;       // 12, 40, 52, 56, 108 or 124; other values write a 40-byte body
  bool top_down = false;      // negative height (not with the 12-byte header)
  uint32_t colours_used = 0;  // written into the header; 0 writes the full palette
  uint32_t gap = 0;           // extra bytes between the palette and the pixels
  // 0 plain; 1 RLE8 and 2 RLE4 (runs of equal pixels and literal stretches,
  // an end of line per row and an end of bitmap); 3 bit fields and 6 bit
  // fields with an alpha mask, the pixels stored through `masks`.
  uint32_t compression = 0;
  // Red, green, blue and alpha masks: in headers of 52 bytes and more they
  // are written whatever the compression (as some writers do); after a
  // 40-byte header three (compression 3) or four (6) of them follow it.
  std::array<uint32_t, 4> masks{};
  // The alpha field of bit-field pixels: full, varied over the image, or
  // zero in every pixel (as writers that do not fill it leave it).
  enum class Alpha { opaque, varied, zero } alpha = Alpha::opaque;
  // The colour-space type of the 108- and 124-byte headers ("sRGB"; "MBED"
  // is an embedded profile, "LINK" a linked one).
  uint32_t colour_space = 0x73524742;
};

// Writes `image` as a BMP file with the given layout. For depths below 16 the
// palette holds the image's distinct colours in order of appearance (padded
// to `colours_used` or the full 1 << bits entries); 16-bit files without
// masks store each channel's top five bits; a mask of n bits stores the
// channel's top n bits (of fewer than 8) or the channel widened to n bits.
// The bytes of write_bmp and write_ppm for an image the test knows to be
// whole.
std::vector<uint8_t> bmp_bytes(const RgbImage& image);
std::vector<uint8_t> ppm_bytes(const RgbImage& image);

std::vector<uint8_t> build_bmp(const RgbImage& image, const BmpLayoutSpec& layout);

// The image a BMP file of that layout holds: the channels a 16- or 32-bit
// file keeps in fields of n < 8 bits, widened back by repeating their bits
// (five bits abcde become abcdeabc); everything else unchanged.
RgbImage bmp_pixels(const RgbImage& image, const BmpLayoutSpec& layout);

// The masks of the usual bit-field layouts.
inline constexpr std::array<uint32_t, 4> masks_565{0xF800, 0x07E0, 0x001F, 0};
inline constexpr std::array<uint32_t, 4> masks_555{0x7C00, 0x03E0, 0x001F, 0};
inline constexpr std::array<uint32_t, 4> masks_1555{0x7C00, 0x03E0, 0x001F, 0x8000};
inline constexpr std::array<uint32_t, 4> masks_8888{0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
inline constexpr std::array<uint32_t, 4> masks_888{0x00FF0000, 0x0000FF00, 0x000000FF, 0};

// The stored image as viewers show it for an EXIF orientation (1 to 8; any
// other value: as stored), from the orientation's definition: the sides on
// which the stored first row and first column are shown.
RgbImage as_shown(const RgbImage& stored, int orientation);

// Peak signal-to-noise ratio of two images of the same size, in dB.
double psnr(const RgbImage& a, const RgbImage& b);

// Reads a corpus image by name (chelsea.bmp, coffee.bmp, astronaut.bmp).
RgbImage corpus_image(const std::string& name);
std::vector<std::string> corpus_names();

// The top-left part of an image.
RgbImage crop(const RgbImage& image, int32_t width, int32_t height);

// A fresh empty directory for the running test in the system's temporary
// folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<uint8_t> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace tolm::test
