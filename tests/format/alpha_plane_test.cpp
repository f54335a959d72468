// SPDX-License-Identifier: BSD-3-Clause
#include "format/alpha_plane.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>

namespace tolm {
namespace {

struct Shape {
  std::string name;
  int32_t width, height;
  std::function<uint8_t(int32_t x, int32_t y)> sample;
};

// The coverage of a disc, from 4 x 4 points per pixel, as a rasteriser's
// anti-aliased edge.
uint8_t disc(int32_t x, int32_t y, double cx, double cy, double r) {
  int inside = 0;
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 4; ++i) {
      const double dx = x + (i + 0.5) / 4 - cx, dy = y + (j + 0.5) / 4 - cy;
      inside += dx * dx + dy * dy <= r * r;
    }
  }
  return static_cast<uint8_t>(inside * 255 / 16);
}

std::vector<Shape> shapes() {
  auto noise = [](uint32_t seed) {
    return [seed](int32_t x, int32_t y) {
      std::minstd_rand g(seed + static_cast<uint32_t>(y * 7919 + x));
      g.discard(3);
      return static_cast<uint8_t>(g() >> 8);
    };
  };
  return {
      {"all_transparent", 64, 48, [](int32_t, int32_t) { return uint8_t{0}; }},
      {"all_opaque", 33, 17, [](int32_t, int32_t) { return uint8_t{255}; }},
      {"one_mid_value", 40, 40, [](int32_t, int32_t) { return uint8_t{128}; }},
      {"binary_disc", 61, 47,
       [](int32_t x, int32_t y) { return disc(x, y, 30, 23, 19) == 255 ? uint8_t{255} : uint8_t{0}; }},
      {"anti_aliased_disc", 64, 64, [](int32_t x, int32_t y) { return disc(x, y, 31.3, 30.7, 25.1); }},
      {"vertical_stripes", 256, 9, [](int32_t x, int32_t) { return x % 37 < 30 ? uint8_t{255} : uint8_t{0}; }},
      {"horizontal_gradient", 300, 5, [](int32_t x, int32_t) { return static_cast<uint8_t>(x * 255 / 299); }},
      {"checkerboard_extremes", 31, 29, [](int32_t x, int32_t y) { return (x + y) % 2 ? uint8_t{255} : uint8_t{0}; }},
      {"noise", 97, 53, noise(1)},
      {"noise_one_row", 1000, 1, noise(2)},
      {"noise_one_column", 1, 777, noise(3)},
      {"one_pixel_0", 1, 1, [](int32_t, int32_t) { return uint8_t{0}; }},
      {"one_pixel_77", 1, 1, [](int32_t, int32_t) { return uint8_t{77}; }},
      {"one_pixel_255", 1, 1, [](int32_t, int32_t) { return uint8_t{255}; }},
      {"two_by_two", 2, 2, [](int32_t x, int32_t y) { return static_cast<uint8_t>(x * 200 + y * 55); }},
      {"odd_sized_blobs", 17, 5,
       [](int32_t x, int32_t y) { return static_cast<uint8_t>((x * x + 3 * y) % 7 == 0 ? 255 : x % 3 * 90); }},
  };
}

std::vector<uint8_t> plane_of(const Shape& s) {
  std::vector<uint8_t> p(static_cast<size_t>(s.width) * static_cast<size_t>(s.height));
  for (int32_t y = 0; y < s.height; ++y) {
    for (int32_t x = 0; x < s.width; ++x)
      p[static_cast<size_t>(y) * static_cast<size_t>(s.width) + static_cast<size_t>(x)] = s.sample(x, y);
  }
  return p;
}

TEST(AlphaPlane, EveryShapeRoundTripsExactlyAndRecordsItsSize) {
  for (const Shape& s : shapes()) {
    SCOPED_TRACE(s.name);
    const std::vector<uint8_t> plane = plane_of(s);
    const std::vector<uint8_t> payload = encode_alpha_plane(plane.data(), s.width, s.height, s.width);
    int32_t w = 0, h = 0;
    ASSERT_TRUE(read_alpha_plane_size(payload.data(), payload.size(), w, h));
    EXPECT_EQ(w, s.width);
    EXPECT_EQ(h, s.height);
    std::vector<uint8_t> back(plane.size(), 0xA5);
    ASSERT_EQ(decode_alpha_plane(payload.data(), payload.size(), s.width, s.height, back.data(), s.width),
              AlphaRead::ok);
    EXPECT_EQ(back, plane);
  }
}

TEST(AlphaPlane, StridedPlanesReadAndFillOnlyTheirRows) {
  const Shape s = shapes()[4];
  const std::vector<uint8_t> plane = plane_of(s);
  const ptrdiff_t stride = s.width + 5;
  std::vector<uint8_t> padded(static_cast<size_t>(stride) * static_cast<size_t>(s.height), 0x5A);
  for (int32_t y = 0; y < s.height; ++y) std::copy_n(plane.data() + y * s.width, s.width, padded.data() + y * stride);
  const std::vector<uint8_t> payload = encode_alpha_plane(padded.data(), s.width, s.height, stride);
  EXPECT_EQ(payload, encode_alpha_plane(plane.data(), s.width, s.height, s.width));
  std::vector<uint8_t> out(padded.size(), 0x5A);
  ASSERT_EQ(decode_alpha_plane(payload.data(), payload.size(), s.width, s.height, out.data(), stride), AlphaRead::ok);
  EXPECT_EQ(out, padded);  // the gaps between rows are left as they were
}

