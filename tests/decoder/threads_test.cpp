// SPDX-License-Identifier: BSD-3-Clause
// The block walk on several threads gives the pixels and the errors of the
// walk on one, for files whole and damaged.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>

#include "decoder/decoder_state.h"
#include "dsp/kernels.h"
#include "support/test_images.h"

namespace tolm {
namespace {

// Decodes one file by several routes and compares what comes out: the message of a failure, or the
// pixels of a success. The reference is a decode on one thread into a single buffer; against it
// run the same walk on more threads and a decode that hands over bands of rows. Both helpers lay
// out their buffers alike, down to the fill bytes in the row gaps, so a single equality test
// covers colours, placement and stray writes. Failures carry no pixels, so they compare by message
// alone.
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
  // The 5 extra bytes make the BGR stride differ from the packed row: at width 10 a row is 35
  // bytes apart but holds 30.
  const ptrdiff_t row = 3 * static_cast<ptrdiff_t>(s->width) + (layout == PixelLayout::bgr ? 5 : 0);
  // The fill stays in the gaps, so a write there on one thread count only makes the outcomes
  // differ.
  std::vector<uint8_t> pixels(static_cast<size_t>(row) * static_cast<size_t>(s->height), 0xEE);
  // For BGR the target starts at the last row in memory and steps backwards, so image row y lands
  // at (height - 1 - y) * row.
  const PixelTarget target = layout == PixelLayout::rgb
                                 ? PixelTarget{pixels.data(), row, layout}
                                 : PixelTarget{pixels.data() + row * (s->height - 1), -row, layout};
  status = walk_blocks(*s, target, colour, threads);
  if (!status.ok()) return {status.message(), {}};
  return {"", std::move(pixels)};
}

// The same through bands of rows (RGB rows, or BGR rows padded to 4 bytes and
// banded bottom-up), put together in decode_on's layout; every row must come
// once, its padding zero.
Outcome decode_in_bands(const std::vector<uint8_t>& file, int threads, PixelLayout layout = PixelLayout::rgb) {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
  std::vector<int> seen;
  std::mutex mutex;
  ptrdiff_t row = 0;
  std::string wrong;
  const auto start = [&](int32_t w, int32_t h, RowBands& bands) {
    width = w;
    height = h;
    row = 3 * static_cast<ptrdiff_t>(w) + (layout == PixelLayout::bgr ? 5 : 0);
    pixels.assign(static_cast<size_t>(row) * static_cast<size_t>(h), 0xEE);
    seen.assign(static_cast<size_t>(h), 0);
    bands.layout = layout;
    bands.bottom_up = layout == PixelLayout::bgr;
    // Rounds up to a multiple of 4: width 5 gives 15 bytes of pixels and a row of 16.
    bands.row_bytes = bands.bottom_up ? (3 * static_cast<size_t>(w) + 3) / 4 * 4 : 3 * static_cast<size_t>(w);
    // Row size and direction are copied because the callback outlives this call of start; the rest
    // refers to locals of decode_in_bands, which last until the decode returns.
    bands.band = [&, row_bytes = bands.row_bytes, bottom_up = bands.bottom_up](int32_t first, int32_t rows,
                                                                               const uint8_t* band) {
      // The bands share seen, wrong and pixels, and may come from different threads.
      std::lock_guard<std::mutex> lock(mutex);
      for (int32_t r = 0; r < rows; ++r) {
        const int32_t y = first + r;
        // The range tests come first so that seen is not indexed outside the image; the increment
        // yields the old count, which is nonzero on a repeat.
        if (y < 0 || y >= height || seen[static_cast<size_t>(y)]++) wrong = "row " + std::to_string(y) + " twice";
        // In a bottom-up band the topmost image row is stored last: of 4 rows, r = 0 is read from
        // slot 3.
        const uint8_t* from = band + static_cast<size_t>(bottom_up ? rows - 1 - r : r) * row_bytes;
        for (size_t b = 3 * static_cast<size_t>(width); b < row_bytes; ++b) {
          if (from[b] != 0) wrong = "padding of row " + std::to_string(y);
        }
        const ptrdiff_t at = layout == PixelLayout::rgb ? y * row : (height - 1 - y) * row;
        if (y >= 0 && y < height) std::copy_n(from, 3 * width, pixels.begin() + at);
      }
      return Status();
    };
    return Status();
  };
  Status status = decode_into_bands(file, {}, kernels(), start, threads);
  if (!status.ok()) return {status.message(), {}};
  // Checked after a successful decode only, since a failed one may stop before every row has come.
  for (int s : seen) {
    if (s != 1) wrong = "a row missing";
  }
  // The nonempty message keeps this from equalling a decoded reference.
  if (!wrong.empty()) return {"bands: " + wrong, {}};
  return {"", std::move(pixels)};
}

std::vector<uint8_t> encoded(const RgbImage& image, SearchMode mode, bool restrain, float quality = 777.7778f) {
  EncodeOptions options;
  options.search_mode = mode;
  options.restrain = restrain;
  options.quality = quality;
  Result<std::vector<uint8_t>> file = encode(image, options);
  // A failed encode is recorded here, and the empty file returned lets the caller carry on to its
  // own checks.
  EXPECT_TRUE(file.ok()) << file.message();
  return file.ok() ? file.value() : std::vector<uint8_t>();
}

// A band refused ends the decode with the refusal, on any thread count.
TEST(Threads, ABandRefusedEndsTheDecodeWithItsStatus) {
  // Rows wide enough for several bands.
  const std::vector<uint8_t> file = encoded(test::make_pattern_image(1024, 256, 4), SearchMode::fast, false);
  for (int threads : {1, 3}) {
    std::atomic<int> bands{0};
    const auto start = [&](int32_t w, int32_t, RowBands& out) {
      out.row_bytes = 3 * static_cast<size_t>(w);
      out.band = [&](int32_t, int32_t, const uint8_t*) {
        // The atomic increment gives the value 2 to exactly one call, so one band is refused and
        // later ones succeed; the refusal must survive them.
        return ++bands == 2 ? Status::error(StatusCode::io_error, "disk full") : Status();
      };
      return Status();
    };
    Status status = decode_into_bands(file, {}, kernels(), start, threads);
    EXPECT_EQ(status.message(), "disk full") << threads;
  }
}

TEST(Threads, EveryThreadCountGivesTheSamePixels) {
  const RgbImage image = test::corpus_image("coffee.bmp");
  for (bool restrain : {false, true}) {
    const std::vector<uint8_t> file = encoded(image, SearchMode::standard, restrain);
    for (PixelLayout layout : {PixelLayout::rgb, PixelLayout::bgr}) {
      const Outcome one = decode_on(file, 1, plain_colour_kernels(), layout);
      // Without this, two decodes failing alike would count as a match.
      ASSERT_EQ(one.message, "");
      // The reference used the plain colour kernels and these use the chosen ones, so the
      // comparison covers both kernels and threads.
      for (int threads : {2, 3, 5, 16, 1000}) {
        EXPECT_TRUE(decode_on(file, threads, kernels().colour, layout) == one)
            << threads << " threads, restrain " << restrain << ", layout " << static_cast<int>(layout);
      }
      for (int threads : {1, 2, 5, 1000}) {
        const Outcome bands = decode_in_bands(file, threads, layout);
        EXPECT_TRUE(bands == one) << "bands on " << threads << " threads, restrain " << restrain << ", layout "
                                  << static_cast<int>(layout) << ": " << bands.message;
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
    // Fixed seeds make each trial's damage repeatable.
    std::mt19937 rng(restrain ? 17 : 23);
    Result<FileLayout> layout = read_layout(file);
    ASSERT_TRUE(layout.ok());
    int rejected = 0;
    for (int trial = 0; trial < 600; ++trial) {
      std::vector<uint8_t> changed = file;
      // One of the streams the walk reads: shortened, or with a byte changed.
      const int slot = y_coef_steps + static_cast<int>(rng() % 9);
      // The stream begins with its length in 4 bytes, and its data follows.
      const uint32_t at = layout.value().header.stream_offset[slot];
      const uint32_t length = layout.value().streams[slot].length;
      // An empty stream has no byte to change, so it comes here too and keeps its length of 0.
      if (trial % 2 == 0 || length == 0) {
        const uint32_t shorter = length ? static_cast<uint32_t>(rng() % length) : 0;
        // Lowest byte first: 0x1234 is written as 34 12 00 00. The data and the other streams stay
        // where they were.
        for (int i = 0; i < 4; ++i) changed[at + i] = static_cast<uint8_t>(shorter >> (8 * i));
      } else {
        const size_t byte = at + 4 + rng() % length;
        // The XOR value lies in 1 to 255, never 0, so the byte really changes.
        changed[byte] = static_cast<uint8_t>(changed[byte] ^ (1 + rng() % 255));
      }
      const Outcome one = decode_on(changed, 1, kernels().colour);
      rejected += !one.message.empty();
      for (int threads : {2, 4, 11}) {
        EXPECT_TRUE(decode_on(changed, threads, kernels().colour) == one)
            << "trial " << trial << ", " << threads << " threads: " << one.message;
      }
      for (int threads : {1, 4}) {
        EXPECT_TRUE(decode_in_bands(changed, threads) == one)
            << "trial " << trial << ", bands on " << threads << " threads: " << one.message;
      }
    }
    // Of the 600 trials more than 100 must fail, so that error messages are compared and not just
    // pixels.
    EXPECT_GT(rejected, 100);
  }
}

}  // namespace
}  // namespace tolm
