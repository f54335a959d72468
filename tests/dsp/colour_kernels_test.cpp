// Every twin of the row conversion against the plain kernel, byte for byte.
#include "dsp/colour_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tolm {
namespace {

struct Row {
  std::vector<int16_t> luma, cb, cr;
};

// The first pixel where two conversions of a row differ, described.
std::string first_difference(const Row& row, const std::vector<uint8_t>& want, const std::vector<uint8_t>& got) {
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] != got[i]) {
      const size_t x = i / 3;
      if (x >= row.luma.size()) return "byte " + std::to_string(i) + " past the row was written";
      return "pixel " + std::to_string(x) + " (Y " + std::to_string(row.luma[x]) + ", Cb " +
             std::to_string(row.cb[x / 2]) + ", Cr " + std::to_string(row.cr[x / 2]) + ")";
    }
  }
  return "";
}

// Converts the row with the plain kernel and with every twin, in both
// layouts, over `count` pixels; bytes past the row must stay untouched.
void expect_twins_match(const Row& row, int32_t count) {
  const std::vector<ColourKernels> twins = colour_kernel_twins();
  const ColourKernels plain = plain_colour_kernels();
  for (int layout = 0; layout < pixel_layout_count; ++layout) {
    const auto l = static_cast<PixelLayout>(layout);
    std::vector<uint8_t> want(static_cast<size_t>(count) * 3 + 64, 0xEE);
    plain.for_layout(l)(row.luma.data(), row.cb.data(), row.cr.data(), count, want.data());
    for (const ColourKernels& twin : twins) {
      std::vector<uint8_t> got(want.size(), 0xEE);
      twin.for_layout(l)(row.luma.data(), row.cb.data(), row.cr.data(), count, got.data());
      EXPECT_EQ(first_difference(row, want, got), "")
          << twin.name << ", layout " << layout << ", " << count << " pixels";
    }
  }
}

TEST(ColourTwins, MatchThePlainKernelOnEveryColourDifference) {
  if (colour_kernel_twins().empty()) GTEST_SKIP() << "no twin runs on this processor";
  // Each luma class against all 65536 values of Cb and of Cr: luma that
  // wraps in 16 bits when scaled (512 and beyond, below -512), the ends of
  // the range, negative values and the clamping edges.
  const int16_t lumas[] = {0,    1,     76,    128,  151,   255,   256,    300,   511,   512,
                           513,  600,   1023,  1024, 1100,  -1,    -10,    -255,  -256,  -512,
                           -513, -1024, -1025, 4000, -4000, 32767, -32768, 16383, -16384};
  Row row;
  for (int16_t y : lumas) {
    for (int k = 0; k < 65536; ++k) {
      row.luma.push_back(y);
      row.luma.push_back(static_cast<int16_t>(y + 1));  // the second pixel of each difference: one above
      row.cb.push_back(static_cast<int16_t>(k - 32768));
      row.cr.push_back(static_cast<int16_t>((k * 40503) & 0xFFFF));  // every value, in another order
    }
  }
  expect_twins_match(row, static_cast<int32_t>(row.luma.size()));
  // Cb and Cr swapped, so each runs against the other's order.
  std::swap(row.cb, row.cr);
  expect_twins_match(row, static_cast<int32_t>(row.luma.size()));
}

TEST(ColourTwins, MatchThePlainKernelOnRandomSamples) {
  if (colour_kernel_twins().empty()) GTEST_SKIP() << "no twin runs on this processor";
  std::mt19937 rng(11);
  Row row;
  // Full 16-bit values, and values as the decoder mostly sees them.
  std::uniform_int_distribution<int> any(-32768, 32767), near(-300, 600);
  for (int i = 0; i < 1 << 19; ++i) {
    const bool wide = (i >> 12) & 1;
    row.luma.push_back(static_cast<int16_t>(wide ? any(rng) : near(rng)));
    if (i % 2 == 0) {
      row.cb.push_back(static_cast<int16_t>(wide ? any(rng) : near(rng)));
      row.cr.push_back(static_cast<int16_t>(wide ? any(rng) : near(rng)));
    }
  }
  expect_twins_match(row, static_cast<int32_t>(row.luma.size()));
}

TEST(ColourTwins, HandleEveryRowLengthAndWriteNothingPastIt) {
  if (colour_kernel_twins().empty()) GTEST_SKIP() << "no twin runs on this processor";
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> near(-300, 600);
  for (int32_t count = 0; count <= 100; ++count) {
    Row row;
    for (int32_t x = 0; x < count; ++x) row.luma.push_back(static_cast<int16_t>(near(rng)));
    for (int32_t x = 0; x < (count + 1) / 2; ++x) {
      row.cb.push_back(static_cast<int16_t>(near(rng)));
      row.cr.push_back(static_cast<int16_t>(near(rng)));
    }
    row.luma.reserve(1);  // a valid pointer for the empty row
    row.cb.reserve(1);
    row.cr.reserve(1);
    expect_twins_match(row, count);
  }
}

}  // namespace
}  // namespace tolm
