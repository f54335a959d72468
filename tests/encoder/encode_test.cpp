// SPDX-License-Identifier: BSD-3-Clause
#include "encoder/encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "dsp/kernels.h"
#include "format/file_layout.h"
#include "support/test_images.h"

namespace tolm {
namespace {

using test::Rgb;

// Parses only the first file_header_size bytes. The span has a fixed extent, so the length is part
// of the type that parse_header receives, and the streams behind the header play no part here.
FileHeader header_of(const std::vector<uint8_t>& file) {
  EXPECT_GE(file.size(), file_header_size);
  return parse_header(std::span<const uint8_t, file_header_size>(file.data(), file_header_size));
}

// A failed encode is recorded with its message and gives an empty vector, because value() may be
// asked for only when ok() holds. Tests that expect a refusal call encode() directly instead.
std::vector<uint8_t> encode_ok(const RgbImage& image, const EncodeOptions& options = {}) {
  Result<std::vector<uint8_t>> file = encode(image, options);
  EXPECT_TRUE(file.ok()) << file.message();
  return file.ok() ? file.value() : std::vector<uint8_t>{};
}

// Holds for every file whatever its content. The offsets must rise strictly even where a stream
// has length 0, as in the all-smooth test below, so two slots never share an offset; with offsets
// on multiples of 4 they lie at least 4 bytes apart.
void expect_file_invariants(const std::vector<uint8_t>& file) {
  const FileHeader h = header_of(file);
  EXPECT_EQ(h.magic, (std::array<uint8_t, 3>{'T', 'L', 'M'}));
  EXPECT_EQ(h.reserved, 0);
  EXPECT_EQ(h.file_size, file.size());
  EXPECT_EQ(h.stream_offset[0], 96u);
  for (int k = 0; k < stream_count; ++k) {
    EXPECT_EQ(h.stream_offset[k] % 4, 0u) << k;
    if (k > 0) {
      EXPECT_GT(h.stream_offset[k], h.stream_offset[k - 1]) << k;
    }
  }
  EXPECT_EQ(file.size() % 4, 0u);
  EXPECT_TRUE(read_layout(file).ok());
}

// The first four fields are the input of one encode; the last three are the values its header must
// carry.
struct HeaderCase {
  std::string name;
  int32_t width, height;
  EncodeOptions options;
  uint8_t shifts, chroma_y, portrait;
};

// Sets only these two options; the rest keep their defaults, so a case differs from Default640x480
// in nothing else but its size.
EncodeOptions with(float quality, bool restrain = false) {
  EncodeOptions o;
  o.quality = quality;
  o.restrain = restrain;
  return o;
}

class HeaderTest : public ::testing::TestWithParam<HeaderCase> {};

// The header's size is compared with the uncropped input size, so each case needs a width and
// height that already lie on the block grid. The horizontal chroma factor is 2 in every case; only
// the vertical one is a parameter.
TEST_P(HeaderTest, CarriesSizeShiftsFactorsAndWindowShape) {
  const HeaderCase& c = GetParam();
  const std::vector<uint8_t> file = encode_ok(test::make_pattern_image(c.width, c.height), c.options);
  const FileHeader h = header_of(file);
  EXPECT_EQ(h.width, c.width);
  EXPECT_EQ(h.height, c.height);
  EXPECT_EQ(h.shifts, c.shifts);
  EXPECT_EQ(h.chroma_factor_x, 2);
  EXPECT_EQ(h.chroma_factor_y, c.chroma_y);
  EXPECT_EQ(h.window_portrait, c.portrait);
  expect_file_invariants(file);
}

// Restrained keeps the default shifts 0x12 and changes only the vertical chroma factor, from 2 to
// 1. The portrait flag is 1 for 96 x 200 and 0 for the square 64 x 64, so equal sides do not count
// as portrait.
INSTANTIATE_TEST_SUITE_P(Encodes, HeaderTest,
                         ::testing::Values(HeaderCase{"Default640x480", 640, 480, EncodeOptions{}, 0x12, 2, 0},
                                           HeaderCase{"Restrained", 640, 480, with(quality_for_level(2), true), 0x12, 1,
                                                      0},
                                           HeaderCase{"Depth0", 640, 480, with(quality_for_level(0)), 0x01, 2, 0},
                                           HeaderCase{"Depth3", 640, 480, with(quality_for_level(3)), 0x22, 2, 0},
                                           HeaderCase{"Depth4", 640, 480, with(quality_for_level(4)), 0x22, 2, 0},
                                           HeaderCase{"W1601", 64, 64, with(1601.0f), 0x32, 2, 0},
                                           HeaderCase{"TallerThanWide", 96, 200, EncodeOptions{}, 0x12, 2, 1}),
                         [](const ::testing::TestParamInfo<HeaderCase>& tp) { return tp.param.name; });

// Two separate encodes in each mode must agree byte for byte, so no result may depend on leftover
// state, timing or uninitialised memory.
TEST(Encode, TheSameImageEncodesToIdenticalBytes) {
  const RgbImage image = test::make_pattern_image(200, 120, 8);
  for (SearchMode mode : {SearchMode::standard, SearchMode::thorough}) {
    EncodeOptions o;
    o.search_mode = mode;
    EXPECT_EQ(encode_ok(image, o), encode_ok(image, o));
  }
}

TEST(Encode, AllSmoothImageHasOnlyTheTreesAndMeans) {
  // One colour over the whole image leaves no block with detail to store, so what remains in the
  // file is the cost of the trees and the means.
  const RgbImage image = test::make_image(64, 48, [](int32_t, int32_t) { return Rgb{90, 140, 200}; });
  const std::vector<uint8_t> file = encode_ok(image);
  expect_file_invariants(file);
  Result<FileLayout> layout = read_layout(file);
  ASSERT_TRUE(layout.ok());
  const auto& s = layout.value().streams;
  // The code tree of the one leaf 0 is 9 bits; its codes are empty.
  ASSERT_EQ(s[y_code_literals].length, 2u);
  // Nine bits take two bytes, and the padding bits must be 0 as well as the code itself.
  EXPECT_EQ(s[y_code_literals].data[0], 0x00);
  EXPECT_EQ(s[y_code_literals].data[1], 0x00);
  EXPECT_EQ(s[chroma_code_literals].length, 0u);
  // Relies on the order of the slots: every slot numbered from y_coef_steps on must be empty for a
  // flat image. A new slot that can hold bytes here has to come before it.
  for (int k = y_coef_steps; k < stream_count; ++k) EXPECT_EQ(s[k].length, 0u) << slot_name(k);
}

// Plane 0 covers 0 to 70 percent and planes 1 and 2 cover 15 each. A tile row k of n shows its
// plane's start plus span * k / n, rounded down: for plane 0 with 4 tile rows 0, 17, 35, 52; for
// plane 1 70, 73, 77, 81; for plane 2 85, 88, 92, 96. The value is the share before the row, so
// 100 is not shown.
TEST(Encode, ProgressRunsOverThePlanesInTheirRanges) {
  // Plane 0 has eight block rows in 2 x 2 tiles; planes 1 and 2 four rows
  // each. Whatever the number of threads, the calling thread shows them all.
  for (int threads : {1, 2, 3, 0, 1000}) {
    std::vector<int> shown;
    bool other_thread = false;
    EncodeOptions o;
    o.threads = threads;
    // The initialiser of caller runs when the lambda is made, so it holds the id of the thread
    // that calls encode. The unlocked push_back depends on the very rule that other_thread checks:
    // the callback runs on that thread alone.
    o.progress = [&, caller = std::this_thread::get_id()](int percent) {
      shown.push_back(percent);
      other_thread |= std::this_thread::get_id() != caller;
    };
    encode_ok(test::make_pattern_image(16, 32), o);
    EXPECT_EQ(shown, (std::vector<int>{0, 17, 35, 52, 70, 73, 77, 81, 85, 88, 92, 96})) << threads;
    EXPECT_FALSE(other_thread) << threads;
  }
}

// Once per tile row, in order, the same on any number of threads; a tile
// row searched in several runs of tiles (the wide image) is shown once.
TEST(Encode, ProgressOfAWideImageIsShownOncePerTileRow) {
  const RgbImage image = test::make_pattern_image(2400, 32, 4);
  const EncoderSettings s = make_settings(EncodeOptions{}, image.width, image.height);
  size_t tile_rows = 0;
  // Sums the tile rows of the three planes, which is the number of calls expected. For a height of
  // 32 that is 4 + 4 + 4 = 12, the same count as in the test above.
  for (size_t p = 0; p < 3; ++p) tile_rows += static_cast<size_t>(s.blocks[p].y / s.unit[p].y);
  // Makes sure that the image is wide enough for the test to mean something. Plane 0 is 2400 / 4 =
  // 600 blocks across, so a tile row two blocks high has 1200 blocks, which must exceed two full
  // runs; otherwise no row would be cut and showing it once would prove nothing.
  ASSERT_GT(int64_t{s.blocks[0].x} * s.unit[0].y, 2 * SearchShared{}.band_blocks);
  std::vector<int> one;
  // The run on one thread must come first, since it sets the sequence that the later counts are
  // compared with.
  for (int threads : {1, 4, 16}) {
    std::vector<int> shown;
    EncodeOptions o;
    o.threads = threads;
    o.progress = [&](int percent) { shown.push_back(percent); };
    encode_ok(image, o);
    EXPECT_EQ(shown.size(), tile_rows) << threads;
    if (threads == 1) one = shown;
    EXPECT_EQ(shown, one) << threads;
  }
}

TEST(Encode, ProgressOfALargeImageNeverGoesDownOnAnyNumberOfThreads) {
  const RgbImage image = test::make_pattern_image(320, 256, 4);
  std::vector<int> one;
  for (int threads : {1, 4, 16}) {
    std::vector<int> shown;
    bool other_thread = false;
    EncodeOptions o;
    o.threads = threads;
    o.progress = [&, caller = std::this_thread::get_id()](int percent) {
      shown.push_back(percent);
      other_thread |= std::this_thread::get_id() != caller;
    };
    const std::vector<uint8_t> file = encode_ok(image, o);
    EXPECT_FALSE(other_thread) << threads;
    // is_sorted accepts equal neighbours, which is needed here: a chroma plane has more tile rows
    // than the 15 percent it covers, so some rows repeat a value.
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << threads;
    if (threads == 1) one = shown;
    EXPECT_EQ(shown, one) << threads;
  }
  // Fatal on purpose, because front() and back() are undefined on an empty vector.
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(one.front(), 0);
  EXPECT_EQ(one.back(), 85 + (64 - 1) * 15 / 64);  // the last tile row of plane 2
}

// Blocks are 4 x 4 samples, so with both chroma factors at 2 the grid is 8 x 8 pixels: 23 becomes
// 16 and 451 x 300 becomes 448 x 296. With restrain the vertical factor is 1 and the vertical step
// is 4, so a height of 20 stays while a width of 20 still drops to 16.
TEST(Encode, CropsToTheBlockGridFromTheTopLeft) {
  struct Case {
    int32_t width, height;
    bool restrain;
    int32_t cropped_width, cropped_height;
  };
  for (const Case& c : {Case{16, 16, false, 16, 16}, Case{23, 23, false, 16, 16}, Case{20, 20, false, 16, 16},
                        Case{20, 20, true, 16, 20}, Case{451, 300, false, 448, 296}}) {
    const RgbImage image = test::make_pattern_image(c.width, c.height);
    const FileHeader h = header_of(encode_ok(image, with(quality_for_level(2), c.restrain)));
    EXPECT_EQ(h.width, c.cropped_width);
    EXPECT_EQ(h.height, c.cropped_height);
  }
  // The header shows only the size, so this part checks which pixels are kept. crop_image changes
  // its argument in place, hence the copy taken first.
  RgbImage image = test::make_pattern_image(23, 21);
  const RgbImage original = image;
  crop_image(image, 16, 16);
  EXPECT_EQ(image.pixels, test::crop(original, 16, 16).pixels);
}

// The minimum applies to the cropped size, so 15 fails by becoming 8, not by being one short of
// 16. Either side alone is enough to refuse the image.
TEST(Encode, RefusesImagesBelowSixteenAfterCropping) {
  for (auto [w, h] : {std::pair{15, 100}, std::pair{100, 15}, std::pair{16, 15}}) {
    Result<std::vector<uint8_t>> file = encode(test::make_pattern_image(w, h), {});
    ASSERT_FALSE(file.ok());
    EXPECT_NE(file.message().find("image too small"), std::string::npos);
    EXPECT_NE(file.message().find("the minimum is 16 x 16"), std::string::npos);
  }
  Result<std::vector<uint8_t>> file = encode(test::make_pattern_image(15, 100), {});
  EXPECT_EQ(file.message(), "image too small: 8 x 96 pixels after cropping to the block grid, the minimum is 16 x 16");
}

TEST(Encode, RefusesAnImageTooLargeForTheMemoryLimit) {
  EncodeOptions o;
  o.memory_limit = 1000;
  Result<std::vector<uint8_t>> file = encode(test::make_pattern_image(64, 64), o);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.message(), "not enough memory");
}

// The limit is inclusive: exactly the needed bytes pass and one byte less fails. The estimate
// depends on the thread count and on packing, so both arguments must match what encode() itself
// uses, or the boundary would lie elsewhere.
TEST(Encode, AMemoryLimitOfExactlyWhatTheEncodeNeedsIsEnough) {
  const RgbImage image = test::make_pattern_image(200, 120);
  for (int threads : {1, 4}) {
    EncodeOptions o;
    o.threads = threads;
    // The library's encodes pack their records.
    const uint64_t needed = encode_memory_needed(make_settings(o, image.width, image.height), threads, true);
    o.memory_limit = needed;
    Result<std::vector<uint8_t>> file = encode(image, o);
    EXPECT_TRUE(file.ok()) << file.message() << " with a limit of " << needed << " bytes on " << threads << " threads";
    o.memory_limit = needed - 1;
    EXPECT_EQ(encode(image, o).message(), "not enough memory") << threads;
  }
}

TEST(Encode, AStopAskedForBeforeTheSearchIsSeenBeforeTheCandidateBanksAreBuilt) {
  const RgbImage image = test::make_pattern_image(64, 48, 3);
  const KernelTable kernels = choose_kernels(nullptr);
  for (SearchMode mode : {SearchMode::standard, SearchMode::thorough}) {
    for (bool stop_first : {false, true}) {
      std::atomic<bool> stop{stop_first};
      EncodeOptions o;
      o.search_mode = mode;
      o.cancel = &stop;
      // A new workspace for each pass, as banks left from an earlier encode would hide whether
      // this one built any. It is passed to encode_image so that it can be inspected after the
      // call. The pass without a stop is the control: it shows that the count does become
      // positive.
      auto ws = std::make_unique<EncoderWorkspace>();
      Result<std::vector<uint8_t>> file = encode_image(image, o, kernels, *ws);
      EXPECT_EQ(file.ok(), !stop_first);
      // The banks are built for a search that runs, and only then.
      EXPECT_EQ(ws->banks.group.count > 0, !stop_first);
      if (stop_first) {
        EXPECT_EQ(file.code(), StatusCode::cancelled);
      }
    }
  }
}

// The records packed band by band, as the library's encodes keep them, give
// the file of the records kept whole: in every mode, on grids whose last band
// is short, on any thread count.
TEST(Encode, PackedRecordsGiveTheFileOfWholeRecords) {
  const KernelTable kernels = choose_kernels(nullptr);
  // A height of 52 is cropped to 48 without restrain and stays 52 with it, so the same image gives
  // two different grids.
  for (auto [w, h] : {std::pair{200, 120}, std::pair{136, 52}, std::pair{64, 200}}) {
    const RgbImage image = test::make_pattern_image(w, h, 7);
    for (SearchMode mode : {SearchMode::standard, SearchMode::fast, SearchMode::thorough}) {
      for (bool restrain : {false, true}) {
        EncodeOptions o;
        o.search_mode = mode;
        o.restrain = restrain;
        o.quality = 300.0f;
        // The reference is encoded before o.threads is set, with the default thread count and a
        // workspace left at its defaults.
        auto whole = std::make_unique<EncoderWorkspace>();
        const Result<std::vector<uint8_t>> expected = encode_image(image, o, kernels, *whole);
        ASSERT_TRUE(expected.ok()) << expected.message();
        for (int threads : {1, 3}) {
          o.threads = threads;
          auto packed = std::make_unique<EncoderWorkspace>();
          packed->pack_records = true;
          packed->exact_threads = true;
          const Result<std::vector<uint8_t>> file = encode_image(image, o, kernels, *packed);
          ASSERT_TRUE(file.ok()) << file.message();
          // Proves that the packed path was taken; without it the test could compare two encodes
          // that both kept whole records and still pass.
          EXPECT_TRUE(packed->records[0].empty());
          EXPECT_EQ(file.value(), expected.value()) << w << "x" << h << " mode " << static_cast<int>(mode)
                                                    << " restrain " << restrain << " threads " << threads;
        }
      }
    }
  }
}

// Tile rows searched in runs of tiles give the bytes of tile rows searched
// whole: runs of one tile, of uneven lengths, and one run per row, with the
// records packed or kept, on one and on several threads.
TEST(Encode, BandsCutIntoRunsOfTilesGiveTheFileOfWholeTileRows) {
  const KernelTable kernels = choose_kernels(nullptr);
  for (auto [w, h] : {std::pair{200, 40}, std::pair{136, 52}}) {
    const RgbImage image = test::make_pattern_image(w, h, 5);
    for (SearchMode mode : {SearchMode::standard, SearchMode::thorough}) {
      EncodeOptions o;
      o.search_mode = mode;
      o.quality = 300.0f;
      auto whole = std::make_unique<EncoderWorkspace>();
      // Zero turns cutting off, which gives the reference its whole tile rows.
      whole->band_blocks = 0;
      const Result<std::vector<uint8_t>> expected = encode_image(image, o, kernels, *whole);
      ASSERT_TRUE(expected.ok()) << expected.message();
      // 1 is less than any tile holds, so each run is one tile; 7 and 30 leave uneven last runs.
      // 100000 exceeds all the blocks of plane 0, at most 50 x 10 = 500 here, so each row stays
      // one run.
      for (int32_t band_blocks : {1, 7, 30, 100000}) {
        for (bool pack : {false, true}) {
          for (int threads : {1, 3}) {
            o.threads = threads;
            auto cut = std::make_unique<EncoderWorkspace>();
            cut->band_blocks = band_blocks;
            cut->pack_records = pack;
            cut->exact_threads = true;
            const Result<std::vector<uint8_t>> file = encode_image(image, o, kernels, *cut);
            ASSERT_TRUE(file.ok()) << file.message();
            EXPECT_EQ(file.value(), expected.value())
                << w << "x" << h << " mode " << static_cast<int>(mode) << " band_blocks " << band_blocks << " packed "
                << pack << " threads " << threads;
          }
        }
      }
    }
  }
}

TEST(Encode, FastModeStoresEveryBlockSmoothOrRaw) {
  EncodeOptions o;
  o.search_mode = SearchMode::fast;
  const std::vector<uint8_t> file = encode_ok(test::make_pattern_image(128, 64), o);
  Result<FileLayout> layout = read_layout(file);
  ASSERT_TRUE(layout.ok());
  // No coded blocks: no coefficient steps and no term fields.
  for (int k : {y_coef_steps, cb_coef_steps, cr_coef_steps, y_term_fields, cb_term_fields, cr_term_fields}) {
    EXPECT_EQ(layout.value().streams[k].length, 0u) << slot_name(k);
  }
  // There must be some raw blocks, or the empty streams above could come from an image that was
  // smooth throughout. A raw block is 4 x 4 samples of one byte, so the length is a multiple of
  // 16.
  EXPECT_GT(layout.value().streams[y_block_bytes].length, 0u);
  EXPECT_EQ(layout.value().streams[y_block_bytes].length % 16, 0u);
}

}  // namespace
}  // namespace tolm
