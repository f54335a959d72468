// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <cmath>

#include "support/test_images.h"
#include "tolm/tolm.h"

namespace tolm {
namespace {

// A picture with a disc of visible pixels (anti-aliased edge) on a fully
// transparent ground whose colour is noise, as an editor leaves it.
RgbImage cut_out(int32_t width, int32_t height) {
  RgbImage image = test::make_pattern_image(width, height, 4);
  image.alpha.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  uint32_t noise = 12345;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const double d = std::hypot(x - width / 2.0, y - height / 2.0) - std::min(width, height) / 3.0;
      const auto a = static_cast<uint8_t>(std::clamp(128.0 - d * 96.0, 0.0, 255.0));
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
      image.alpha[i] = a;
      if (a == 0) {
        for (int c = 0; c < 3; ++c)
          image.pixels[3 * i + static_cast<size_t>(c)] =
              static_cast<uint8_t>((noise = noise * 1103515245u + 12345u) >> 24);
      }
    }
  }
  return image;
}

std::vector<uint8_t> rgba_of(const RgbImage& image) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < image.alpha.size(); ++i) {
    out.insert(out.end(), {image.pixels[3 * i], image.pixels[3 * i + 1], image.pixels[3 * i + 2], image.alpha[i]});
  }
  return out;
}

// The file cut where its extension block starts, what a reader that skips
// the block sees, with the header's file size (which counts the block and
// which readers ignore) made that of the cut file.
std::vector<uint8_t> without_block(const std::vector<uint8_t>& file) {
  const Result<FileMetadata> m = read_metadata(file);
  EXPECT_TRUE(m.ok());
  EXPECT_GT(m.value().extension_offset, 0u);
  std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<ptrdiff_t>(m.value().extension_offset));
  for (int i = 0; i < 4; ++i) cut[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(cut.size() >> (8 * i));
  return cut;
}

TEST(Alpha, ComesBackExactlyFromEveryDecodeCall) {
  struct Case {
    int32_t width, height;
    bool keep_size;
  };
  for (const Case& c : {Case{64, 48, false}, Case{70, 45, false}, Case{70, 45, true}}) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + (c.keep_size ? " kept" : ""));
    const RgbImage image = cut_out(c.width, c.height);
    EncodeOptions options;
    options.keep_size = c.keep_size;
    const Result<std::vector<uint8_t>> file = encode(image, options);
    ASSERT_TRUE(file.ok()) << file.message();
    // The same from an RGBA view of the same pixels.
    const std::vector<uint8_t> rgba = rgba_of(image);
    const Result<std::vector<uint8_t>> from_view =
        encode(ImageView{rgba.data(), c.width, c.height, 4 * c.width, PixelLayout::rgba}, options);
    ASSERT_TRUE(from_view.ok());
    EXPECT_EQ(from_view.value(), file.value());

    const Result<DecodedImage> decoded = decode_with_metadata(file.value(), {});
    ASSERT_TRUE(decoded.ok());
    const RgbImage& back = decoded.value().image;
    EXPECT_TRUE(decoded.value().metadata.alpha);
    EXPECT_TRUE(decoded.value().metadata.damage.empty());
    const int32_t w = back.width, h = back.height;
    std::vector<uint8_t> expected_alpha;
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) expected_alpha.push_back(image.alpha[static_cast<size_t>(y * c.width + x)]);
    }
    EXPECT_EQ(back.alpha, expected_alpha);
    EXPECT_EQ(decode(file.value()).value().alpha, expected_alpha);

    // Into BGRA rows with room after each: the colour, the alpha in the
    // fourth byte, the room untouched.
    const ptrdiff_t stride = 4 * w + 5;
    std::vector<uint8_t> buffer(static_cast<size_t>(stride * h), 0xEE);
    ASSERT_TRUE(decode_into(file.value(), PixelBuffer{buffer.data(), w, h, stride, PixelLayout::bgra}).ok());
    bool same = true;
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        const uint8_t* p = &buffer[static_cast<size_t>(y * stride + 4 * x)];
        const size_t i = static_cast<size_t>(y * w + x);
        same &= p[0] == back.pixels[3 * i + 2] && p[2] == back.pixels[3 * i] && p[3] == expected_alpha[i];
      }
      same &= buffer[static_cast<size_t>(y * stride + 4 * w)] == 0xEE;
    }
    EXPECT_TRUE(same);
    DecodeOptions no_alpha;
    no_alpha.keep_alpha = false;
    EXPECT_TRUE(decode(file.value(), no_alpha).value().alpha.empty());
  }
}

