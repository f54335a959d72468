// SPDX-License-Identifier: BSD-3-Clause
// The reconstruction rules that encoder and decoder share, on the worked
// examples of the format.
#include "format/reconstruct.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "format/atom_index.h"

namespace tolm {
namespace {

TEST(SmoothBlock, OutsideAndNonSmoothNeighboursCountAsTheOwnMean) {
  const uint8_t codes[4] = {0, 3, 0, 0};
  const int16_t means[4] = {100, 10, 120, 200};
  // Block (0, 0) of a 2 x 2 plane: right neighbour coded, lower one smooth.
  const SmoothNeighbours n = smooth_neighbours(codes, means, 2, 2, 0, 0);
  EXPECT_EQ(n.above, 100);
  EXPECT_EQ(n.left, 100);
  EXPECT_EQ(n.right, 100);
  EXPECT_EQ(n.below, 120);
}

// The coefficient shift 2, mean 100, one term of magnitude 10 whose atom
// samples 0, 16, 32, 48 along each row: deviations -24, -8, 8, 24, largest
// 24, reciprocal 170.
TEST(CodedBlock, SumsTheTermsInFixedPoint) {
  CodebookWindow window;  // landscape, all zero
  for (int32_t y = 0; y < 8; ++y) {
    for (int32_t x = 0; x < 8; ++x)
      window.bytes[static_cast<size_t>(y * window.width + x)] = static_cast<uint8_t>(8 * x);
  }
  // Atom l = 0, s = 0, both steps 2: columns 0, 2, 4, 6 hold 0, 16, 32, 48.
  const CodedTerm positive{atom_index(0, 0, 2, 2), 10, false};
  int16_t out[16];
  coded_block(window, 100, 2, &positive, 1, out);
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(std::vector<int16_t>(out + 4 * r, out + 4 * r + 4), (std::vector<int16_t>{60, 87, 113, 140})) << r;
  }
  const CodedTerm negative{atom_index(0, 0, 2, 2), 10, true};
  coded_block(window, 100, 2, &negative, 1, out);
  EXPECT_EQ(std::vector<int16_t>(out, out + 4), (std::vector<int16_t>{140, 113, 87, 60}));
  EXPECT_EQ(atom_reciprocals()[24], 170);
  EXPECT_EQ(atom_reciprocals()[0], 0);
  EXPECT_EQ(atom_reciprocals()[511], 8);
}

TEST(CodedBlock, AFlatAtomLeavesTheMean) {
  CodebookWindow window;
  window.bytes.fill(0x70);
  const CodedTerm term{atom_index(0, 0, 2, 2), 200, false};
  int16_t out[16];
  coded_block(window, 42, 1, &term, 1, out);
  EXPECT_EQ(std::vector<int16_t>(out, out + 16), std::vector<int16_t>(16, 42));
}

}  // namespace
}  // namespace tolm
