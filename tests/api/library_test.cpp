// SPDX-License-Identifier: BSD-3-Clause
// The library as applications call it: images in their own layouts, the
// header probe, option checks, limits and error codes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <tuple>

#include "support/stream_builder.h"
#include "support/test_images.h"
#include "tolm/tolm.h"
#include "tolm/version.h"

namespace tolm {
namespace {

TEST(Result, TheValueOfAFailedResultIsRefusedNotMadeUp) {
  Result<int> failed = Status::error(StatusCode::corrupt_data, "no value");
  // The read must throw rather than hand back a default int, and the check after it shows that the
  // stored code outlives the throw.
  EXPECT_THROW((void)failed.value(), std::logic_error);
  EXPECT_EQ(failed.code(), StatusCode::corrupt_data);
  Result<int> fine = 5;
  EXPECT_EQ(fine.value(), 5);
  EXPECT_EQ(fine.code(), StatusCode::ok);
  // The call on an rvalue must refuse in the same way. It comes last because failed counts as
  // moved from afterwards.
  EXPECT_THROW((void)std::move(failed).value(), std::logic_error);
  // A failure can never claim to be a success.
  EXPECT_FALSE(Status::error(StatusCode::ok, "odd").ok());
}

TEST(Version, ComesFromTheProjectVersion) {
  EXPECT_STREQ(version(), TOLM_VERSION_STRING);
  // The text is rebuilt from the three numeric macros, so a version string that disagrees with the
  // numbers fails here.
  EXPECT_EQ(std::string(version()), std::to_string(TOLM_VERSION_MAJOR) + "." + std::to_string(TOLM_VERSION_MINOR) +
                                        "." + std::to_string(TOLM_VERSION_PATCH));
}

// The image in a caller's layout, with `extra` bytes after each row, and
// bottom row first when `bottom_up`.
struct Laid {
  // Owns the pixels that view points into. Moving a Laid keeps the pointer good, as the vector
  // hands over its buffer; a copied Laid would have a view into the bytes of the one it was copied
  // from.
  std::vector<uint8_t> bytes;
  ImageView view;
};

// Writes the image pixel by pixel into a fresh buffer and describes it in a view. The grey layout
// takes the green channel alone, so the caller has to put the grey value there beforehand.
Laid lay_out(const RgbImage& image, PixelLayout layout, size_t extra, bool bottom_up) {
  const size_t bpp = static_cast<size_t>(bytes_per_pixel(layout));
  // The distance between row starts in bytes: 53 RGB pixels with 13 extra bytes give 53 x 3 + 13 =
  // 172.
  const size_t row = static_cast<size_t>(image.width) * bpp + extra;
  Laid l;
  // The fill stays visible in the extra bytes, since the loops below write pixels only.
  l.bytes.assign(row * static_cast<size_t>(image.height), 0xAB);
  for (int32_t y = 0; y < image.height; ++y) {
    uint8_t* out =
        l.bytes.data() + (bottom_up ? static_cast<size_t>(image.height - 1 - y) : static_cast<size_t>(y)) * row;
    for (int32_t x = 0; x < image.width; ++x, out += bpp) {
      const test::Rgb c = test::pixel(image, x, y);
      const uint8_t a = image.alpha.empty() ? 255 : image.alpha[static_cast<size_t>(y * image.width + x)];
      switch (layout) {
        case PixelLayout::rgb: out[0] = c.r, out[1] = c.g, out[2] = c.b; break;
        case PixelLayout::bgr: out[0] = c.b, out[1] = c.g, out[2] = c.r; break;
        case PixelLayout::rgba: out[0] = c.r, out[1] = c.g, out[2] = c.b, out[3] = a; break;
        case PixelLayout::bgra: out[0] = c.b, out[1] = c.g, out[2] = c.r, out[3] = a; break;
        case PixelLayout::grey: out[0] = c.g; break;
      }
    }
  }
  const ptrdiff_t stride = static_cast<ptrdiff_t>(row);
  // Bottom up, the view starts at the last row in memory and walks back with a negative stride.
  // For 37 rows of 159 bytes the pointer is at byte 36 x 159 = 5724 and the stride is -159.
  l.view = {bottom_up ? l.bytes.data() + (image.height - 1) * stride : l.bytes.data(), image.width, image.height,
            bottom_up ? -stride : stride, layout};
  return l;
}

struct LayoutCase {
  std::string name;
  PixelLayout layout;
  size_t extra;
  bool bottom_up;
};

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// One file is made from the caller's layout and one from the RGB image, and they must match byte
// for byte. That file is then decoded into the same layout by decode_into and by decode_rows, and
// both buffers are compared whole, extra bytes included.
TEST_P(LayoutTest, EncodesToTheBytesOfTheSameRgbImageAndDecodesIntoIt) {
  const LayoutCase& c = GetParam();
  // Neither side is a multiple of 8, so the encode crops. From the decode on, sizes are taken from
  // expected and not from image.
  RgbImage image = test::make_pattern_image(53, 37, 9);
  if (c.layout == PixelLayout::grey) {
    // lay_out reads green alone for grey, so red and blue are made equal to it; otherwise the RGB
    // encode would see colours that the grey view has lost.
    for (size_t i = 0; i < image.pixels.size(); i += 3) image.pixels[i] = image.pixels[i + 2] = image.pixels[i + 1];
  }
  const Laid laid = lay_out(image, c.layout, c.extra, c.bottom_up);
  EncodeOptions options;
  Result<std::vector<uint8_t>> from_view = encode(laid.view, options);
  Result<std::vector<uint8_t>> from_image = encode(image, options);
  ASSERT_TRUE(from_view.ok()) << from_view.message();
  ASSERT_TRUE(from_image.ok()) << from_image.message();
  EXPECT_EQ(from_view.value(), from_image.value());

  // Decoding into the same layout gives the decoded image's pixels there.
  Result<RgbImage> decoded = decode(from_image.value());
  ASSERT_TRUE(decoded.ok());
  RgbImage expected = decoded.value();
  if (c.layout == PixelLayout::grey) {
    for (size_t i = 0; i < expected.pixels.size(); i += 3) {
      const uint32_t r = expected.pixels[i], g = expected.pixels[i + 1], b = expected.pixels[i + 2];
      // The weights 19, 38 and 7 add up to 64, and the 32 rounds to nearest. Pure red 255 gives
      // (4845 + 32) >> 6 = 76, while equal channels of value v come back as v. Green gets the
      // result too, and lay_out picks it up there.
      expected.pixels[i] = expected.pixels[i + 1] = expected.pixels[i + 2] =
          static_cast<uint8_t>((19 * r + 38 * g + 7 * b + 32) >> 6);
    }
  }
  Laid target = lay_out(expected, c.layout, c.extra, c.bottom_up);
  if (c.layout == PixelLayout::rgba || c.layout == PixelLayout::bgra) {
    // This sets each fourth byte of the whole buffer, which in long rows also overwrites some of
    // the extra bytes; the loop further down puts them back.
    for (size_t i = 3; i < target.bytes.size(); i += 4) target.bytes[i] = 255;
  }
  std::vector<uint8_t> out(target.bytes.size(), 0xAB);
  // Zero top down; bottom up it is the start of the last row in memory, so that out is addressed
  // just as target is.
  const ptrdiff_t offset = target.view.pixels - target.bytes.data();
  const PixelBuffer buffer{out.data() + offset, expected.width, expected.height, target.view.stride, c.layout};
  ASSERT_TRUE(decode_into(from_image.value(), buffer).ok());
  if (c.extra == 0 || c.layout == PixelLayout::rgba || c.layout == PixelLayout::bgra) {
    // The bytes after each row are the caller's: left as they were.
    const size_t row = static_cast<size_t>(expected.width * bytes_per_pixel(c.layout)) + c.extra;
    for (size_t y = 0; y < static_cast<size_t>(expected.height); ++y) {
      for (size_t k = row - c.extra; k < row; ++k) target.bytes[y * row + k] = 0xAB;
    }
  }
  // Comparing whole buffers also catches a write into the extra bytes, which would replace the
  // 0xAB there.
  EXPECT_EQ(out, target.bytes);

  // The same rows in bands, put where the buffer holds them.
  std::vector<uint8_t> banded(target.bytes.size(), 0xAB);
  const size_t row = static_cast<size_t>(expected.width * bytes_per_pixel(c.layout)) + c.extra;
  RowSink sink;
  sink.layout = c.layout;
  sink.bottom_up = c.bottom_up;
  // first and rows count image rows from the top in both orders, but bottom up the band's memory
  // starts with its lowest row. In a band of 8 rows from row 8, image row 8 is memory row 7 of the
  // band, and in an image 32 rows high it goes to buffer row 32 - 1 - 8 = 23.
  sink.band = [&](int32_t first, int32_t rows, const uint8_t* pixels, size_t stride) {
    // No alignment is asked for, so the bands come tightly packed and their stride leaves out the
    // caller's extra bytes.
    EXPECT_EQ(stride, row - c.extra);
    for (int32_t r = 0; r < rows; ++r) {
      const int32_t y = first + r;
      const uint8_t* from = pixels + static_cast<size_t>(c.bottom_up ? rows - 1 - r : r) * stride;
      const size_t at = static_cast<size_t>(c.bottom_up ? expected.height - 1 - y : y) * row;
      std::copy_n(from, row - c.extra, banded.begin() + static_cast<ptrdiff_t>(at));
    }
    return Status();
  };
  ASSERT_TRUE(decode_rows(from_image.value(), sink).ok());
  EXPECT_EQ(banded, out);
}

// The last argument turns the name field into the test's suffix, so the names must be unique and
// hold letters and digits only. The long BGRA rows take 8 extra bytes, a multiple of 4, which
// keeps the alpha loop in step from row to row.
INSTANTIATE_TEST_SUITE_P(Layouts, LayoutTest,
                         ::testing::Values(LayoutCase{"Rgb", PixelLayout::rgb, 0, false},
                                           LayoutCase{"Bgr", PixelLayout::bgr, 0, false},
                                           LayoutCase{"Rgba", PixelLayout::rgba, 0, false},
                                           LayoutCase{"Bgra", PixelLayout::bgra, 0, false},
                                           LayoutCase{"Grey", PixelLayout::grey, 0, false},
                                           LayoutCase{"RgbLongRows", PixelLayout::rgb, 13, false},
                                           LayoutCase{"BgraLongRows", PixelLayout::bgra, 8, false},
                                           LayoutCase{"GreyLongRows", PixelLayout::grey, 3, false},
                                           LayoutCase{"RgbBottomUp", PixelLayout::rgb, 0, true},
                                           LayoutCase{"BgrBottomUpLongRows", PixelLayout::bgr, 1, true}),
                         [](const ::testing::TestParamInfo<LayoutCase>& tp) { return tp.param.name; });

// An image read from a source as the encode goes gives the bytes of the
// image in memory, for either encoder, the rows outside the crop never asked
// for, the finish step once.
TEST(RowSources, EncodeToTheBytesOfTheImageTheyRead) {
  const RgbImage image = test::make_pattern_image(203, 141, 4);
  for (EncoderMode mode : {EncoderMode::standard, EncoderMode::rate_distortion}) {
    for (bool any_order : {true, false}) {
      EncodeOptions options;
      options.mode = mode;
      options.threads = 3;
      // Atomic, so that the counts hold even if the source's functions are called from several of
      // the encoder's threads.
      std::atomic<int> finishes{0};
      std::atomic<int32_t> furthest{0};
      RowSource source;
      source.width = image.width;
      source.height = image.height;
      source.row_bytes = static_cast<size_t>(image.width) * 4;
      source.any_order = any_order;
      source.read = [&](int32_t first, int32_t rows, uint8_t* buffer, ImageView& view) {
        // Laid out as BGRA rows.
        for (int32_t r = 0; r < rows; ++r) {
          for (int32_t x = 0; x < image.width; ++x) {
            const test::Rgb c = test::pixel(image, x, first + r);
            // The buffer holds just the rows asked for, so r counts from its start while first + r
            // is the row in the image.
            uint8_t* out = buffer + (static_cast<size_t>(r) * static_cast<size_t>(image.width) + x) * 4;
            out[0] = c.b, out[1] = c.g, out[2] = c.r, out[3] = 0;
          }
        }
        // Raises furthest to end unless it is already there. A failed exchange reloads seen, so
        // the loop goes on only while end is still larger: of reads ending at 128 and 136, in
        // either order, 136 stays.
        for (int32_t end = first + rows, seen = furthest.load();
             end > seen && !furthest.compare_exchange_weak(seen, end);) {
        }
        view = {buffer, image.width, rows, static_cast<ptrdiff_t>(image.width) * 4, PixelLayout::bgra};
        return Status();
      };
      source.finish = [&] {
        ++finishes;
        return Status();
      };
      Result<std::vector<uint8_t>> from_source = encode(source, options);
      ASSERT_TRUE(from_source.ok()) << from_source.message();
      EXPECT_EQ(from_source.value(), encode(image, options).value()) << static_cast<int>(mode) << " " << any_order;
      EXPECT_EQ(finishes.load(), 1);
      // Only this mode is held to the crop. The equality says two things: no row from 136 on was
      // asked for, and row 135, the last one needed, was.
      if (mode == EncoderMode::standard) {
        EXPECT_EQ(furthest.load(), 136);  // 141 rows cropped to 136
      }
    }
  }
  // What a source says goes wrong ends the encode with it.
  RowSource failing;
  failing.width = 64;
  failing.height = 64;
  failing.row_bytes = 192;
  failing.read = [](int32_t, int32_t, uint8_t*, ImageView&) { return Status::error(StatusCode::io_error, "gone"); };
  EXPECT_EQ(encode(failing, EncodeOptions{}).message(), "gone");
  // The read itself succeeds, so the encoder has to compare the view with the announced size: 60
  // pixels against 64.
  failing.read = [](int32_t, int32_t rows, uint8_t* buffer, ImageView& view) {
    view = {buffer, 60, rows, 192, PixelLayout::rgb};  // narrower than the image
    return Status();
  };
  EXPECT_EQ(encode(failing, EncodeOptions{}).message(), "the row source's view does not hold the rows asked for");
  // Each case spoils one field. The read left in failing still gives the narrow view, whose
  // message would appear instead if these checks came after the first read.
  for (const auto& [width, row_bytes, read, message] :
       {std::tuple{0, size_t{192}, true, "invalid image size 0 x 64"},
        std::tuple{64, size_t{63}, true, "the row source's 63 bytes a row cannot hold 64 pixels"},
        std::tuple{64, size_t{192}, false, "the row source has no read function"}}) {
    RowSource wrong = failing;
    wrong.width = width;
    wrong.row_bytes = row_bytes;
    if (!read) wrong.read = nullptr;
    const Result<std::vector<uint8_t>> refused = encode(wrong, EncodeOptions{});
    EXPECT_EQ(refused.code(), StatusCode::invalid_argument);
    EXPECT_EQ(refused.message(), message);
  }
}

TEST(Arguments, BuffersThatCannotHoldTheImageAreRefused) {
  // Far smaller than the 768 bytes that 16 x 16 RGB pixels take, so each refusal has to come
  // before the pixels are read.
  uint8_t pixels[64] = {};
  struct Case {
    ImageView view;
    std::string message;
  };
  // The bad strides stand one short of a row: 47 against 16 x 3 = 48, and -63 against 16 x 4 = 64,
  // where a negative stride is judged without its sign.
  for (const Case& c :
       {Case{{nullptr, 16, 16, 48, PixelLayout::rgb}, "the pixel buffer is null"},
        Case{{pixels, 0, 16, 48, PixelLayout::rgb}, "invalid image size 0 x 16"},
        Case{{pixels, 16, -3, 48, PixelLayout::rgb}, "invalid image size 16 x -3"},
        Case{{pixels, 16, 16, 47, PixelLayout::rgb}, "row stride 47 is shorter than a row of 48 bytes"},
        Case{{pixels, 16, 16, -63, PixelLayout::rgba}, "row stride -63 is shorter than a row of 64 bytes"},
        Case{{pixels, 16, 16, 48, static_cast<PixelLayout>(9)}, "unknown pixel layout 9"}}) {
    Result<std::vector<uint8_t>> file = encode(c.view, EncodeOptions{});
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.code(), StatusCode::invalid_argument);
    EXPECT_EQ(file.message(), c.message);
  }
  Result<std::vector<uint8_t>> file = encode(test::make_pattern_image(32, 32), EncodeOptions{});
  ASSERT_TRUE(file.ok());
  // The buffer is consistent in itself, with 31 x 3 = 93 bytes a row, so only the comparison with
  // the image's width can refuse it.
  std::vector<uint8_t> out(31 * 32 * 3);
  Status wrong_size = decode_into(file.value(), {out.data(), 31, 32, 93, PixelLayout::rgb});
  EXPECT_EQ(wrong_size.code(), StatusCode::invalid_argument);
  EXPECT_EQ(wrong_size.message(), "the buffer of 31 x 32 pixels does not match the image of 32 x 32");