TEST(Alpha, AnOpaqueImageOrNoAlphaKeepsTheBytesOfTheColourAlone) {
  const RgbImage image = cut_out(64, 48);
  RgbImage colour = image;
  colour.alpha = {};
  const std::vector<uint8_t> plain = encode(colour, {}).value();
  RgbImage opaque = image;
  std::fill(opaque.alpha.begin(), opaque.alpha.end(), uint8_t{255});
  EXPECT_EQ(encode(opaque, {}).value(), plain);
  EncodeOptions drop;
  drop.keep_alpha = false;
  EXPECT_EQ(encode(image, drop).value(), plain);
  EXPECT_FALSE(read_metadata(plain).value().alpha);
}

TEST(Alpha, ExactKeepsTheHiddenColourAndTheDefaultFillsItSmoothly) {
  const RgbImage image = cut_out(96, 64);
  RgbImage colour = image;
  colour.alpha = {};
  EncodeOptions exact;
  exact.exact = true;
  const std::vector<uint8_t> kept = encode(image, exact).value();
  const std::vector<uint8_t> filled = encode(image, {}).value();
  // With --exact the streams are those of the colour image as given: a
  // reader that skips the block decodes exactly that encode.
  const std::vector<uint8_t> plain = encode(colour, {}).value();
  EXPECT_EQ(without_block(kept), plain);
  // The fill codes the hidden noise away, and the ground it leaves near the
  // disc takes the disc's colours rather than noise.
  EXPECT_LT(filled.size() * 10, kept.size() * 9);
  const RgbImage shown = decode(without_block(filled)).value();
  double jumps = 0;
  for (int32_t y = 0; y < 8; ++y) {
    for (int32_t x = 1; x < shown.width; ++x) {
      const size_t i = static_cast<size_t>(y * shown.width + x) * 3;
      jumps += std::abs(shown.pixels[i] - shown.pixels[i - 3]);
    }
  }
  EXPECT_LT(jumps / (8.0 * (shown.width - 1)), 4.0);
  // Every pixel with some alpha is coded as given: the visible colour of
  // both files decodes alike.
  const RgbImage a = decode(filled).value(), b = decode(kept).value();
  double err_a = 0, err_b = 0;
  for (size_t i = 0; i < a.alpha.size(); ++i) {
    if (a.alpha[i] != 255) continue;
    for (int c = 0; c < 3; ++c) {
      const size_t k = 3 * i + static_cast<size_t>(c);
      const int32_t x = static_cast<int32_t>(i) % a.width, y = static_cast<int32_t>(i) / a.width;
      const size_t o = (static_cast<size_t>(y) * 96 + static_cast<size_t>(x)) * 3 + static_cast<size_t>(c);
      err_a += std::abs(a.pixels[k] - image.pixels[o]);
      err_b += std::abs(b.pixels[k] - image.pixels[o]);
    }
  }
  EXPECT_LE(err_a, err_b * 1.1);
}

TEST(Alpha, ADamagedChunkLeavesTheColourImageWithANote) {
  const std::vector<uint8_t> file = encode(cut_out(64, 48), {}).value();
  const RgbImage intact = decode(file).value();
  const Result<FileMetadata> m = read_metadata(file);
  const auto alph = std::find_if(m.value().chunks.begin(), m.value().chunks.end(),
                                 [](const ChunkInfo& c) { return c.type == "ALPH"; });
  ASSERT_NE(alph, m.value().chunks.end());
  for (const size_t at : {alph->offset + 8 + 4, alph->offset + 8 + alph->length - 1, alph->offset + 1}) {
    std::vector<uint8_t> damaged = file;
    damaged[at] ^= 0x10;
    const Result<DecodedImage> d = decode_with_metadata(damaged, {});
    ASSERT_TRUE(d.ok()) << d.message();
    EXPECT_TRUE(d.value().image.alpha.empty());
    EXPECT_FALSE(d.value().metadata.alpha);
    EXPECT_EQ(d.value().image.pixels, intact.pixels);
    ASSERT_FALSE(d.value().metadata.damage.empty());
  }
}

}  // namespace
}  // namespace tolm
