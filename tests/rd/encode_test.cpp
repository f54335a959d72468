// SPDX-License-Identifier: BSD-3-Clause
// The rate-distortion encoder: every file it writes is one the decoder
// accepts and rebuilds exactly as the encoder measured it, over the header
// choices it makes (mean and coefficient shifts, window orientation and
// origin) and at every level of effort; its bytes are pinned and do not
// depend on the thread count.
#include "rd/encode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <tuple>

#include "colour/inverse.h"
#include "dsp/kernels.h"
#include "format/file_layout.h"
#include "rd/effort.h"
#include "rd/search.h"
#include "support/sha256.h"
#include "support/test_images.h"

namespace tolm {
namespace {

// Checks the encoder from outside, on crops, one whole photograph and synthetic patterns.
// rd_options builds the options the tests start from, and to_rgb turns the planes reported in
// RdOutcome into pixels that can be held against the output of decode. Other tests compare encodes
// with each other: rising quality, different thread counts, and a cancel flag raised at successive
// progress calls. The rest cover refusals and the helpers smooth_block_error and rd_lambda. The
// byte comparisons hold only while encoding stays deterministic.
EncodeOptions rd_options(int quality, bool restrain = false, int threads = 0) {
  EncodeOptions o;
  o.mode = EncoderMode::rate_distortion;
  o.rd_quality = quality;
  o.restrain = restrain;
  o.threads = threads;
  return o;
}

// The encoder's own rebuilt planes through the decoder's colour conversion.
RgbImage to_rgb(const RdOutcome& outcome) {
  const EncoderSettings& s = outcome.settings;
  const int32_t fy = s.factor[1].y;
  RgbImage image;
  image.width = s.width;
  image.height = s.height;
  image.pixels.resize(static_cast<size_t>(s.width) * static_cast<size_t>(s.height) * 3);
  // Rows are packed without padding, three bytes a pixel, so the finished buffer can be compared
  // byte for byte with the decoded pixels.
  const PixelTarget target{image.pixels.data(), static_cast<ptrdiff_t>(s.width) * 3, PixelLayout::rgb};
  const RebuiltPlane& y = outcome.rebuilt[0];
  // One pass takes one row of chroma blocks: 4 chroma rows and the 4 * fy luma rows that go with
  // them. With fy at 2, pass 3 starts at luma row 24 and chroma row 12; with fy at 1 both start at
  // row 12.
  for (int32_t i = 0; i < s.blocks[1].y; ++i) {
    UnitRowSamples row;
    row.luma = y.row(4 * fy * i);
    row.cb = outcome.rebuilt[1].row(4 * i);
    row.cr = outcome.rebuilt[2].row(4 * i);
    row.width = s.width;
    row.stride = y.width;
    row.rows = 4 * fy;
    // The conversion uses the plain kernel table although the encode under test ran with
    // kernels(), so an exact match also needs the colour arithmetic to agree between the two
    // paths.
    convert_unit_row(plain_kernels().colour, row, static_cast<int64_t>(4 * fy) * i, 0, target);
  }
  return image;
}

struct Case {
  std::string name;
  RgbImage image;
  int quality;
  bool restrain;
};

std::vector<Case> cases() {
  const RgbImage chelsea = test::crop(test::corpus_image("chelsea.bmp"), 200, 136);
  const RgbImage coffee_tall = test::crop(test::corpus_image("coffee.bmp"), 104, 176);
  std::vector<Case> all;
  for (int q : {0, 12, 35, 60, 85, 100}) {
    all.push_back({"chelsea", chelsea, q, false});
    // Qualities 0, 12, 60 and 100 run restrained and 35 and 85 do not, so this image meets both
    // chroma factors.
    all.push_back({"coffee_tall", coffee_tall, q, q % 2 == 0});
  }
  // Large enough for windows at other origins, in either orientation.
  const RgbImage astronaut = test::crop(test::corpus_image("astronaut.bmp"), 352, 320);
  for (int q : {8, 45, 80}) all.push_back({"astronaut", astronaut, q, q == 45});
  all.push_back({"smallest", test::make_pattern_image(16, 16, 3), 50, false});
  all.push_back({"smallest_restrained", test::make_pattern_image(16, 16, 4), 90, true});
  // Neither side is a multiple of 8: unrestrained, 131 x 45 must come back as 128 x 40.
  all.push_back({"odd", test::make_pattern_image(131, 45, 5), 70, false});
  all.push_back({"flat", test::make_image(48, 32, [](int32_t, int32_t) { return test::Rgb{90, 140, 30}; }), 40, false});
  all.push_back({"wide_strip", test::make_pattern_image(600, 16, 6), 20, true});
  return all;
}

TEST(RateDistortionEncoder, EveryFileDecodesToWhatTheEncoderRebuilt) {
  // These sets gather header choices over the whole case list and are judged after the loop.
  // Removing or changing a case can therefore fail the range checks at the end even though every
  // file still decodes.
  std::set<int> quant_shifts, coef_shifts, orientations;
  std::set<std::tuple<int, int, int>> windows;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name + " -Q" + std::to_string(c.quality) + (c.restrain ? " -R" : ""));
    RdOutcome outcome;
    Result<std::vector<uint8_t>> file =
        encode_rate_distortion(c.image, rd_options(c.quality, c.restrain), kernels(), &outcome);
    ASSERT_TRUE(file.ok()) << file.message();
    Result<RgbImage> decoded = decode(file.value());
    ASSERT_TRUE(decoded.ok()) << decoded.message();
    EXPECT_EQ(decoded.value().width, c.image.width - c.image.width % 8);
    // Height is cut to whole units of 4 * factor luma rows: 4 when restrained, 8 otherwise. Width
    // is cut to a multiple of 8 in both modes.
    EXPECT_EQ(decoded.value().height, c.image.height - c.image.height % (c.restrain ? 4 : 8));
    EXPECT_TRUE(decoded.value().pixels == to_rgb(outcome).pixels);