  const auto band = [](int32_t, int32_t, const uint8_t*, size_t) { return Status(); };
  struct SinkCase {
    RowSink sink;
    std::string message;
  };
  // Alignments 0 and 65 lie just outside the two ends of the range. The other two cases have a
  // valid alignment, so that the absent band function or the layout is what gets reported.
  for (const SinkCase& c : {SinkCase{{PixelLayout::rgb, 0, false, {}, band}, "row alignment 0 is not one of 1 to 64"},
                            SinkCase{{PixelLayout::rgb, 65, false, {}, band}, "row alignment 65 is not one of 1 to 64"},
                            SinkCase{{PixelLayout::rgb, 4, false, {}, {}}, "the row sink has no band function"},
                            SinkCase{{static_cast<PixelLayout>(9), 1, false, {}, band}, "unknown pixel layout 9"}}) {
    Status refused = decode_rows(file.value(), c.sink);
    EXPECT_EQ(refused.code(), StatusCode::invalid_argument);
    EXPECT_EQ(refused.message(), c.message);
  }
}

TEST(Options, QualitiesThatAreNoNumberOrBelowZeroAreRefused) {
  const RgbImage image = test::make_pattern_image(16, 16);
  struct Case {
    int level;
    float quality;
    std::string message;
  };
  // Level -1 means that no level is set and quality counts. NaN needs a check of its own, as it
  // compares false with 0 in either direction. In the last two cases the quality is finite and
  // above 0, so only the level can be refused.
  for (const Case& c :
       {Case{-1, std::numeric_limits<float>::quiet_NaN(), "quality nan is not a finite number of at least 0"},
        Case{-1, -1.0f, "quality -1 is not a finite number of at least 0"},
        Case{-1, std::numeric_limits<float>::infinity(), "quality inf is not a finite number of at least 0"},
        Case{5, 777.0f, "level 5 is not one of 0 to 4"}, Case{-2, 777.0f, "level -2 is not one of 0 to 4"}}) {
    EncodeOptions o;
    o.level = c.level;
    o.quality = c.quality;
    Result<std::vector<uint8_t>> file = encode(image, o);
    ASSERT_FALSE(file.ok()) << c.message;
    EXPECT_EQ(file.code(), StatusCode::invalid_argument);
    EXPECT_EQ(file.message(), c.message);
  }
  // A level sets the quality of that level; quality 0 is valid.
  EncodeOptions level3;
  level3.level = 3;
  EncodeOptions quality3;
  quality3.quality = quality_for_level(3);
  EXPECT_EQ(encode(image, level3).value(), encode(image, quality3).value());
  EncodeOptions zero;
  zero.quality = 0;
  EXPECT_TRUE(encode(image, zero).ok());
}

// The one check of the enumerations, which every binding relies on: the
// first value past each is refused, the last one taken.
TEST(Options, ModesPastTheLastOneAreRefused) {
  const RgbImage image = test::make_pattern_image(16, 16);
  EncodeOptions o;
  o.search_mode = static_cast<SearchMode>(3);
  EXPECT_EQ(encode(image, o).message(), "unknown search mode 3");
  // Back to a valid value before the next field is spoiled, so that the message can only be about
  // the encoder mode. The mode is restored further down for the same reason.
  o.search_mode = SearchMode::thorough;
  EXPECT_TRUE(encode(image, o).ok());
  o.mode = static_cast<EncoderMode>(2);
  EXPECT_EQ(encode(image, o).message(), "unknown encoder mode 2");
  o.mode = EncoderMode::standard;
  o.target.kind = static_cast<EncodeTarget::Kind>(4);
  o.target.value = 1000;
  EXPECT_EQ(encode(image, o).message(), "unknown target kind 4");
}

TEST(Limits, AHugeImageClaimedByATinyFileIsRefusedAtOnce) {
  test::HeaderFields h;
  // The product, 4293918784, is far over the limit of 2^28 and does not fit a signed 32-bit
  // integer, so the pixel count needs a type that holds more.
  h.width = 65528;
  h.height = 65528;
  const std::vector<uint8_t> file = test::build_tlm(h, {});
  ASSERT_EQ(file.size(), 172u);
  Result<RgbImage> image = decode(file);
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.code(), StatusCode::limit_exceeded);
  EXPECT_EQ(image.message(), "image of 65528 x 65528 pixels is above the limit of 268435456 pixels");

