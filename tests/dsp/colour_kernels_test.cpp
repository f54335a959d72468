// SPDX-License-Identifier: BSD-3-Clause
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
std::string first_difference(const Row& row, const std::vector<uint8_t>& want, const std::vector<uint8_t>& got,
                             size_t bytes_per_pixel) {
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] != got[i]) {
      const size_t x = i / bytes_per_pixel;
      if (x >= row.luma.size()) return "byte " + std::to_string(i) + " past the row was written";
      return "pixel " + std::to_string(x) + " (Y " + std::to_string(row.luma[x]) + ", Cb " +
             std::to_string(row.cb[x / 2]) + ", Cr " + std::to_string(row.cr[x / 2]) + ")";
    }
  }
  return "";
}

// Converts the row with the plain kernel and with every twin, in the
// layouts of three and four bytes (grey is plain in every table), over
// `count` pixels; bytes past the row must stay untouched.
void expect_twins_match(const Row& row, int32_t count) {
  const std::vector<ColourKernels> twins = colour_kernel_twins();
  const ColourKernels plain = plain_colour_kernels();
  for (PixelLayout l : {PixelLayout::rgb, PixelLayout::bgr, PixelLayout::rgba, PixelLayout::bgra}) {
    const int layout = static_cast<int>(l);
    const size_t bytes = static_cast<size_t>(bytes_per_pixel(l));
    std::vector<uint8_t> want(static_cast<size_t>(count) * bytes + 64, 0xEE);
    plain.for_layout(l)(row.luma.data(), row.cb.data(), row.cr.data(), count, want.data());
    for (const ColourKernels& twin : twins) {
      std::vector<uint8_t> got(want.size(), 0xEE);
      twin.for_layout(l)(row.luma.data(), row.cb.data(), row.cr.data(), count, got.data());
      EXPECT_EQ(first_difference(row, want, got, bytes), "")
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

TEST(ColourLayouts, FourByteAndGreyLayoutsHoldTheColoursOfTheRgbKernel) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> near(-300, 600);
  Row row;
  for (int i = 0; i < 4096; ++i) {
    row.luma.push_back(static_cast<int16_t>(near(rng)));
    if (i % 2 == 0) {
      row.cb.push_back(static_cast<int16_t>(near(rng)));
      row.cr.push_back(static_cast<int16_t>(near(rng)));
    }
  }
  const int32_t count = static_cast<int32_t>(row.luma.size());
  const ColourKernels plain = plain_colour_kernels();
  std::vector<uint8_t> rgb(static_cast<size_t>(count) * 3), rgba(static_cast<size_t>(count) * 4),
      bgra(static_cast<size_t>(count) * 4), grey(static_cast<size_t>(count));
  plain.for_layout(PixelLayout::rgb)(row.luma.data(), row.cb.data(), row.cr.data(), count, rgb.data());
  plain.for_layout(PixelLayout::rgba)(row.luma.data(), row.cb.data(), row.cr.data(), count, rgba.data());
  plain.for_layout(PixelLayout::bgra)(row.luma.data(), row.cb.data(), row.cr.data(), count, bgra.data());
  plain.for_layout(PixelLayout::grey)(row.luma.data(), row.cb.data(), row.cr.data(), count, grey.data());
  for (size_t x = 0; x < static_cast<size_t>(count); ++x) {
    const uint32_t r = rgb[3 * x], g = rgb[3 * x + 1], b = rgb[3 * x + 2];
    ASSERT_EQ(rgba[4 * x], r);
    ASSERT_EQ(rgba[4 * x + 1], g);
    ASSERT_EQ(rgba[4 * x + 2], b);
    ASSERT_EQ(rgba[4 * x + 3], 255);
    ASSERT_EQ(bgra[4 * x], b);
    ASSERT_EQ(bgra[4 * x + 2], r);
    ASSERT_EQ(bgra[4 * x + 3], 255);
    ASSERT_EQ(grey[x], (19 * r + 38 * g + 7 * b + 32) >> 6) << x;
  }
}

}  // namespace
}  // namespace tolm