    const FileHeader h = read_layout(file.value()).value().header;
    EXPECT_EQ(h.quant_shift(), outcome.settings.quant_shift);
    EXPECT_EQ(h.coef_shift(), outcome.settings.coef_shift);
    EXPECT_EQ(h.chroma_factor_y, c.restrain ? 1 : 2);
    quant_shifts.insert(h.quant_shift());
    coef_shifts.insert(h.coef_shift());
    orientations.insert(h.window_portrait);
    windows.insert({h.window_portrait, h.window_x, h.window_y});
  }
  // The cases reach the header's choices at both ends.
  EXPECT_TRUE(quant_shifts.count(0) && quant_shifts.count(4)) << quant_shifts.size();
  EXPECT_EQ(coef_shifts, (std::set<int>{0, 1, 2, 3}));
  EXPECT_EQ(orientations, (std::set<int>{0, 1}));
  // There are only two orientations, so four distinct triples mean that at least one orientation
  // was used with more than one origin.
  EXPECT_GE(windows.size(), 4u);
}

TEST(RateDistortionEncoder, QualityBuysFidelityWithBits) {
  // Every step of ten buys more bits and more fidelity, on a photo and on
  // a wide strip whose rows are cut into several segments.
  for (const RgbImage& image : {test::crop(test::corpus_image("coffee.bmp"), 256, 192),
                                test::crop(test::corpus_image("astronaut.bmp"), 512, 64)}) {
    // Starting from zero makes the first pass a check too: quality 0 must give a non-empty file
    // with a positive PSNR. After that both comparisons are strict, so two equal neighbouring
    // steps fail.
    size_t previous_size = 0;
    double previous_psnr = 0;
    for (int q = 0; q <= 100; q += 10) {
      Result<std::vector<uint8_t>> file = encode(image, rd_options(q));
      ASSERT_TRUE(file.ok()) << file.message();
      const double psnr = test::psnr(image, decode(file.value()).value());
      EXPECT_GT(file.value().size(), previous_size) << image.width << " -Q" << q;
      EXPECT_GT(psnr, previous_psnr) << image.width << " -Q" << q;
      previous_size = file.value().size();
      previous_psnr = psnr;
    }
  }
}