  // The encoder's limit is the caller's too.
  EncodeOptions o;
  // 255 is one below the image's 256 pixels. The 256 tried next is equal to them and passes, so
  // the limit itself is still allowed.
  o.max_pixels = 16 * 16 - 1;
  Result<std::vector<uint8_t>> encoded = encode(test::make_pattern_image(16, 16), o);
  EXPECT_EQ(encoded.code(), StatusCode::limit_exceeded);
  o.max_pixels = 16 * 16;
  EXPECT_TRUE(encode(test::make_pattern_image(16, 16), o).ok());
}

TEST(Cancel, TheProgressCallbackStopsAnEncodeWithinABandAndNothingIsReturned) {
  const RgbImage image = test::make_pattern_image(256, 256, 4);
  for (int threads : {1, 4}) {
    std::atomic<bool> stop{false};
    std::vector<int> shown;
    EncodeOptions o;
    o.threads = threads;
    o.cancel = &stop;
    o.progress = [&](int percent) {
      // Pushed without a lock, which relies on the progress calls not overlapping even with four
      // threads.
      shown.push_back(percent);
      if (percent >= 20) stop = true;  // the third tile row of luma
    };
    Result<std::vector<uint8_t>> file = encode(image, o);
    ASSERT_FALSE(file.ok()) << threads;
    EXPECT_EQ(file.code(), StatusCode::cancelled);
    EXPECT_EQ(file.message(), "the encode was cancelled");
    // Nothing is shown after the value that asked to stop.
    ASSERT_FALSE(shown.empty());
    // The last value shown is the one that set the flag, hence at least 20. The upper bound leaves
    // room for a step that jumps past 20.
    EXPECT_GE(shown.back(), 20);
    EXPECT_LT(shown.back(), 25) << threads;
  }
  // A flag set before the encode starts stops it before any band.
  std::atomic<bool> stop{true};
  EncodeOptions o;
  o.cancel = &stop;
  int calls = 0;
  o.progress = [&](int) { ++calls; };
  EXPECT_EQ(encode(image, o).code(), StatusCode::cancelled);
  // A single call is tolerated, so the encoder may show a first value before it looks at the flag.
  EXPECT_LE(calls, 1);
  // A stop asked for by the very last progress value still cancels, on any
  // number of threads.
  std::vector<int> all;
  EncodeOptions watch;
  watch.progress = [&](int percent) { all.push_back(percent); };
  // This run has no cancel flag and serves to count the progress calls; the loop below waits for
  // that number.
  ASSERT_TRUE(encode(image, watch).ok());
  for (int threads : {1, 2, 4}) {
    for (int round = 0; round < 10; ++round) {
      std::atomic<bool> late{false};
      size_t seen = 0;
      EncodeOptions o2;
      o2.threads = threads;
      o2.cancel = &late;
      o2.progress = [&](int) {
        // Sets the flag on the final call. This needs the same number of calls on 1, 2 and 4
        // threads: with fewer, late would stay false and the encode would succeed.
        if (++seen == all.size()) late = true;
      };
      EXPECT_EQ(encode(image, o2).code(), StatusCode::cancelled) << threads;
    }
  }
  // Never set, it changes nothing.
  std::atomic<bool> never{false};
  EncodeOptions plain, watched;
  watched.cancel = &never;
  EXPECT_EQ(encode(image, watched).value(), encode(image, plain).value());
}

