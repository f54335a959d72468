// SPDX-License-Identifier: BSD-3-Clause
// The search for a target's quality, over an encoder the test makes up (the
// file of quality q holds size(q) bytes, each byte q), and once over the
// codec itself; the fidelity measure.
#include "api/rate_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/test_images.h"
#include "tolm/tolm.h"
#include "tolm/tolm_c.h"

namespace tolm {
namespace {

// A made-up encoder: what it was asked for, in order.
struct ModelEncoder {
  std::function<uint64_t(int)> size;
  std::function<double(int)> psnr;  // empty: files are not measured
  std::vector<int> asked;

  TrialEncoder encoder() {
    return [this](int quality, int index) -> Result<TargetTrial> {
      EXPECT_EQ(index, static_cast<int>(asked.size()));
      asked.push_back(quality);
      TargetTrial t;
      t.file.assign(size(quality), static_cast<uint8_t>(quality));
      if (psnr) t.fidelity = Fidelity{psnr(quality), psnr(quality) - 3};
      return t;
    };
  }
};

EncodeTarget bytes(double value) { return {EncodeTarget::Kind::bytes, value, false}; }

// Sizes from 2 kB to 140 kB, doubling every 17 steps, as real images go.
uint64_t photo_size(int q) { return static_cast<uint64_t>(2000 * std::exp2(q / 17.0)); }
// Sizes that jump: flat stretches and cliffs, still rising.
uint64_t stepped_size(int q) { return 1000 + 5000 * static_cast<uint64_t>(q / 20) + static_cast<uint64_t>(q); }
double photo_psnr(int q) { return 24.0 + 0.25 * q; }

// The search's promises, for every goal over a model: the file given is
// the one made at the quality reported; a met size fits; when the search
// stops short of its bound, the next quality does not fit; a target not met
// has had quality 0 tried; no quality is encoded twice; at most 8 encodes.
TEST(TargetSearch, KeepsItsRulesForEveryGoalOverSeveralModels) {
  const std::vector<std::pair<const char*, std::function<uint64_t(int)>>> models = {
      {"photo", photo_size}, {"stepped", stepped_size}, {"linear", [](int q) { return 3000 + uint64_t(q) * 37; }}};
  for (const auto& [name, size] : models) {
    for (double goal = 500; goal < 200000; goal *= 1.07) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(goal));
      ModelEncoder m{size, {}, {}};
      const Result<TargetSearch> found = search_target(bytes(goal), 1000, m.encoder());
      ASSERT_TRUE(found.ok());
      const TargetReport& r = found.value().report;
      ASSERT_LE(m.asked.size(), static_cast<size_t>(most_target_encodes));
      EXPECT_EQ(r.encodes, static_cast<int>(m.asked.size()));
      EXPECT_EQ(std::set<int>(m.asked.begin(), m.asked.end()).size(), m.asked.size()) << "a quality encoded twice";
      EXPECT_EQ(found.value().file, std::vector<uint8_t>(size(r.quality), static_cast<uint8_t>(r.quality)));
      EXPECT_EQ(r.bytes, size(r.quality));
      EXPECT_FALSE(r.measured);
      EXPECT_EQ(r.met, static_cast<double>(size(0)) <= goal);
      if (r.met) {
        EXPECT_LE(static_cast<double>(size(r.quality)), goal);
        if (r.quality < 100 && r.encodes < most_target_encodes) {
          EXPECT_GT(static_cast<double>(size(r.quality + 1)), goal);
        }
      } else {
        EXPECT_EQ(r.quality, 0) << "the nearest is the smallest file";
      }
    }
  }
}

TEST(TargetSearch, SpendsItsLastEncodeOnQualityZeroWhenNothingFits) {
  // Nothing fits, and below quality 60 the files stop shrinking: the aim
  // creeps down a step at a time and would not reach 0 on its own.
  ModelEncoder m{[](int q) { return uint64_t(q >= 60 ? 120000 : 50001); }, {}, {}};
  const Result<TargetSearch> found = search_target(bytes(50000), 1000, m.encoder());
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(m.asked.size(), static_cast<size_t>(most_target_encodes)) << ::testing::PrintToString(m.asked);
  EXPECT_EQ(m.asked.back(), 0) << "the last encode settles whether the target can be met";
  EXPECT_FALSE(found.value().report.met);
  EXPECT_EQ(found.value().report.quality, 0);
  EXPECT_EQ(found.value().report.bytes, 50001u);
}

TEST(TargetSearch, APsnrTargetTriesQualityHundredAndKeepsTheBestMeasured) {
  ModelEncoder m{photo_size, photo_psnr, {}};
  const Result<TargetSearch> high = search_target({EncodeTarget::Kind::psnr_y, 60, false}, 1000, m.encoder());
  ASSERT_TRUE(high.ok());
  EXPECT_FALSE(high.value().report.met);
  EXPECT_EQ(high.value().report.quality, 100);
  EXPECT_TRUE(high.value().report.measured);
  EXPECT_EQ(high.value().report.fidelity.psnr_y, photo_psnr(100));
  for (double goal : {27.3, 33.0, 41.5, 48.9}) {
    ModelEncoder n{photo_size, photo_psnr, {}};
    const Result<TargetSearch> found = search_target({EncodeTarget::Kind::psnr_y, goal, false}, 1000, n.encoder());
    ASSERT_TRUE(found.ok());
    const TargetReport& r = found.value().report;
    EXPECT_TRUE(r.met) << goal;
    EXPECT_EQ(r.quality, static_cast<int>(std::ceil((goal - 24.0) / 0.25))) << "the lowest quality that reaches it";
    EXPECT_EQ(r.fidelity.psnr_y, photo_psnr(r.quality));
  }
}

