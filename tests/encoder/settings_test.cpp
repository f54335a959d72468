// SPDX-License-Identifier: BSD-3-Clause
#include "encoder/settings.h"

#include <gtest/gtest.h>

namespace tolm {
namespace {

// Checks the values make_settings derives from the options and the image size: the two shifts that
// follow from quality, the cropped size, the block grid of each plane and the window shape. The
// expected numbers are written out by hand, so a change to a threshold or to the cropping rule
// shows up here directly.
struct ShiftCase {
  float quality;
  int quant_shift, coef_shift;
};

class ShiftTest : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(ShiftTest, FollowFromQuality) {
  EncodeOptions options;
  options.quality = GetParam().quality;
  EncoderSettings s = make_settings(options, 64, 64);
  EXPECT_EQ(s.quant_shift, GetParam().quant_shift);
  EXPECT_EQ(s.coef_shift, GetParam().coef_shift);
}

// The thresholds differ in which side they include: 100 already has coefficient shift 2, while 800
// and 1600 still keep the lower quantiser shift. A negative quality gives the same shifts as 0.
INSTANTIATE_TEST_SUITE_P(LevelsAndBoundaries, ShiftTest,
                         ::testing::Values(ShiftCase{quality_for_level(0), 0, 1}, ShiftCase{quality_for_level(1), 1, 2},
                                           ShiftCase{quality_for_level(2), 1, 2}, ShiftCase{quality_for_level(3), 2, 2},
                                           ShiftCase{quality_for_level(4), 2, 2}, ShiftCase{100.0f, 0, 2},
                                           ShiftCase{99.0f, 0, 1}, ShiftCase{800.0f, 1, 2}, ShiftCase{801.0f, 2, 2},
                                           ShiftCase{1600.0f, 2, 2}, ShiftCase{1601.0f, 3, 2}, ShiftCase{0.0f, 0, 1},
                                           ShiftCase{-5.0f, 0, 1}));

TEST(Geometry, DefaultFactorsCropToEightAndHalveBothChromaDirections) {
  EncoderSettings s = make_settings(EncodeOptions{}, 100, 50);
  EXPECT_EQ(s.width, 96);
  EXPECT_EQ(s.height, 48);
  // Blocks are 4 x 4 samples, so 96 x 48 gives 24 x 12 blocks, and the halved planes of 48 x 24
  // give 12 x 6.
  EXPECT_EQ(s.blocks[0], (PlaneGeometry{24, 12}));
  EXPECT_EQ(s.blocks[1], (PlaneGeometry{12, 6}));
  EXPECT_EQ(s.blocks[2], (PlaneGeometry{12, 6}));
  EXPECT_EQ(s.unit[0], (PlaneGeometry{2, 2}));
  EXPECT_EQ(s.unit[1], (PlaneGeometry{1, 1}));
  EXPECT_EQ(s.plane_count, 3);
}

TEST(Geometry, RestrainKeepsFullChromaHeight) {
  EncodeOptions options;
  options.restrain = true;
  EncoderSettings s = make_settings(options, 100, 50);
  EXPECT_EQ(s.factor[1], (PlaneGeometry{2, 1}));
  EXPECT_EQ(s.factor[2], (PlaneGeometry{2, 1}));
  EXPECT_EQ(s.width, 96);
  EXPECT_EQ(s.height, 48);
  EXPECT_EQ(s.blocks[0], (PlaneGeometry{24, 12}));
  EXPECT_EQ(s.blocks[1], (PlaneGeometry{12, 12}));
  // One block in each colour-difference plane now goes with two luminance blocks side by side, no
  // longer with 2 x 2.
  EXPECT_EQ(s.unit[0], (PlaneGeometry{2, 1}));

  s = make_settings(options, 20, 20);
  EXPECT_EQ(s.width, 16);
  EXPECT_EQ(s.height, 20);
}

TEST(WindowShape, LandscapeUnlessTallerThanWide) {
  EXPECT_EQ(choose_window_shape(96, 48), 6);
  EXPECT_EQ(choose_window_shape(50, 100), 5);
  // A square image counts as landscape.
  EXPECT_EQ(choose_window_shape(64, 64), 6);
  EXPECT_EQ(make_settings(EncodeOptions{}, 50, 100).window_shape, 5);
  EXPECT_EQ(make_settings(EncodeOptions{}, 100, 50).window_shape, 6);
}

}  // namespace
}  // namespace tolm