std::string conformance(const std::string& name) {
  return std::string(TOLM_SOURCE_DIR) + "/tests/conformance/files/" + name;
}

TEST(Probe, ReadsEveryConformanceHeaderAsTheDecoderDoes) {
  std::ifstream manifest(std::string(TOLM_SOURCE_DIR) + "/tests/conformance/manifest.tsv");
  std::string name, rest;
  int files = 0;
  // Each line is split at its first tab into the file name and the remainder, which is kept whole
  // and only searched for an option.
  while (std::getline(manifest, name, '\t') && std::getline(manifest, rest)) {
    const std::vector<uint8_t> file = test::read_bytes(conformance(name));
    Result<ImageInfo> info = probe(file);
    ASSERT_TRUE(info.ok()) << name;
    EXPECT_TRUE(info.value().valid) << name << ": " << info.value().problem;
    Result<RgbImage> image = decode(file);
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(info.value().width, image.value().width) << name;
    EXPECT_EQ(info.value().height, image.value().height) << name;
    // rfind with position 0 matches only at the start, so this asks whether the name begins with
    // "portrait".
    EXPECT_EQ(info.value().window_portrait, name.rfind("portrait", 0) == 0) << name;
    EXPECT_EQ(info.value().chroma_factor_y, rest.find("-r") != std::string::npos ? 1 : 2) << name;
    ++files;
  }
  // Without the count, a manifest that could not be opened would leave the loop unrun and the test
  // would still pass.
  EXPECT_EQ(files, 10);
}