// Bits per pixel count whole bytes, rounded down: 1001 pixels at 1 bit are
// 125.125 bytes, so a file of 126 bytes does not fit.
TEST(TargetSearch, BitsPerPixelRoundDownToWholeBytes) {
  ModelEncoder m{[](int q) { return uint64_t(100) + uint64_t(q); }, {}, {}};
  const Result<TargetSearch> found = search_target({EncodeTarget::Kind::bits_per_pixel, 1.0, false}, 1001, m.encoder());
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value().report.goal, 125.0);
  EXPECT_EQ(found.value().report.quality, 25);
  EXPECT_EQ(target_goal(bytes(125.9), 1), 125.0);
}

TEST(TargetSearch, AFailedEncodeEndsTheSearchWithItsStatus) {
  int calls = 0;
  const Result<TargetSearch> found = search_target(bytes(5000), 1000, [&](int, int) -> Result<TargetTrial> {
    ++calls;
    return Status::error(StatusCode::cancelled, "stopped");
  });
  EXPECT_EQ(found.code(), StatusCode::cancelled);
  EXPECT_EQ(calls, 1);
}

// Through the codec: the file given is the rate-distortion encode at the
// quality reported, by the C++ and the C interface alike; strict refuses.
TEST(TargetEncode, GivesTheEncodeAtTheQualityItReports) {
  const RgbImage image = test::make_pattern_image(96, 80, 3);
  EncodeOptions o;
  TargetReport report;
  o.target = bytes(3000);
  o.target_report = &report;
  const Result<std::vector<uint8_t>> file = encode(view_of(image), o);
  ASSERT_TRUE(file.ok()) << file.message();
  EXPECT_TRUE(report.met);
  EXPECT_LE(file.value().size(), 3000u);
  EXPECT_EQ(report.bytes, file.value().size());
  EncodeOptions at;
  at.mode = EncoderMode::rate_distortion;
  at.rd_quality = report.quality;
  EXPECT_EQ(file.value(), encode(image, at).value());

  tolm_encode_options c;
  tolm_encode_options_init(&c);
  tolm_target_report c_report{};
  c.target_kind = TOLM_TARGET_BYTES;
  c.target_value = 3000;
  c.target_report = &c_report;
  uint8_t* out = nullptr;
  size_t out_size = 0;
  ASSERT_EQ(tolm_encode(image.pixels.data(), image.width, image.height, image.width * 3, TOLM_RGB, &c, &out, &out_size),
            TOLM_OK);
  EXPECT_EQ(std::vector<uint8_t>(out, out + out_size), file.value());
  EXPECT_EQ(c_report.quality, report.quality);
  EXPECT_EQ(c_report.met, 1);
  tolm_free(out);

  o.target = {EncodeTarget::Kind::bytes, 10, true};
  report = {};
  const Result<std::vector<uint8_t>> strict = encode(view_of(image), o);
  EXPECT_EQ(strict.code(), StatusCode::unsupported);
  EXPECT_FALSE(report.met);
  EXPECT_EQ(report.quality, 0);
  EXPECT_GT(report.bytes, 10u);

  for (double bad : {0.0, -5.0, std::nan(""), 1e300}) {
    o.target = bytes(bad);
    EXPECT_EQ(encode(view_of(image), o).code(), StatusCode::invalid_argument) << bad;
  }
  o.target = {static_cast<EncodeTarget::Kind>(9), 100, false};
  EXPECT_EQ(encode(view_of(image), o).code(), StatusCode::invalid_argument);
}

TEST(Fidelity, MeasuresTheLumaAndTheSamplesOverTheDecodedArea) {
  const RgbImage original = test::make_pattern_image(20, 18, 5);
  const RgbImage same = test::crop(original, 16, 16);
  const Result<Fidelity> equal = measure_fidelity(view_of(original), view_of(same));
  ASSERT_TRUE(equal.ok());
  EXPECT_EQ(equal.value().psnr_y, 99.0);
  EXPECT_EQ(equal.value().psnr_rgb, 99.0);
  // One sample of blue off by 100 in 256 pixels: the luma error is 11.4.
  RgbImage off = same;
  off.pixels[2] = static_cast<uint8_t>(off.pixels[2] >= 128 ? off.pixels[2] - 100 : off.pixels[2] + 100);
  const Fidelity f = measure_fidelity(view_of(original), view_of(off)).value();
  EXPECT_NEAR(f.psnr_y, 10 * std::log10(255.0 * 255.0 * 256 / (11.4 * 11.4)), 1e-9);
  EXPECT_NEAR(f.psnr_rgb, 10 * std::log10(255.0 * 255.0 * 768 / 10000.0), 1e-9);
  // The same pixels in another layout measure the same.
  std::vector<uint8_t> bgr(off.pixels.size());
  for (size_t i = 0; i < bgr.size(); i += 3)
    bgr[i] = off.pixels[i + 2], bgr[i + 1] = off.pixels[i + 1], bgr[i + 2] = off.pixels[i];
  const Fidelity g = measure_fidelity(view_of(original), {bgr.data(), 16, 16, 48, PixelLayout::bgr}).value();
  EXPECT_EQ(g.psnr_y, f.psnr_y);
  EXPECT_EQ(g.psnr_rgb, f.psnr_rgb);
  EXPECT_EQ(measure_fidelity(view_of(same), view_of(original)).code(), StatusCode::invalid_argument);
  double y = 0, rgb = 0;
  EXPECT_EQ(tolm_measure(original.pixels.data(), 20, 18, 60, off.pixels.data(), 16, 16, 48, TOLM_RGB, &y, &rgb),
            TOLM_OK);
  EXPECT_EQ(y, f.psnr_y);
  EXPECT_EQ(rgb, f.psnr_rgb);
}

}  // namespace
}  // namespace tolm