TEST(RateDistortionEncoder, WritesTheSameBytesForAnyThreadCount) {
  // The second image is wide enough that its rows of means are cut into
  // five segments (three for the colour differences) decided side by side.
  for (const RgbImage& image : {test::crop(test::corpus_image("astronaut.bmp"), 208, 160),
                                test::crop(test::corpus_image("coffee.bmp"), 600, 120)}) {
    for (int q : {25, 80}) {
      // The single-threaded file is the reference; the other counts are compared with it and not
      // with each other, so a mismatch names the thread count that differs.
      Result<std::vector<uint8_t>> one = encode(image, rd_options(q, false, 1));
      ASSERT_TRUE(one.ok()) << one.message();
      for (int threads : {2, 5, 16}) {
        Result<std::vector<uint8_t>> many = encode(image, rd_options(q, false, threads));
        ASSERT_TRUE(many.ok()) << many.message();
        EXPECT_TRUE(one.value() == many.value())
            << image.width << " x " << image.height << " -Q" << q << " with " << threads << " threads";
      }
    }
  }
}

TEST(RateDistortionEncoder, WritesThePinnedBytes) {
  struct Pin {
    int quality;
    bool restrain;
    std::string digest;
  };
  const RgbImage image = test::corpus_image("chelsea.bmp");
  // -Q95: near the top, where raw blocks pay and their pricing shows.
  for (const Pin& pin : {Pin{50, false, "e6a76e1dd5f9200d7c7ad5f57d2664f27426f37434cf131f788020eb3f4e6a20"},
                         Pin{15, true, "3540962710040121074974bfff30b956788a6e05660d23d6978423cad6051bc0"},
                         Pin{95, false, "3ffe9ee122f47558838bb96dc2c48031162749597a236a165f8a563b9698d49c"}}) {
    // 0 is the count rd_options passes by default. Both runs must meet the same digest, which ties
    // the default threading to the single-threaded bytes.
    for (int threads : {1, 0}) {
      Result<std::vector<uint8_t>> file = encode(image, rd_options(pin.quality, pin.restrain, threads));
      ASSERT_TRUE(file.ok()) << file.message();
      // A digest changes with any byte of the file, even when the new file decodes just as well. A
      // deliberate change to the encoder's decisions therefore needs new digests here.
      EXPECT_EQ(test::sha256_hex(file.value()), pin.digest)
          << "-Q" << pin.quality << (pin.restrain ? " -R" : "") << " on " << threads << " threads";
    }
  }
}

// The mean choice's candidate of residual 0 (the prediction itself, beside
// the rounded residual and one step either side) wins on the corpus
// photographs nowhere from -Q0 to -Q95, but on steep sawtooth ramps it does:
// these bytes hold it.
TEST(RateDistortionEncoder, WritesThePinnedBytesWhereAResidualOfZeroWins) {
  const RgbImage saw = test::make_image(256, 256, [](int32_t x, int32_t y) {
    return test::Rgb{static_cast<uint8_t>(x * 3 % 256), static_cast<uint8_t>(y * 5 % 256),
                     static_cast<uint8_t>((x + y) * 7 % 256)};
  });
  const Result<std::vector<uint8_t>> file = encode(saw, rd_options(40));
  ASSERT_TRUE(file.ok()) << file.message();
  EXPECT_EQ(test::sha256_hex(file.value()), "a43ed2e3e20c1b47a7122970c45155b2a469047e8b81a5d45d1db3fbbf0c5f21");
}