TEST(Probe, TellsTruncatedAndImpossibleHeadersApart) {
  const std::vector<uint8_t> file = test::read_bytes(conformance("landscape.tlm"));
  Result<ImageInfo> info = probe(file);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value().width, 160);
  EXPECT_EQ(info.value().height, 96);
  EXPECT_EQ(info.value().quant_shift, 1);
  EXPECT_EQ(info.value().coef_shift, 2);

  EXPECT_EQ(probe(ByteView(file.data(), 95)).message(),
            "corrupt TLM file: 95 bytes is shorter than the 96-byte header");
  // Two bytes are also shorter than the header, but the answer here is that this is no TLM file,
  // not that one is damaged.
  EXPECT_EQ(probe(ByteView(file.data(), 2)).message(), "not a TLM file");
  EXPECT_EQ(probe(ByteView()).code(), StatusCode::corrupt_data);

  // The header alone, its streams cut off: readable, but not valid.
  Result<ImageInfo> cut = probe(ByteView(file.data(), 120));
  // The 96-byte header fits in the 120 bytes, so the call succeeds and the sizes are readable;
  // what is wrong is told by valid and problem, not by the status.
  ASSERT_TRUE(cut.ok());
  EXPECT_FALSE(cut.value().valid);
  EXPECT_EQ(cut.value().width, 160);
  EXPECT_EQ(cut.value().problem, "the file is truncated: stream 0 ends at byte 284 of 120");

  std::vector<uint8_t> odd = file;
  // Only the horizontal factor changes, hence 3 x 2 in the message. As with the cut file, the call
  // succeeds and valid is false.
  odd[18] = 3;  // chroma_factor_x
  Result<ImageInfo> bad = probe(odd);
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(bad.value().valid);
  EXPECT_EQ(bad.value().problem, "corrupt TLM file: colour sub-sampling 3 x 2 is neither 2 x 1 nor 2 x 2");
}

}  // namespace
}  // namespace tolm
