// SPDX-License-Identifier: BSD-3-Clause
// Round trips through the library on the corpus: what the encoder writes, the
// decoder reads back, with the encoder's reconstructed means exactly.
#include <gtest/gtest.h>

#include <cstdio>

#include "decoder/decoder_state.h"
#include "encoder/encode.h"
#include "support/test_images.h"

namespace tolm {
namespace {

struct Config {
  std::string name;
  int level;
  SearchMode mode;
  bool restrain;
  double psnr_floor;  // dB; a floor a few dB below the measured figures
};

struct RoundTripCase {
  std::string image;
  Config config;
};

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// A corpus image, or "tall_astronaut": the left 256 columns of astronaut.bmp,
// taller than wide, so that the codebook window is the portrait one.
RgbImage load(const std::string& name) {
  if (name == "tall_astronaut") return test::crop(test::corpus_image("astronaut.bmp"), 256, 512);
  return test::corpus_image(name);
}

TEST_P(RoundTripTest, DecodesToTheCroppedSizeWithTheEncodersMeans) {
  const RoundTripCase& c = GetParam();
  const RgbImage original = load(c.image);
  EncodeOptions options;
  options.quality = quality_for_level(c.config.level);
  options.search_mode = c.config.mode;
  options.restrain = c.config.restrain;
  auto workspace = std::make_unique<EncoderWorkspace>();
  Result<std::vector<uint8_t>> file = encode_image(original, options, kernels(), *workspace);
  ASSERT_TRUE(file.ok()) << file.message();

  Result<FileLayout> layout = read_layout(file.value());
  ASSERT_TRUE(layout.ok()) << layout.message();
  auto state = std::make_unique<DecoderState>();
  ASSERT_TRUE(prepare_decoder(layout.value(), {}, *state).ok());
  for (int p = 0; p < 3; ++p) {
    const std::vector<int16_t>& encoded = workspace->means[p].values;
    const int64_t count = p == 0 ? state->y_block_count : state->c_block_count;
    ASSERT_EQ(static_cast<int64_t>(encoded.size()), count) << p;
    for (int64_t k = 0; k < count; ++k) ASSERT_EQ(state->means[p][k], encoded[k]) << "plane " << p << " block " << k;
  }

  EXPECT_EQ(state->window_portrait, original.width < original.height);

  Result<RgbImage> decoded = decode(file.value());
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  const int32_t fy = c.config.restrain ? 4 : 8;
  const int32_t w = original.width - original.width % 8, h = original.height - original.height % fy;
  ASSERT_EQ(decoded.value().width, w);
  ASSERT_EQ(decoded.value().height, h);
  const double psnr = test::psnr(test::crop(original, w, h), decoded.value());
  const double ratio =
      100.0 * static_cast<double>(file.value().size()) / (54.0 + original.height * ((original.width * 3 + 3) & ~3));
  std::printf("%s %s: %.2f dB, %.3f%% of the BMP\n", c.image.c_str(), c.config.name.c_str(), psnr, ratio);
  RecordProperty("psnr", std::to_string(psnr));
  EXPECT_GT(psnr, c.config.psnr_floor);
}

std::vector<RoundTripCase> cases() {
  const Config configs[] = {
      {"V0", 0, SearchMode::standard, false, 34.0}, {"V2", 2, SearchMode::standard, false, 30.0},
      {"V4", 4, SearchMode::standard, false, 28.0}, {"F", 2, SearchMode::fast, false, 32.0},
      {"M", 2, SearchMode::thorough, false, 30.0},  {"R", 2, SearchMode::standard, true, 30.0},
  };
  std::vector<RoundTripCase> all;
  std::vector<std::string> images = test::corpus_names();
  images.push_back("tall_astronaut");
  for (const std::string& image : images) {
    for (const Config& config : configs) all.push_back({image, config});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Corpus, RoundTripTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<RoundTripCase>& tp) {
                           std::string image = tp.param.image.substr(0, tp.param.image.find('.'));
                           return image + "_" + tp.param.config.name;
                         });

TEST(RoundTrip, AFlatImageComesBackFlat) {
  struct Case {
    test::Rgb colour;
    int level;
    test::Rgb back;
  };
  // With the exact means of depth 0 a flat image comes back flat: greys as
  // they were, other colours as the nearest colour the integer conversion
  // pair reaches. Coarser depths quantise the means in steps of 2 or 4, so a
  // flat image keeps its colour there when its luma and colour differences
  // are multiples of the step that the reconstruction can reach.
  for (const Case& c :
       {Case{{0, 0, 0}, 0, {0, 0, 0}}, Case{{255, 255, 255}, 0, {255, 255, 255}}, Case{{37, 37, 37}, 0, {37, 37, 37}},
        Case{{200, 30, 90}, 0, {200, 29, 89}}, Case{{12, 250, 130}, 0, {11, 252, 132}}, Case{{0, 0, 0}, 2, {0, 0, 0}},
        Case{{128, 128, 128}, 2, {128, 128, 128}}, Case{{128, 128, 128}, 4, {128, 128, 128}}}) {
    for (SearchMode mode : {SearchMode::standard, SearchMode::fast}) {
      const RgbImage image = test::make_image(48, 40, [&](int32_t, int32_t) { return c.colour; });
      EncodeOptions options;
      options.quality = quality_for_level(c.level);
      options.search_mode = mode;
      Result<std::vector<uint8_t>> file = encode(image, options);
      ASSERT_TRUE(file.ok()) << file.message();
      Result<RgbImage> decoded = decode(file.value());
      ASSERT_TRUE(decoded.ok()) << decoded.message();
      const RgbImage expected = test::make_image(48, 40, [&](int32_t, int32_t) { return c.back; });
      EXPECT_EQ(decoded.value().pixels, expected.pixels)
          << int(c.colour.r) << "," << int(c.colour.g) << "," << int(c.colour.b) << " at depth " << c.level;
    }
  }
}

TEST(RoundTrip, SmallAndOddImagesDecodeToTheirCroppedSize) {
  for (auto [w, h] : {std::pair{16, 16}, std::pair{23, 23}, std::pair{17, 200}, std::pair{300, 19},
                      std::pair{71 * 4 + 5, 39 * 4 + 3}}) {
    for (bool restrain : {false, true}) {
      EncodeOptions options;
      options.restrain = restrain;
      options.search_mode = SearchMode::thorough;
      Result<std::vector<uint8_t>> file = encode(test::make_pattern_image(w, h, w + h), options);
      ASSERT_TRUE(file.ok()) << file.message();
      Result<RgbImage> decoded = decode(file.value());
      ASSERT_TRUE(decoded.ok()) << decoded.message();
      EXPECT_EQ(decoded.value().width, w - w % 8);
      EXPECT_EQ(decoded.value().height, h - h % (restrain ? 4 : 8));
    }
  }
}

}  // namespace
}  // namespace tolm