// The effort scale: every level writes files the decoder rebuilds exactly
// as the encoder measured them, with the same bytes on any thread count;
// rate rises with quality at every level; the lowest and highest levels are
// pinned (the default level's pins are those above).
EncodeOptions effort_options(int quality, int effort, int threads = 0) {
  EncodeOptions o;
  o.mode = EncoderMode::rate_distortion;
  o.rd_quality = quality;
  o.effort = effort;
  o.threads = threads;
  return o;
}

TEST(RdEffort, EveryLevelRebuildsWhatItMeasuredOnAnyThreadCount) {
  // Large enough for windows on a grid of origins in both orientations, and
  // rows of means cut into segments.
  const RgbImage image = test::crop(test::corpus_image("astronaut.bmp"), 304, 168);
  for (int effort = lowest_effort; effort <= highest_effort; ++effort) {
    for (int q : {20, 75}) {
      SCOPED_TRACE("-E" + std::to_string(effort) + " -Q" + std::to_string(q));
      RdOutcome outcome;
      Result<std::vector<uint8_t>> one =
          encode_rate_distortion(image, effort_options(q, effort, 1), kernels(), &outcome);
      ASSERT_TRUE(one.ok()) << one.message();
      Result<RgbImage> decoded = decode(one.value());
      ASSERT_TRUE(decoded.ok()) << decoded.message();
      EXPECT_TRUE(decoded.value().pixels == to_rgb(outcome).pixels);
      Result<std::vector<uint8_t>> many = encode(image, effort_options(q, effort, 5));
      ASSERT_TRUE(many.ok()) << many.message();
      EXPECT_TRUE(one.value() == many.value());
    }
  }
}

TEST(RdEffort, RateAndFidelityRiseWithQualityAtEveryLevel) {
  const RgbImage image = test::crop(test::corpus_image("coffee.bmp"), 256, 160);
  for (int effort = lowest_effort; effort <= highest_effort; ++effort) {
    size_t previous_size = 0;
    double previous_psnr = 0;
    for (int q = 0; q <= 100; q += 10) {
      Result<std::vector<uint8_t>> file = encode(image, effort_options(q, effort));
      ASSERT_TRUE(file.ok()) << file.message();
      const double psnr = test::psnr(image, decode(file.value()).value());
      EXPECT_GT(file.value().size(), previous_size) << "-E" << effort << " -Q" << q;
      EXPECT_GT(psnr, previous_psnr) << "-E" << effort << " -Q" << q;
      previous_size = file.value().size();
      previous_psnr = psnr;
    }
  }
}

TEST(RdEffort, TheLowestAndHighestLevelsWriteThePinnedBytes) {
  struct Pin {
    int effort;
    int quality;
    std::string digest;
  };
  const RgbImage image = test::corpus_image("chelsea.bmp");
  // Efforts outside 1..9 are those of the nearest level.
  for (const Pin& pin : {Pin{1, 50, "9b32b5070ace488b55408be6b3fd45c042ab89f479c0e547b8e22f5630b34d6a"},
                         Pin{-4, 50, "9b32b5070ace488b55408be6b3fd45c042ab89f479c0e547b8e22f5630b34d6a"},
                         Pin{1, 15, "f3b29e9b4372b245e224565aafec7b0d8834e7fa79c5abe4dffda84080188f31"},
                         Pin{9, 50, "f9290db5b33525f068641138b1aca00aad283ce919b10240769b437c02637e9c"},
                         Pin{12, 50, "f9290db5b33525f068641138b1aca00aad283ce919b10240769b437c02637e9c"},
                         Pin{9, 85, "f4a88f3e7dcc2885a126c1d068e305c9b9682adaeb12ed57119847f0d8fb9052"}}) {
    for (int threads : {1, 0}) {
      Result<std::vector<uint8_t>> file = encode(image, effort_options(pin.quality, pin.effort, threads));
      ASSERT_TRUE(file.ok()) << file.message();
      EXPECT_EQ(test::sha256_hex(file.value()), pin.digest)
          << "-E" << pin.effort << " -Q" << pin.quality << " on " << threads << " threads";
    }
  }
}

