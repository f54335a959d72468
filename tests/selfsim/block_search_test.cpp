// SPDX-License-Identifier: BSD-3-Clause
#include "selfsim/block_search.h"

#include <gtest/gtest.h>

#include "dsp/kernels.h"
#include "encoder/mean_plane.h"
#include "encoder/settings.h"

namespace tolm {
namespace {

// Plane 0 of a width x height image whose block (row, column) is given by
// value(row, column): a base with a +-2 ripple (energy 64), or flat when
// value is negative (energy 0).
struct PlaneFixture {
  EncoderSettings settings;
  SamplePlane samples;
  MeanPlane means;
  std::vector<BlockRecord> records;
  std::unique_ptr<Codebook> codebook = std::make_unique<Codebook>();

  PlaneFixture(int32_t width, int32_t height, bool restrain, float quality,
               const std::function<int(int32_t, int32_t)>& value) {
    EncodeOptions options;
    options.restrain = restrain;
    options.quality = quality;
    settings = make_settings(options, width, height);
    samples = {width, height, SamplePlane::Samples(static_cast<size_t>(width) * height)};
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        const int v = value(y / 4, x / 4);
        samples.row(y)[x] = static_cast<SamplePlane::Sample>(v < 0 ? 50 : v + (x % 2) * 4);
      }
    }
    means = compute_block_means(samples, width / 4, height / 4);
    records.resize(static_cast<size_t>(width / 4) * (height / 4));
  }

  void search(SearchMode mode, const std::function<void(int)>& progress = {}) {
    SearchParameters p;
    p.quality = settings.quality;
    p.coef_shift = settings.coef_shift;
    p.blocks = settings.blocks[0];
    p.tile = settings.unit[0];
    p.mode = mode;
    p.progress_range = plane_progress[0];
    p.kernels = &plain_kernels().pursuit;
    search_plane(samples, means.values.data(), p, *codebook, records, progress);
  }
};

TEST(SearchOrder, VisitsTwoByTwoTilesAndKeepsCodesInRasterPlaces) {
  // 32 x 16 pixels: 8 x 4 blocks. Block (1, 0) is flat, every other carries its
  // own base value in its raw samples.
  PlaneFixture f(32, 16, false, 1.0f,
                 [](int32_t row, int32_t column) { return row == 1 && column == 0 ? -1 : 3 * (row * 8 + column); });
  f.search(SearchMode::fast);
  std::vector<std::pair<int, int>> order;
  for (int tile_row = 0; tile_row < 4; tile_row += 2) {
    for (int tile = 0; tile < 8; tile += 2) {
      for (int i = 0; i < 2; ++i) {
        for (int k = 0; k < 2; ++k) order.push_back({tile_row + i, tile + k});
      }
    }
  }
  ASSERT_EQ(order[8], (std::pair<int, int>{0, 4}));
  for (size_t place = 0; place < order.size(); ++place) {
    auto [row, column] = order[place];
    EXPECT_EQ(search_position(row, column, 8, {2, 2}), static_cast<int64_t>(place));
    const BlockRecord& r = f.records[place];
    if (row == 1 && column == 0) {
      EXPECT_EQ(r.kind, 0);
    } else {
      EXPECT_EQ(r.kind, 9) << place;
      EXPECT_EQ(r.raw[0], 3 * (row * 8 + column)) << place;
      EXPECT_EQ(r.raw[1], 3 * (row * 8 + column) + 4) << place;
    }
    // The code at each raster place belongs to the block at that place.
    const int raster = row * 8 + column;
    EXPECT_EQ(f.records[raster].code, row == 1 && column == 0 ? 0 : 9);
  }
  // Place 8: the code of block (1, 0), the kind of block (0, 4).
  EXPECT_EQ(f.records[8].code, 0);
  EXPECT_EQ(f.records[8].kind, 9);
}

TEST(SearchOrder, RestrainedTilesOfTwoByOneAreRasterOrder) {
  PlaneFixture f(32, 16, true, 1.0f, [](int32_t row, int32_t column) { return 3 * (row * 8 + column); });
  f.search(SearchMode::fast);
  for (int place = 0; place < 32; ++place) {
    EXPECT_EQ(search_position(place / 8, place % 8, 8, {2, 1}), place);
    EXPECT_EQ(f.records[place].raw[0], 3 * place);
  }
}

// A packed record gives back the kind and data it was packed from, at the
// ends of every field, and takes the bytes its kind says.
TEST(PackedRecords, ARecordUnpacksToWhatWasPacked) {
  std::vector<BlockRecord> records(5);
  records[0].kind = 0;  // smooth
  records[1].kind = 9;
  for (int i = 0; i < 16; ++i) records[1].raw[static_cast<size_t>(i)] = static_cast<uint8_t>(i % 2 ? 255 : i);
  records[2].kind = 1;
  records[2].terms[0] = {-259, 8191};
  records[3].kind = 8;
  for (int j = 0; j < 8; ++j) {
    records[3].terms[static_cast<size_t>(j)] = {static_cast<int16_t>(j % 2 ? 255 : -259 + j),
                                                static_cast<uint16_t>(j * 1170)};
  }
  records[4].kind = 2;
  records[4].terms[0] = {255, 0};
  records[4].terms[1] = {0, 4096};
  std::vector<uint8_t> bytes(records.size() * max_packed_record);
  uint8_t* end = bytes.data();
  std::vector<size_t> sizes;
  for (const BlockRecord& r : records) {
    uint8_t* at = end;
    end = pack_record(r, end);
    sizes.push_back(static_cast<size_t>(end - at));
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 17, 4, 25, 7}));
  const uint8_t* in = bytes.data();
  for (const BlockRecord& r : records) {
    BlockRecord back;
    in = unpack_record(in, back);
    ASSERT_EQ(back.kind, r.kind);
    if (r.kind == 9) {
      EXPECT_EQ(back.raw, r.raw);
    }
    for (int j = 0; r.kind >= 1 && r.kind <= 8 && j < r.kind; ++j) {
      EXPECT_EQ(back.terms[static_cast<size_t>(j)].coef, r.terms[static_cast<size_t>(j)].coef) << j;
      EXPECT_EQ(back.terms[static_cast<size_t>(j)].index, r.terms[static_cast<size_t>(j)].index) << j;
    }
  }
  EXPECT_EQ(in, end);
}

TEST(SmoothThreshold, EnergyEqualToQualityIsCodedAndNothingIsSmoothBelowZero) {
  // Every rippled block has energy 64.
  PlaneFixture at(16, 16, false, 64.0f, [](int32_t, int32_t) { return 100; });
  at.search(SearchMode::fast);
  for (const BlockRecord& r : at.records) EXPECT_EQ(r.code, 9);

  PlaneFixture above(16, 16, false, 64.5f, [](int32_t, int32_t) { return 100; });
  above.search(SearchMode::fast);
  for (const BlockRecord& r : above.records) EXPECT_EQ(r.code, 0);

  // With Q at 0 a flat block is not smooth either, and no atom can lower its
  // zero energy, so it is raw.
  PlaneFixture flat(16, 16, false, 0.0f, [](int32_t, int32_t) { return -1; });
  flat.search(SearchMode::standard);
  for (const BlockRecord& r : flat.records) {
    EXPECT_EQ(r.code, 9);
    EXPECT_EQ(r.raw[3], 50);
  }
}

}  // namespace
}  // namespace tolm
