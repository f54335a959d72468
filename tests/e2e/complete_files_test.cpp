// SPDX-License-Identifier: BSD-3-Clause
// One answer to "is this file complete?" from the library and the program:
// a file whose streams, with their padding, end past its last byte is
// truncated; bytes after the last stream are left alone and shown by i.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "e2e/program.h"
#include "support/test_images.h"
#include "tolm/imageio.h"

namespace tolm {
namespace {

uint32_t get32(const std::vector<uint8_t>& f, size_t at) {
  return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<uint32_t>(f[at + 3]) << 24;
}

// Where stream k ends with its padding, read from the file's own table.
uint64_t stream_end(const std::vector<uint8_t>& f, int k) {
  const uint32_t offset = get32(f, 20 + 4 * static_cast<size_t>(k));
  return (uint64_t{offset} + 4 + get32(f, offset) + 3) / 4 * 4;
}

// A file whose last stream is followed by at least two bytes of padding, so
// that a cut of one or two bytes takes nothing but padding.
std::vector<uint8_t> padded_file() {
  for (uint32_t seed = 1; seed < 64; ++seed) {
    EncodeOptions o;
    o.search_mode = SearchMode::thorough;
    std::vector<uint8_t> file = encode(test::make_pattern_image(64, 48, seed), o).value();
    const uint32_t last = get32(file, 92);
    if (file.size() - (last + 4 + get32(file, last)) >= 2) return file;
  }
  return {};
}

struct CompletenessCase {
  std::string name;
  std::function<void(std::vector<uint8_t>&)> change;
  size_t trailing;  // bytes after the streams, for a file that is whole
};

void PrintTo(const CompletenessCase& c, std::ostream* os) { *os << c.name; }

class CompletenessTest : public ::testing::TestWithParam<CompletenessCase> {};

TEST_P(CompletenessTest, TheLibraryAndTheProgramGiveOneAnswer) {
  const CompletenessCase& c = GetParam();
  const std::vector<uint8_t> whole = padded_file();
  ASSERT_FALSE(whole.empty()) << "no image gave a padded last stream";
  std::vector<uint8_t> file = whole;
  c.change(file);
  // The truncated file's first stream that ends past its last byte.
  std::string truncation;
  for (int k = 0; k < 19 && truncation.empty(); ++k) {
    const uint64_t offset = get32(whole, 20 + 4 * static_cast<size_t>(k));
    const uint64_t end = offset + 4 > file.size() ? offset + 4 : stream_end(whole, k);
    if (end > file.size()) {
      truncation = "the file is truncated: stream " + std::to_string(k) + " ends at byte " + std::to_string(end) +
                   " of " + std::to_string(file.size());
    }
  }
  const bool complete = truncation.empty();

  const Result<RgbImage> decoded = decode(file);
  const Result<ImageInfo> probed = probe(file);
  const Result<FileInfo> inspected = inspect(file);
  ASSERT_TRUE(probed.ok());
  EXPECT_EQ(probed.value().valid, complete);
  if (complete) {
    ASSERT_TRUE(decoded.ok()) << decoded.message();
    EXPECT_TRUE(decoded.value().pixels == decode(whole).value().pixels);
    ASSERT_TRUE(inspected.ok()) << inspected.message();
    EXPECT_EQ(inspected.value().trailing_bytes, c.trailing);
  } else {
    EXPECT_EQ(decoded.message(), truncation);
    EXPECT_EQ(probed.value().problem, truncation);
    EXPECT_EQ(inspected.message(), truncation);
  }

  const test::TempDir temp;
  test::write_bytes(temp.path() + "/x.tlm", file);
  const test::ProgramResult d = test::run_program(temp.path(), {"d", "x.tlm", "x.bmp"});
  const test::ProgramResult i = test::run_program(temp.path(), {"i", "x.tlm"});
  EXPECT_EQ(d.status, complete ? 0 : 1);
  EXPECT_EQ(i.status, complete ? 0 : 1);
  EXPECT_EQ(d.err, complete ? "" : "TOLM: " + truncation + "\n");
  EXPECT_EQ(i.err, d.err);
  if (complete) {
    char row[128];
    std::snprintf(row, sizeof row, "\n   %-23s %10zu %10zu ", "trailing bytes", whole.size(), c.trailing);
    EXPECT_EQ(i.out.find(row) != std::string::npos, c.trailing > 0) << i.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompletenessTest,
    ::testing::Values(
        CompletenessCase{"Whole", [](std::vector<uint8_t>&) {}, 0},
        CompletenessCase{"CutByOneByteOfPadding", [](std::vector<uint8_t>& f) { f.pop_back(); }, 0},
        CompletenessCase{"CutByTwoBytesOfPadding", [](std::vector<uint8_t>& f) { f.resize(f.size() - 2); }, 0},
        CompletenessCase{"CutInsideTheLastLengthWord", [](std::vector<uint8_t>& f) { f.resize(get32(f, 92) + 2); }, 0},
        CompletenessCase{"CutInHalf", [](std::vector<uint8_t>& f) { f.resize(f.size() / 2); }, 0},
        CompletenessCase{"WithTrailingBytes",
                         [](std::vector<uint8_t>& f) {
                           f.insert(f.end(), {1, 2, 3, 4, 5, 6, 7});
                         },
                         7},
        // The header's size field is not looked at.
        CompletenessCase{"WithAWrongSizeField", [](std::vector<uint8_t>& f) { f[4] ^= 0x55; }, 0}),
    [](const ::testing::TestParamInfo<CompletenessCase>& tp) { return tp.param.name; });

}  // namespace
}  // namespace tolm
