#include "colour/inverse.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolm {
namespace {

struct Rgb3 {
  int r, g, b;
  bool operator==(const Rgb3&) const = default;
};

Rgb3 convert(int16_t y, int16_t cb, int16_t cr) {
  ClampTable clamp;
  fill_clamp_table(clamp);
  int16_t luma[64], cbs[16], crs[16];
  std::fill_n(luma, 64, y);
  std::fill_n(cbs, 16, cb);
  std::fill_n(crs, 16, cr);
  std::vector<PackedPixel> out(8 * 8);
  convert_unit_to_rgb(out.data(), luma, cbs, crs, 8, 2, clamp);
  for (PackedPixel p : out) EXPECT_EQ(p, out[0]);
  EXPECT_EQ(out[0] & 0xFF, 0u);
  return {red_of(out[0]), green_of(out[0]), blue_of(out[0])};
}

struct InverseCase {
  int16_t y, cb, cr;
  Rgb3 rgb;
};

class InverseColourTest : public ::testing::TestWithParam<InverseCase> {};

TEST_P(InverseColourTest, ConvertsAndClamps) {
  const InverseCase& c = GetParam();
  EXPECT_EQ(convert(c.y, c.cb, c.cr), c.rgb) << c.y << " " << c.cb << " " << c.cr;
}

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

TEST(InverseColour, ClampTableLimitsToAByte) {
  ClampTable t;
  fill_clamp_table(t);
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[256], 0);
  EXPECT_EQ(t[257], 1);
  EXPECT_EQ(t[511], 255);
  EXPECT_EQ(t[767], 255);
}

TEST(InverseColour, ColourDifferencesAreRepeatedOverTheirPixels) {
  ClampTable clamp;
  fill_clamp_table(clamp);
  for (int factor : {1, 2}) {
    int16_t luma[64], cb[16], cr[16];
    std::fill_n(luma, 64, 128);
    std::fill_n(cb, 16, 128);
    std::fill_n(cr, 16, 128);
    cb[4 * 2 + 3] = 255;  // row 2, column 3
    std::vector<PackedPixel> out(8 * 8, 0xDEADBEEF);
    convert_unit_to_rgb(out.data(), luma, cb, cr, 8, factor, clamp);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        const bool written = y < 4 * factor;
        const bool blue = x >= 6 && (factor == 1 ? y == 2 : (y == 4 || y == 5));
        if (!written) {
          EXPECT_EQ(out[y * 8 + x], 0xDEADBEEFu);
        } else {
          EXPECT_EQ(blue_of(out[y * 8 + x]), blue ? 255 : 128) << factor << " " << y << "," << x;
        }
      }
    }
  }
}

TEST(InverseColour, LumaBlocksFillTheirQuarterOfTheUnit) {
  ClampTable clamp;
  fill_clamp_table(clamp);
  int16_t luma[64], cb[16], cr[16];
  for (int b = 0; b < 4; ++b) std::fill_n(luma + 16 * b, 16, static_cast<int16_t>(10 + 50 * b));
  luma[16 * 3 + 4 * 1 + 2] = 7;  // bottom-right block, row 1, column 2
  std::fill_n(cb, 16, 128);
  std::fill_n(cr, 16, 128);
  std::vector<PackedPixel> out(8 * 8);
  convert_unit_to_rgb(out.data(), luma, cb, cr, 8, 2, clamp);
  EXPECT_EQ(red_of(out[0]), 10);
  EXPECT_EQ(red_of(out[7]), 60);
  EXPECT_EQ(red_of(out[4 * 8]), 110);
  EXPECT_EQ(red_of(out[5 * 8 + 6]), 7);
  EXPECT_EQ(red_of(out[7 * 8 + 7]), 160);
}

TEST(InverseColour, UnpacksTheTopThreeBytes) {
  EXPECT_EQ(red_of(0xFF804000u), 255);
  EXPECT_EQ(green_of(0xFF804000u), 128);
  EXPECT_EQ(blue_of(0xFF804000u), 64);
}

}  // namespace
}  // namespace tolm
