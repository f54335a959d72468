// SPDX-License-Identifier: BSD-3-Clause
// The codebook window both sides build, and the atoms cut from it.
#include "format/window.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "format/atom_index.h"

namespace tolm {
namespace {

TEST(WindowFill, BytesAreMultiplesOf16AndTheEncodersMeansGiveTheDecodersWindow) {
  std::mt19937 rng(11);
  for (auto [w, h] : {std::pair{4, 4}, std::pair{90, 50}, std::pair{20, 100}, std::pair{70, 38}}) {
    std::vector<int16_t> wide(static_cast<size_t>(w) * h);
    std::vector<uint8_t> narrow(wide.size());
    // Both arrays get the same values, once as 16-bit and once as 8-bit means. Any difference
    // between the two windows would make the decoder cut other atoms than the encoder chose.
    for (size_t i = 0; i < wide.size(); ++i)
      narrow[i] = static_cast<uint8_t>(wide[i] = static_cast<int16_t>(rng() % 256));
    for (bool portrait : {false, true}) {
      const WindowSize size = window_size(portrait);
      // The start is moved off 0 only along a side where the plane is larger than the window; a 4
      // x 4 plane starts at 0, 0 and still has to fill the whole window.
      const int32_t x0 = w > size.width ? 3 : 0, y0 = h > size.height ? 1 : 0;
      CodebookWindow encoder_side, decoder_side;
      fill_window(wide.data(), w, h, x0, y0, portrait, encoder_side);
      fill_window(narrow.data(), w, h, x0, y0, portrait, decoder_side);
      EXPECT_EQ(encoder_side.bytes, decoder_side.bytes);
      EXPECT_EQ(encoder_side.width, size.width);
      EXPECT_EQ(encoder_side.portrait(), portrait);
      for (uint8_t b : encoder_side.bytes) ASSERT_EQ(b % 16, 0);
    }
  }
}

TEST(CutAtom, IsMeanFreeWithItsLargestMagnitude) {
  // Window bytes are multiples of 16, so the mean rounded down is exact and
  // every atom sums to 0.
  std::mt19937 rng(2);
  CodebookWindow window;
  // The shift gives 0, 16, ... 240, the same kind of bytes that fill_window produces.
  for (auto& b : window.bytes) b = static_cast<uint8_t>((rng() % 16) << 4);
  int flat = 0;
  for (uint32_t index = 0; index < atom_count; ++index) {
    int32_t v[16];
    const int32_t largest = cut_atom(window, index, v);
    int32_t sum = 0, most = 0;
    for (int32_t x : v) {
      sum += x;
      most = std::max(most, std::abs(x));
    }
    ASSERT_EQ(sum, 0) << index;
    ASSERT_EQ(largest, most) << index;
    flat += largest == 0;
  }
  // Sixteen equal samples are very unlikely in random bytes, so many flat atoms would mean that
  // the samples are not taken from different places.
  EXPECT_LT(flat, 10);
}

TEST(CutAtom, AnAreaOfEqualSamplesIsFlat) {
  CodebookWindow window;
  window.bytes.fill(0x70);
  int32_t v[16];
  // The returned 0 selects reciprocal 0, by which a flat atom adds nothing to a block's mean.
  EXPECT_EQ(cut_atom(window, atom_index(5, 3, 2, 2), v), 0);
  for (int32_t x : v) EXPECT_EQ(x, 0);
}

}  // namespace
}  // namespace tolm
