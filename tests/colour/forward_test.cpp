// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include "colour/planes.h"
#include "support/test_images.h"

namespace tolm {
namespace {

using test::Rgb;

// Checks the conversion of RGB images into one luma plane and two colour-difference planes of
// 16-bit samples. Flat colours run through a table of expected values under both sub-samplings, 2
// x 2 and 2 x 1. The two later tests use the factors below, one on boxes of mixed colour and one
// on a pattern with scattered byte values. The flat images make the box size irrelevant to the
// samples, so there only the plane heights may differ.
constexpr std::array<PlaneGeometry, 3> default_factors = {{{1, 1}, {2, 2}, {2, 2}}};

struct ColourCase {
  Rgb colour;
  int y, cb, cr;
};

class ForwardColourTest : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ForwardColourTest, GivesTheSameSamplesAtEveryBoxSize) {
  const ColourCase& c = GetParam();
  RgbImage image = test::make_image(16, 16, [&](int32_t, int32_t) { return c.colour; });
  for (bool restrain : {false, true}) {
    // 2 x 1 keeps all 16 rows in the colour planes; 2 x 2 halves them to 8.
    const PlaneGeometry chroma = restrain ? PlaneGeometry{2, 1} : PlaneGeometry{2, 2};
    std::array<SamplePlane, 3> planes;
    convert_to_planes(view_of(image), {{{1, 1}, chroma, chroma}}, planes);
    EXPECT_EQ(planes[1].height, restrain ? 16 : 8);
    for (int16_t v : planes[0].samples) ASSERT_EQ(v, c.y);
    for (int16_t v : planes[1].samples) ASSERT_EQ(v, c.cb) << restrain;
    for (int16_t v : planes[2].samples) ASSERT_EQ(v, c.cr) << restrain;
  }
}

// The primaries pin the integer arithmetic: their lumas 76 + 151 + 28 add up to 255, the luma of
// white.
INSTANTIATE_TEST_SUITE_P(Colours, ForwardColourTest,
                         ::testing::Values(ColourCase{{0, 0, 0}, 0, 128, 128},
                                           ColourCase{{255, 255, 255}, 255, 128, 128},
                                           ColourCase{{128, 128, 128}, 128, 128, 128},
                                           ColourCase{{255, 0, 0}, 76, 84, 255}, ColourCase{{0, 255, 0}, 151, 44, 20},
                                           ColourCase{{0, 0, 255}, 28, 255, 108}));

TEST(ForwardColour, BoxesAverageBeforeConverting) {
  // One pure red pixel among three black ones in every 2 x 2 box.
  RgbImage image = test::make_image(16, 16, [](int32_t x, int32_t y) {
    return (x % 2 == 0 && y % 2 == 0) ? Rgb{255, 0, 0} : Rgb{0, 0, 0};
  });
  std::array<SamplePlane, 3> planes;
  convert_to_planes(view_of(image), default_factors, planes);
  // The box averages to a red of 255 / 4, about 64, and half of that above 128 gives 160.
  EXPECT_EQ(planes[2].row(3)[5], 160);
  EXPECT_EQ(planes[0].row(0)[0], 76);
  EXPECT_EQ(planes[0].row(0)[1], 0);
}

TEST(ForwardColour, EverySampleStaysInByteRange) {
  RgbImage image = test::make_pattern_image(64, 48, 3);
  // The value wraps at 256: i = 3 stores 273 - 256 = 17.
  for (int i = 0; i < 64; ++i) image.pixels[i * 37 % image.pixels.size()] = static_cast<uint8_t>(i * 91);
  std::array<SamplePlane, 3> planes;
  convert_to_planes(view_of(image), default_factors, planes);
  for (const SamplePlane& p : planes) {
    for (int16_t v : p.samples) {
      ASSERT_GE(v, 0);
      ASSERT_LE(v, 255);
    }
  }
}

}  // namespace
}  // namespace tolm
