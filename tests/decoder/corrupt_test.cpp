// SPDX-License-Identifier: BSD-3-Clause
// Damaged files: every outcome is a clean rejection or a decoded image; the
// sanitizer build checks that no buffer is left.
#include <gtest/gtest.h>

#include <random>

#include "support/test_images.h"

namespace tolm {
namespace {

std::vector<uint8_t> small_file(SearchMode mode, bool restrain) {
  EncodeOptions options;
  options.search_mode = mode;
  options.restrain = restrain;
  options.quality = 300.0f;
  Result<std::vector<uint8_t>> file = encode(test::make_pattern_image(40, 32, 5), options);
  EXPECT_TRUE(file.ok()) << file.message();
  return file.value();
}

void expect_clean(const std::vector<uint8_t>& bytes, const std::string& what) {
  Result<RgbImage> image = decode(bytes);
  if (image.ok()) {
    const RgbImage& i = image.value();
    EXPECT_EQ(i.pixels.size(), static_cast<size_t>(i.width) * i.height * 3) << what;
    return;
  }
  const std::string& m = image.message();
  EXPECT_TRUE(m == "not a TLM file" || m.rfind("corrupt TLM file: ", 0) == 0 ||
              m.rfind("the file is truncated: ", 0) == 0)
      << what << ": " << m;
}

TEST(CorruptFiles, EveryTruncationIsRejectedOrDecoded) {
  for (bool restrain : {false, true}) {
    const std::vector<uint8_t> file = small_file(SearchMode::standard, restrain);
    int rejected = 0;
    for (size_t length = 0; length < file.size(); ++length) {
      std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
      expect_clean(cut, "length " + std::to_string(length));
      rejected += !decode(cut).ok();
    }
    // The padding after the last stream is the file's too: no cut is whole.
    EXPECT_EQ(rejected, static_cast<int>(file.size()));
  }
}

TEST(CorruptFiles, SingleByteChangesAreRejectedOrDecoded) {
  std::mt19937 rng(20261222);
  for (SearchMode mode : {SearchMode::standard, SearchMode::fast, SearchMode::thorough}) {
    const std::vector<uint8_t> file = small_file(mode, false);
    for (int trial = 0; trial < 1500; ++trial) {
      std::vector<uint8_t> changed = file;
      const size_t at = rng() % changed.size();
      changed[at] = static_cast<uint8_t>(changed[at] ^ (1 + rng() % 255));
      expect_clean(changed, "byte " + std::to_string(at));
    }
  }
}

TEST(CorruptFiles, StreamBytesOfTheExtremesAreRejectedOrDecoded) {
  // Whole streams of 0xFF or 0x00 drive the trees and accumulators to their limits.
  const std::vector<uint8_t> file = small_file(SearchMode::thorough, false);
  for (int fill : {0x00, 0xFF, 0x7F, 0x80}) {
    for (size_t start = 96; start < file.size(); start += 7) {
      std::vector<uint8_t> changed = file;
      std::fill(changed.begin() + static_cast<std::ptrdiff_t>(start),
                changed.begin() + static_cast<std::ptrdiff_t>(std::min(file.size(), start + 40)),
                static_cast<uint8_t>(fill));
      expect_clean(changed, "fill at " + std::to_string(start));
    }
  }
}

}  // namespace
}  // namespace tolm