TEST(RateDistortionEncoder, ACancelledEncodeStopsAndReturnsNothing) {
  const RgbImage image = test::crop(test::corpus_image("chelsea.bmp"), 96, 64);
  // A flag set before the call stops it before any pass.
  {
    std::atomic<bool> stop{true};
    EncodeOptions o = rd_options(60);
    o.cancel = &stop;
    int calls = 0;
    o.progress = [&](int) { ++calls; };
    Result<std::vector<uint8_t>> file = encode(image, o);
    EXPECT_EQ(file.code(), StatusCode::cancelled);
    EXPECT_EQ(file.message(), "the encode was cancelled");
    // No progress call may come before the flag is first looked at, not even one for the start of
    // the work.
    EXPECT_EQ(calls, 0);
  }
  // A stop asked for at any progress value, the last one too, ends the encode
  // there: nothing is shown after it and nothing is returned.
  std::vector<int> all;
  // This uncancelled run records every progress value. Its length sets how many stopping points
  // are tried below, and its bytes are the reference for the last check.
  EncodeOptions watch = rd_options(60);
  watch.progress = [&](int percent) { all.push_back(percent); };
  Result<std::vector<uint8_t>> whole = encode(image, watch);
  ASSERT_TRUE(whole.ok()) << whole.message();
  ASSERT_GE(all.size(), 3u);
  for (int threads : {1, 3}) {
    // Each pass stops at one progress call, counted from 0. The runs on 1 and 3 threads must make
    // at least as many calls as the recorded run, or the flag would never be set and the cancelled
    // status would not appear.
    for (size_t at = 0; at < all.size(); ++at) {
      std::atomic<bool> stop{false};
      std::vector<int> shown;
      EncodeOptions o = rd_options(60, false, threads);
      o.cancel = &stop;
      o.progress = [&](int percent) {
        shown.push_back(percent);
        // The value is stored before the count is tested, so at = 0 raises the flag inside the
        // very first call. The list has no lock, so the test depends on progress calls not
        // overlapping.
        if (shown.size() == at + 1) stop = true;
      };
      Result<std::vector<uint8_t>> file = encode(image, o);
      EXPECT_EQ(file.code(), StatusCode::cancelled) << "stopped at " << all[at] << " on " << threads << " threads";
      // Exactly at + 1 values means the call that raised the flag was the last one made.
      EXPECT_EQ(shown.size(), at + 1) << threads;
    }
  }
  // Never set, it changes nothing.
  std::atomic<bool> never{false};
  EncodeOptions watched = rd_options(60);
  watched.cancel = &never;
  // This run has a flag but no progress callback, while the reference had a callback and no flag,
  // so equal bytes show that neither affects the output.
  Result<std::vector<uint8_t>> same = encode(image, watched);
  ASSERT_TRUE(same.ok()) << same.message();
  EXPECT_TRUE(same.value() == whole.value());
}

