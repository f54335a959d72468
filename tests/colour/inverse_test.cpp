// SPDX-License-Identifier: BSD-3-Clause
#include "colour/inverse.h"

#include <gtest/gtest.h>

#include <vector>

#include "dsp/kernels.h"

namespace tolm {
namespace {

// Checks the conversion of luma and colour-difference samples back to packed pixels, with the
// plain kernels and their twins held to the same exact bytes. The table of cases feeds flat unit
// rows through convert, which reduces the output to one colour. The other two tests call
// convert_unit_row directly, to see which pixels a colour sample covers and how rows are laid out
// in a bottom-up target. Output buffers that are only partly written start as 0xEE, so a stray
// write shows.
struct Rgb3 {
  int r, g, b;
  bool operator==(const Rgb3&) const = default;
};

// The plain kernels and every twin this processor runs.
std::vector<ColourKernels> all_kernels() {
  std::vector<ColourKernels> all = colour_kernel_twins();
  all.insert(all.begin(), plain_colour_kernels());
  return all;
}

// A unit row of 16 pixels by 8 rows whose samples all hold the same values.
Rgb3 convert(const ColourKernels& kernels, int16_t y, int16_t cb, int16_t cr) {
  // Two colour planes of 8 x 4 for 16 x 8 luma samples: one colour sample covers 2 x 2 pixels.
  std::vector<int16_t> luma(16 * 8, y), cbs(8 * 4, cb), crs(8 * 4, cr);
  std::vector<uint8_t> out(16 * 8 * 3);
  convert_unit_row(kernels, {luma.data(), cbs.data(), crs.data(), 16, 16, 8}, 0, 0,
                   PixelTarget{out.data(), 16 * 3, PixelLayout::rgb});
  // Compares byte i with byte i % 3 of the first pixel, so the three bytes returned below stand
  // for the whole row.
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], out[i % 3]) << kernels.name << " byte " << i;
  return {out[0], out[1], out[2]};
}

struct InverseCase {
  int16_t y, cb, cr;
  Rgb3 rgb;
};

class InverseColourTest : public ::testing::TestWithParam<InverseCase> {};

TEST_P(InverseColourTest, ConvertsAndClampsWithEveryKernel) {
  const InverseCase& c = GetParam();
  for (const ColourKernels& k : all_kernels()) {
    EXPECT_EQ(convert(k, c.y, c.cb, c.cr), c.rgb) << k.name << ": " << c.y << " " << c.cb << " " << c.cr;
  }
}

// With neutral colour differences the result follows the luma alone, taken modulo 1024 into
// -512..511 and then clamped to 0..255. That is why 511 gives white but 512 gives black, and 1100
// - 1024 = 76 gives a mid grey. In the last case both differences are huge and positive after the
// 16-bit wrap, so red and blue clamp to 255 and green to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, InverseColourTest,
    ::testing::Values(InverseCase{128, 128, 128, {128, 128, 128}}, InverseCase{0, 128, 128, {0, 0, 0}},
                      InverseCase{255, 128, 128, {255, 255, 255}}, InverseCase{76, 84, 255, {255, 0, 0}},
                      InverseCase{151, 44, 20, {0, 255, 3}}, InverseCase{28, 255, 108, {0, 0, 252}},
                      InverseCase{-10, 128, 128, {0, 0, 0}}, InverseCase{-300, 128, 128, {0, 0, 0}},
                      InverseCase{300, 128, 128, {255, 255, 255}}, InverseCase{511, 128, 128, {255, 255, 255}},
                      InverseCase{512, 128, 128, {0, 0, 0}},             // wraps to -512
                      InverseCase{600, 128, 128, {0, 0, 0}},             // acts as -424
                      InverseCase{1100, 128, 128, {76, 76, 76}},         // acts as 76
                      InverseCase{128, 32767, -32768, {255, 0, 255}}));  // Cr - 128 wraps to 32640

TEST(InverseColour, ColourDifferencesAreRepeatedOverTheirPixels) {
  for (const ColourKernels& k : all_kernels()) {
    // A unit row of 4 rows has one colour row per pixel row; one of 8 rows uses each colour row
    // twice.
    for (int rows : {4, 8}) {
      std::vector<int16_t> luma(16 * 8, 128), cb(8 * 4, 128), cr(8 * 4, 128);
      cb[8 * 2 + 3] = 255;  // row 2, column 3
      std::vector<uint8_t> out(16 * 8 * 3, 0xEE);
      convert_unit_row(k, {luma.data(), cb.data(), cr.data(), 16, 16, rows}, 0, 0,
                       PixelTarget{out.data(), 16 * 3, PixelLayout::rgb});
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 16; ++x) {
          const uint8_t blue = out[static_cast<size_t>((16 * y + x) * 3 + 2)];
          if (y >= rows) {
            EXPECT_EQ(blue, 0xEE) << k.name << " row " << y << " is not the unit row's";
          } else {
            // Colour column 3 covers pixels 6 and 7. Colour row 2 covers row 2 of four, or rows 4
            // and 5 of eight.
            const bool coloured = (x == 6 || x == 7) && (rows == 4 ? y == 2 : (y == 4 || y == 5));
            EXPECT_EQ(blue, coloured ? 255 : 128) << k.name << " " << rows << " rows, " << y << "," << x;
          }
        }
      }
    }
  }
}

TEST(InverseColour, BottomUpBgrRowsLeaveThePaddingAlone) {
  // Three units across, 4 rows, stored as a BMP stores them: blue first, the
  // bottom row first, each row padded to a multiple of 4 bytes (72 + 4).
  const int32_t width = 24, rows = 4, stride = 76;
  // With 4 rows the colour planes are 12 samples wide and 4 high, hence 48.
  std::vector<int16_t> luma(static_cast<size_t>(width) * rows), cb(48, 128), cr(48, 128);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < width; ++x) luma[static_cast<size_t>(y * width + x)] = static_cast<int16_t>(10 * y + x);
  }
  // The first two pixels of row 0: Y 100, Cr 255 give blue 100, green 9 and
  // red 255.
  luma[0] = luma[1] = 100;
  // One colour sample spans two pixels, so pixels 0 and 1 both change.
  cr[0] = 255;
  for (const ColourKernels& k : all_kernels()) {
    std::vector<uint8_t> file(static_cast<size_t>(stride) * rows, 0xEE);
    // Row 0 starts at byte 228, the last stored line, and the negative stride steps back towards
    // the start of the buffer.
    const PixelTarget target{file.data() + stride * (rows - 1), -stride, PixelLayout::bgr};
    convert_unit_row(k, {luma.data(), cb.data(), cr.data(), width, width, rows}, 0, 0, target);
    for (int y = 0; y < rows; ++y) {
      const uint8_t* line = file.data() + stride * (rows - 1 - y);
      for (int x = 0; x < width; ++x) {
        const int grey = 10 * y + x;
        if (y == 0 && x < 2) {
          EXPECT_EQ((std::vector<int>{line[3 * x], line[3 * x + 1], line[3 * x + 2]}), (std::vector<int>{100, 9, 255}))
              << k.name;
        } else {
          EXPECT_EQ((std::vector<int>{line[3 * x], line[3 * x + 1], line[3 * x + 2]}),
                    (std::vector<int>{grey, grey, grey}))
              << k.name << " " << y << "," << x;
        }
      }
      // Bytes 72 to 75 are padding; a kernel that stores whole vectors past the last pixel would
      // overwrite them.
      for (int pad = 72; pad < stride; ++pad) EXPECT_EQ(line[pad], 0xEE) << k.name;
    }
  }
}

}  // namespace
}  // namespace tolm
