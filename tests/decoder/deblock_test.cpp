// SPDX-License-Identifier: BSD-3-Clause
// Deblocking on decode: off by default (the exact decode), the same pixels
// on every thread count, kernel table and output path, raw blocks left as
// they are, and a better picture where the quantiser steps are coarse.
#include "decoder/deblock.h"

#include <gtest/gtest.h>

#include <mutex>

#include "decoder/decode.h"
#include "dsp/kernels.h"
#include "format/block_codes.h"
#include "format/file_layout.h"
#include "support/test_images.h"

namespace tolm {
namespace {

std::vector<uint8_t> rd_file(const RgbImage& image, int quality, bool restrain = false) {
  EncodeOptions o;
  o.mode = EncoderMode::rate_distortion;
  o.rd_quality = quality;
  o.restrain = restrain;
  Result<std::vector<uint8_t>> file = encode(image, o);
  EXPECT_TRUE(file.ok()) << file.message();
  return file.ok() ? file.value() : std::vector<uint8_t>();
}

DecodeOptions deblocking() {
  DecodeOptions o;
  o.deblock = true;
  return o;
}

// RGB pixels of a decode on exactly `threads` threads with a kernel table.
std::vector<uint8_t> decoded(const std::vector<uint8_t>& file, const DecodeOptions& options, const KernelTable& table,
                             int threads) {
  std::vector<uint8_t> pixels;
  const Status status = decode_into(
      file, options, table,
      [&](int32_t w, int32_t h) {
        pixels.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 3, 0xEE);
        return Result<PixelTarget>(PixelTarget{pixels.data(), static_cast<ptrdiff_t>(w) * 3, PixelLayout::rgb});
      },
      threads);
  EXPECT_TRUE(status.ok()) << status.message();
  return pixels;
}

// The same through bands of rows, put together.
std::vector<uint8_t> decoded_in_bands(const std::vector<uint8_t>& file, const DecodeOptions& options, int threads) {
  std::vector<uint8_t> pixels;
  std::mutex mutex;
  size_t row = 0;
  const Status status = decode_into_bands(
      file, options, kernels(),
      [&](int32_t w, int32_t h, RowBands& bands) {
        row = 3 * static_cast<size_t>(w);
        pixels.assign(row * static_cast<size_t>(h), 0xEE);
        bands.row_bytes = row;
        bands.band = [&](int32_t first, int32_t rows, const uint8_t* band) {
          std::lock_guard<std::mutex> lock(mutex);
          std::copy_n(band, static_cast<size_t>(rows) * row, pixels.begin() + static_cast<ptrdiff_t>(first * row));
          return Status();
        };
        return Status();
      },
      threads);
  EXPECT_TRUE(status.ok()) << status.message();
  return pixels;
}

RgbImage as_image(const RgbImage& like, std::vector<uint8_t> pixels) {
  RgbImage out;
  out.width = like.width;
  out.height = like.height;
  out.pixels = std::move(pixels);
  return out;
}

TEST(Deblock, GivesTheSamePixelsOnEveryThreadCountKernelTableAndOutput) {
  // Wide enough for rows of many edges; both colour samplings.
  const RgbImage image = test::crop(test::corpus_image("astronaut.bmp"), 488, 200);
  for (bool restrain : {false, true}) {
    const std::vector<uint8_t> file = rd_file(image, 20, restrain);
    const std::vector<uint8_t> one = decoded(file, deblocking(), plain_kernels(), 1);
    EXPECT_NE(one, decoded(file, {}, plain_kernels(), 1)) << "nothing was filtered";
    for (const KernelTable& table : runnable_kernel_tables()) {
      for (int threads : {1, 2, 3, 7, 64}) {
        EXPECT_TRUE(decoded(file, deblocking(), table, threads) == one)
            << table.name << " on " << threads << " threads, restrain " << restrain;
      }
    }
    for (int threads : {1, 4}) {
      EXPECT_TRUE(decoded_in_bands(file, deblocking(), threads) == one) << "bands on " << threads << " threads";
    }
  }
}

TEST(Deblock, IsOffByDefaultAndWhereTheStepsAreFine) {
  const RgbImage image = test::crop(test::corpus_image("coffee.bmp"), 200, 120);
  EXPECT_FALSE(DecodeOptions{}.deblock);
  // -Q95 files take the finest shifts: the filter leaves them alone.
  const std::vector<uint8_t> fine = rd_file(image, 95);
  const FileHeader h = read_layout(fine).value().header;
  ASSERT_LE(h.quant_shift() + h.coef_shift(), 2);
  EXPECT_TRUE(decoded(fine, deblocking(), kernels(), 1) == decoded(fine, {}, kernels(), 1));
}

TEST(Deblock, LeavesRawBlocksAsTheyAre) {
  // The fast standard search stores every block it does not leave smooth
  // raw; at -V4 its shifts are coarse enough for the filter.
  const RgbImage image = test::crop(test::corpus_image("chelsea.bmp"), 256, 160);
  EncodeOptions o;
  o.level = 4;
  o.search_mode = SearchMode::fast;
  const std::vector<uint8_t> file = encode(image, o).value();
  const std::vector<uint8_t> plain = decoded(file, {}, kernels(), 1),
                             filtered = decoded(file, deblocking(), kernels(), 1);
  ASSERT_NE(plain, filtered);
  const Result<FileInfo> info = inspect(file);
  ASSERT_TRUE(info.ok());
  const PlaneBlocks& y = info.value().planes[0];
  ASSERT_GT(y.raw, 100u);
  // The luminance block codes as the file holds them.
  auto state = std::make_unique<DecoderState>();
  ASSERT_TRUE(prepare_decoder(read_layout(file).value(), {}, *state).ok());
  size_t raw = 0;
  for (int32_t i = 0; i < state->y_blocks_y; ++i) {
    for (int32_t j = 0; j < state->y_blocks_x; ++j) {
      if (state->codes[0][static_cast<size_t>(i) * static_cast<size_t>(state->y_blocks_x) + static_cast<size_t>(j)] !=
          code_raw) {
        continue;
      }
      ++raw;
      for (int32_t r = 0; r < 4; ++r) {
        const size_t at = (static_cast<size_t>(4 * i + r) * static_cast<size_t>(state->width) + 4 * j) * 3;
        EXPECT_TRUE(std::equal(plain.begin() + static_cast<ptrdiff_t>(at),
                               plain.begin() + static_cast<ptrdiff_t>(at + 12),
                               filtered.begin() + static_cast<ptrdiff_t>(at)))
            << "raw block " << i << ", " << j;
      }
    }
  }
  EXPECT_EQ(raw, y.raw);
}

TEST(Deblock, RaisesTheFidelityOfCoarselyQuantisedFiles) {
  // Tuned on the corpus: at low rates the filtered picture is nearer the
  // source than the exact decode.
  const RgbImage image = test::crop(test::corpus_image("chelsea.bmp"), 448, 296);
  for (int q : {10, 30, 50}) {
    const std::vector<uint8_t> file = rd_file(image, q);
    const double plain = test::psnr(image, as_image(image, decoded(file, {}, kernels(), 1)));
    const double filtered = test::psnr(image, as_image(image, decoded(file, deblocking(), kernels(), 1)));
    EXPECT_GT(filtered, plain + 0.02) << "-Q" << q;
  }
}

TEST(Deblock, TheMemoryCheckCountsTheWholePlanes) {
  const RgbImage image = test::crop(test::corpus_image("coffee.bmp"), 400, 256);
  const std::vector<uint8_t> file = rd_file(image, 30);
  const Result<FileLayout> layout = read_layout(file);
  auto state = std::make_unique<DecoderState>();
  ASSERT_TRUE(read_decoder_header(layout.value(), *state).ok());
  DecodeOptions o = deblocking();
  o.threads = 1;
  // Enough for the exact decode, not for the planes beside it.
  o.memory_limit = decode_memory_needed(*state, 1) + decoded_planes_bytes(*state) / 2;
  DecodeOptions exact = o;
  exact.deblock = false;
  EXPECT_TRUE(decode(file, exact).ok());
  const Result<RgbImage> refused = decode(file, o);
  EXPECT_EQ(refused.status().code(), StatusCode::out_of_memory) << refused.message();
}

}  // namespace
}  // namespace tolm
