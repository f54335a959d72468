// SPDX-License-Identifier: BSD-3-Clause
// The block walk on several threads gives the pixels and the errors of the
// walk on one, for files whole and damaged.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "decoder/decoder_state.h"
#include "dsp/kernels.h"
#include "support/test_images.h"

namespace tolm {
namespace {

struct Outcome {
  std::string message;  // empty for a decoded image
  std::vector<uint8_t> pixels;
  bool operator==(const Outcome&) const = default;
};

// Decodes with the walk on exactly `threads` threads, whatever the image's
// size, in RGB or as bottom-up BGR rows with a gap after each.
Outcome decode_on(const std::vector<uint8_t>& file, int threads, const ColourKernels& colour,
                  PixelLayout layout = PixelLayout::rgb) {
  Result<FileLayout> layout_of_file = read_layout(file);
  if (!layout_of_file.ok()) return {layout_of_file.message(), {}};
  auto s = std::make_unique<DecoderState>();
  Status status = prepare_decoder(layout_of_file.value(), {}, *s);
  if (!status.ok()) return {status.message(), {}};
  const ptrdiff_t row = 3 * static_cast<ptrdiff_t>(s->width) + (layout == PixelLayout::bgr ? 5 : 0);
  std::vector<uint8_t> pixels(static_cast<size_t>(row) * static_cast<size_t>(s->height), 0xEE);
  const PixelTarget target = layout == PixelLayout::rgb
                                 ? PixelTarget{pixels.data(), row, layout}
                                 : PixelTarget{pixels.data() + row * (s->height - 1), -row, layout};
  status = walk_blocks(*s, target, colour, threads);
  if (!status.ok()) return {status.message(), {}};
  return {"", std::move(pixels)};
}

std::vector<uint8_t> encoded(const RgbImage& image, SearchMode mode, bool restrain, float quality = 777.7778f) {
  EncodeOptions options;
  options.search_mode = mode;
  options.restrain = restrain;
  options.quality = quality;
  Result<std::vector<uint8_t>> file = encode(image, options);
  EXPECT_TRUE(file.ok()) << file.message();
  return file.ok() ? file.value() : std::vector<uint8_t>();
}

TEST(Threads, EveryThreadCountGivesTheSamePixels) {
  const RgbImage image = test::corpus_image("coffee.bmp");
  for (bool restrain : {false, true}) {
    const std::vector<uint8_t> file = encoded(image, SearchMode::standard, restrain);
    for (PixelLayout layout : {PixelLayout::rgb, PixelLayout::bgr}) {
      const Outcome one = decode_on(file, 1, plain_colour_kernels(), layout);
      ASSERT_EQ(one.message, "");
      for (int threads : {2, 3, 5, 16, 1000}) {
        EXPECT_TRUE(decode_on(file, threads, kernels().colour, layout) == one)
            << threads << " threads, restrain " << restrain << ", layout " << static_cast<int>(layout);
      }
    }
  }
}

TEST(Threads, DamagedFilesGiveTheSameOutcomeOnAnyThreadCount) {
  // Eleven unit rows of every kind of block, so that every stream runs
  // across several tasks.
  for (bool restrain : {false, true}) {
    const std::vector<uint8_t> file =
        encoded(test::make_pattern_image(64, 88, 9), SearchMode::thorough, restrain, 300.0f);
    std::mt19937 rng(restrain ? 17 : 23);
    Result<FileLayout> layout = read_layout(file);
    ASSERT_TRUE(layout.ok());
    int rejected = 0;
    for (int trial = 0; trial < 600; ++trial) {
      std::vector<uint8_t> changed = file;
      // One of the streams the walk reads: shortened, or with a byte changed.
      const int slot = y_coef_steps + static_cast<int>(rng() % 9);
      const uint32_t at = layout.value().header.stream_offset[slot];
      const uint32_t length = layout.value().streams[slot].length;
      if (trial % 2 == 0 || length == 0) {
        const uint32_t shorter = length ? static_cast<uint32_t>(rng() % length) : 0;
        for (int i = 0; i < 4; ++i) changed[at + i] = static_cast<uint8_t>(shorter >> (8 * i));
      } else {
        const size_t byte = at + 4 + rng() % length;
        changed[byte] = static_cast<uint8_t>(changed[byte] ^ (1 + rng() % 255));
      }
      const Outcome one = decode_on(changed, 1, kernels().colour);
      rejected += !one.message.empty();
      for (int threads : {2, 4, 11}) {
        EXPECT_TRUE(decode_on(changed, threads, kernels().colour) == one)
            << "trial " << trial << ", " << threads << " threads: " << one.message;
      }
    }
    EXPECT_GT(rejected, 100);
  }
}

}  // namespace
}  // namespace tolm