TEST(AlphaPlane, UniformAndMaskPlanesCodeCompactly) {
  // Long stretches of one value cost next to nothing, and a clean disc edge
  // costs far less than a byte per edge pixel.
  const std::vector<uint8_t> empty(1024 * 768, 0);
  EXPECT_LT(encode_alpha_plane(empty.data(), 1024, 768, 1024).size(), 24u);
  const Shape disc_shape{"disc", 512, 512, [](int32_t x, int32_t y) { return disc(x, y, 256, 256, 200); }};
  const std::vector<uint8_t> plane = plane_of(disc_shape);
  EXPECT_LT(encode_alpha_plane(plane.data(), 512, 512, 512).size(), 2u * 1257);
}

TEST(AlphaPlane, HeadersThatDoNotFitAreRefused) {
  const std::vector<uint8_t> plane(6 * 4, 9);
  const std::vector<uint8_t> payload = encode_alpha_plane(plane.data(), 6, 4, 6);
  std::vector<uint8_t> out(64);
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    int32_t width, height;
    AlphaRead expected;
  };
  std::vector<uint8_t> method = payload;
  method[0] = 1;
  std::vector<uint8_t> long_form = payload;
  long_form.insert(long_form.begin() + 1, {0x86, 0x00});  // 6 in two bytes
  long_form.erase(long_form.begin() + 3);
  const std::vector<Case> cases = {
      {"empty", {}, 6, 4, AlphaRead::bad_size},
      {"method only", {0}, 6, 4, AlphaRead::bad_size},
      {"unknown method", method, 6, 4, AlphaRead::unknown_method},
      {"other width", payload, 7, 4, AlphaRead::bad_size},
      {"other height", payload, 6, 3, AlphaRead::bad_size},
      {"zero width", {0, 0, 4}, 0, 4, AlphaRead::bad_size},
      {"size in a longer form than needed", long_form, 6, 4, AlphaRead::bad_size},
      {"size without end", {0, 0x86, 0x80, 0x80, 0x80, 0x80, 0x01}, 6, 4, AlphaRead::bad_size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_alpha_plane(c.bytes.data(), c.bytes.size(), c.width, c.height, out.data(), 6), c.expected);
  }
}

TEST(AlphaPlane, CutOrLengthenedDataIsRefused) {
  // The coder drops up to four zero bytes at the end, which the decoder
  // reads back past the end. A payload lengthened by more leaves bytes
  // unread; one cut by more reads further past its end, unless the cut
  // sends the decoder down a path that needs fewer bytes. Both are refused
  // as a rule (the block's CRC covers the rest), and neither is read outside
  // its buffer.
  int cuts = 0, refused = 0;
  for (const Shape& s : shapes()) {
    SCOPED_TRACE(s.name);
    const std::vector<uint8_t> plane = plane_of(s);
    const std::vector<uint8_t> payload = encode_alpha_plane(plane.data(), s.width, s.height, s.width);
    size_t header = 1;  // the method byte, then two LEB128 numbers
    for (int field = 0; field < 2; ++field) {
      while (payload[header] & 0x80) ++header;
      ++header;
    }
    for (size_t cut = 5; cut <= payload.size() - header; ++cut) {
      const std::vector<uint8_t> shorter(payload.begin(), payload.end() - static_cast<ptrdiff_t>(cut));
      auto out = std::make_unique<uint8_t[]>(plane.size());
      ++cuts;
      refused +=
          decode_alpha_plane(shorter.data(), shorter.size(), s.width, s.height, out.get(), s.width) != AlphaRead::ok;
    }
    std::vector<uint8_t> longer = payload;
    longer.insert(longer.end(), 8, 0x17);
    std::vector<uint8_t> out(plane.size());
    EXPECT_EQ(decode_alpha_plane(longer.data(), longer.size(), s.width, s.height, out.data(), s.width),
              AlphaRead::damaged);
  }
  EXPECT_GT(refused, cuts * 9 / 10) << refused << " of " << cuts;
}

TEST(AlphaPlane, DamagedDataStaysInsideItsBuffers) {
  // Every flipped bit of a few payloads, decoded into a buffer of exactly the
  // plane's size: the sanitizer builds catch any read or write outside them;
  // a damaged plane mostly shows as a refusal.
  int refused = 0, tried = 0;
  for (const Shape& s : {shapes()[4], shapes()[8], shapes()[5]}) {
    const std::vector<uint8_t> plane = plane_of(s);
    const std::vector<uint8_t> payload = encode_alpha_plane(plane.data(), s.width, s.height, s.width);
    for (size_t i = 3; i < payload.size(); ++i) {
      for (int b = static_cast<int>(i % 8); b < 8; b += 3) {
        std::vector<uint8_t> damaged = payload;
        damaged[i] = static_cast<uint8_t>(damaged[i] ^ (1u << b));
        auto out = std::make_unique<uint8_t[]>(plane.size());
        const AlphaRead r = decode_alpha_plane(damaged.data(), damaged.size(), s.width, s.height, out.get(), s.width);
        ++tried;
        refused += r != AlphaRead::ok;
      }
    }
  }
  EXPECT_GT(refused, tried / 2);
}

}  // namespace
}  // namespace tolm