TEST(SmoothBlockError, MeasuresAsTheSmoothBlockItself) {
  // The seed is fixed, but the standard leaves the algorithm of uniform_int_distribution to the
  // library, so the drawn values can differ between platforms.
  std::mt19937 random(15);
  std::uniform_int_distribution<int32_t> byte(0, 255), wide(-600, 900), sample(0, 255);
  const int32_t edges[] = {0, 1, 127, 254, 255};
  for (int round = 0; round < 200000; ++round) {
    // Means at and near the ends of the byte range, any byte, and beyond it.
    auto pick = [&] { return round % 7 == 0 ? wide(random) : round % 3 == 0 ? edges[random() % 5] : byte(random); };
    // The kind of mean depends on the round alone, so all five means of a round come from one
    // source. Multiples of 7 are tested first: round 21 draws from -600 to 900, round 3 takes edge
    // values and round 1 any byte.
    const int32_t m = pick();
    const SmoothNeighbours n{pick(), pick(), pick(), pick()};
    int16_t source[16];
    // Source samples switch on multiples of 5, independently of the means: round 35 pairs
    // out-of-range means with edge samples, round 15 has edge values on both sides.
    for (int16_t& v : source) v = static_cast<int16_t>(round % 5 == 0 ? edges[random() % 5] : sample(random));
    int16_t rebuilt[16];
    smooth_block(m, n, rebuilt);
    // The shortcut must equal the error of a block really built by smooth_block, without
    // tolerance, since a small difference could change which coding looks cheaper.
    ASSERT_EQ(smooth_block_error(m, n, source), block_error(source, rebuilt))
        << m << " " << n.above << " " << n.below << " " << n.left << " " << n.right;
  }
}

TEST(RateDistortionEncoder, RefusesWhatTheStandardEncoderRefusesWithTheSameWords) {
  struct Refused {
    int32_t width, height;
    std::string message;
  };
  // The sizes in the first two messages are those after cropping: 15 x 100 becomes 8 x 96, because
  // 15 loses 7 and 100 loses 4. The last two exceed the limit by one pixel on one side.
  for (const Refused& r :
       {Refused{15, 100, "image too small: 8 x 96 pixels after cropping to the block grid, the minimum is 16 x 16"},
        Refused{100, 15, "image too small: 96 x 8 pixels after cropping to the block grid, the minimum is 16 x 16"},
        Refused{65536, 16, "image of 65536 x 16 pixels is too large: width and height must be at most 65535"},
        Refused{16, 65536, "image of 16 x 65536 pixels is too large: width and height must be at most 65535"}}) {
    const std::vector<uint8_t> pixels(static_cast<size_t>(r.width) * static_cast<size_t>(r.height) * 3, 128);
    const ImageView view{pixels.data(), r.width, r.height, static_cast<ptrdiff_t>(r.width) * 3, PixelLayout::rgb};
    // Default options and rate-distortion options go through the same expectations, so a message
    // reworded for one mode alone fails here.
    for (const EncodeOptions& o : {EncodeOptions{}, rd_options(50)}) {
      Result<std::vector<uint8_t>> file = encode(view, o);
      EXPECT_EQ(file.code(), StatusCode::unsupported) << r.width << " x " << r.height;
      EXPECT_EQ(file.message(), r.message);
    }
  }
  // The widest image the header holds is taken.
  EXPECT_TRUE(encode(test::make_pattern_image(65535, 16), rd_options(0)).ok());
  RgbImage broken = test::make_pattern_image(16, 16);
  // One byte short: 767 where 16 x 16 x 3 needs 768. This is reported as an invalid argument,
  // unlike the unsupported sizes above.
  broken.pixels.pop_back();
  Result<std::vector<uint8_t>> file = encode_rate_distortion(broken, rd_options(50), kernels());
  EXPECT_EQ(file.code(), StatusCode::invalid_argument);
  EXPECT_EQ(file.message(), "invalid image: its pixel buffer does not match its size");
}

TEST(RateDistortionLambda, HalvesEveryEightQualitySteps) {
  EXPECT_DOUBLE_EQ(rd_lambda(100), 0.5);
  // Eight steps below 100 the value has doubled from 0.5 to 1.0.
  EXPECT_DOUBLE_EQ(rd_lambda(92), 1.0);
  // Qualities outside 0 to 100 are clamped to the nearer end before the formula applies.
  EXPECT_DOUBLE_EQ(rd_lambda(-7), rd_lambda(0));
  EXPECT_DOUBLE_EQ(rd_lambda(250), rd_lambda(100));
}

}  // namespace
}  // namespace tolm
