// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <vector>

#include "format/reconstruct.h"

namespace tolm {
namespace {

struct InterpolationCase {
  std::string name;
  int32_t m;
  // The initialiser order is above, below, left, right. In AllFour, {60, 40, 70, 30} makes the
  // block darken both downwards and to the right.
  SmoothNeighbours n;
  std::vector<int16_t> values;
};

class InterpolationTest : public ::testing::TestWithParam<InterpolationCase> {};

TEST_P(InterpolationTest, RampsTowardsTheNeighbours) {
  const InterpolationCase& c = GetParam();
  // smooth_block fills a 4 x 4 block row by row, so the output must have room for 16 values.
  std::vector<int16_t> out(16);
  smooth_block(c.m, c.n, out.data());
  EXPECT_EQ(out, c.values);
}

// The expected values fit one rule: a neighbour's difference from m is added with weights 1/4, 0,
// -1/8, -1/8, counted from its side, and the sum is rounded with halves going up. In the Above
// case the difference 20 gives 105, 100, 97.5 and 97.5, the last two stored as 98. The weights sum
// to 0, which keeps the block's mean. The two corner cases show that results are not clamped to
// 0..255: they reach -64 and 319.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterpolationTest,
    ::testing::Values(
        InterpolationCase{"AllEqual", 77, {77, 77, 77, 77}, std::vector<int16_t>(16, 77)},
        InterpolationCase{"Above",
                          100,
                          {120, 100, 100, 100},
                          {105, 105, 105, 105, 100, 100, 100, 100, 98, 98, 98, 98, 98, 98, 98, 98}},
        InterpolationCase{
            "AllFour", 50, {60, 40, 70, 30}, {61, 56, 51, 46, 59, 54, 49, 44, 56, 51, 46, 41, 54, 49, 44, 39}},
        InterpolationCase{"DarkCorner",
                          0,
                          {0, 255, 0, 255},
                          {-64, -64, -32, 32, -64, -64, -32, 32, -32, -32, 0, 64, 32, 32, 64, 128}},
        InterpolationCase{"BrightCorner",
                          255,
                          {255, 0, 255, 0},
                          {319, 319, 287, 223, 319, 319, 287, 223, 287, 287, 255, 191, 223, 223, 191, 128}}),
    [](const ::testing::TestParamInfo<InterpolationCase>& tp) { return tp.param.name; });

TEST(Neighbours, OnlySmoothBlocksInsideThePlanePull) {
  // 3 x 3 blocks; the centre is smooth.
  const uint8_t means[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Code 0 marks a smooth block; a non-zero code marks a coded one, whose mean is not used by its
  // neighbours.
  const uint8_t all_smooth[9] = {};
  SmoothNeighbours n = smooth_neighbours(all_smooth, means, 3, 3, 1, 1);
  EXPECT_EQ(n.above, 2);
  EXPECT_EQ(n.below, 8);
  EXPECT_EQ(n.left, 4);
  EXPECT_EQ(n.right, 6);

  // The blocks above, left and right of the centre are coded, so those three sides fall back to
  // the centre's own mean 5 and only the lower one pulls.
  const uint8_t coded_around[9] = {0, 1, 0, 9, 0, 3, 0, 0, 0};
  n = smooth_neighbours(coded_around, means, 3, 3, 1, 1);
  EXPECT_EQ(n.above, 5);
  EXPECT_EQ(n.below, 8);
  EXPECT_EQ(n.left, 5);
  EXPECT_EQ(n.right, 5);

  // The top-left corner has no block above or to the left.
  n = smooth_neighbours(all_smooth, means, 3, 3, 0, 0);
  EXPECT_EQ(n.above, 1);
  EXPECT_EQ(n.left, 1);
  EXPECT_EQ(n.below, 4);
  EXPECT_EQ(n.right, 2);
  // A top-left block whose right and lower neighbours are coded is flat.
  const uint8_t corner_coded[9] = {0, 2, 0, 2, 0, 0, 0, 0, 0};
  n = smooth_neighbours(corner_coded, means, 3, 3, 0, 0);
  EXPECT_EQ((std::vector<int32_t>{n.above, n.below, n.left, n.right}), (std::vector<int32_t>{1, 1, 1, 1}));
}

TEST(Neighbours, APlaneOneBlockWideOrHighHasFlatSides) {
  const uint8_t codes[3] = {};
  const uint8_t means[3] = {10, 20, 30};
  // The arguments after the arrays are width, height, row and column. In a plane one block wide
  // the next mean in memory, 30, belongs to the block below, so the right side must be decided by
  // the column and not by the array index.
  SmoothNeighbours column = smooth_neighbours(codes, means, 1, 3, 1, 0);
  EXPECT_EQ(column.left, 20);
  EXPECT_EQ(column.right, 20);
  EXPECT_EQ(column.above, 10);
  SmoothNeighbours row = smooth_neighbours(codes, means, 3, 1, 0, 1);
  EXPECT_EQ(row.above, 20);
  EXPECT_EQ(row.below, 20);
  EXPECT_EQ(row.right, 30);
}

}  // namespace
}  // namespace tolm
