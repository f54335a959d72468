// SPDX-License-Identifier: BSD-3-Clause
// The image files other programs write: every kind reads to the pixels it
// holds, by content, and damaged or unsupported files are refused clearly.
#include <gtest/gtest.h>

#include <functional>

#include "support/image_files.h"
#include "support/test_images.h"
#include "tolm/imageio.h"

namespace tolm {
namespace {

using test::BmpLayoutSpec;
using test::Rgb;

// A picture with `colours` distinct colours (0: as many as it has).
RgbImage picture(int32_t w, int32_t h, int colours = 0) {
  const RgbImage full = test::make_pattern_image(w, h, 7);
  if (colours == 0) return full;
  return test::make_image(w, h, [&](int32_t x, int32_t y) {
    // Index i picks one of `colours` fixed colours, and no two share one: 97 is odd, so i * 97
    // differs modulo 256 for every i below 256. With 9 colours, index 3 gives red 3 * 255 / 9 =
    // 85, green 250 - 21 = 229 and blue 291 - 256 = 35. From i = 36 on, green goes below zero and
    // the cast wraps it, -2 to 254.
    const int i = (x / 3 + y / 2 * 5 + test::pixel(full, x, y).r / 50) % colours;
    return Rgb{static_cast<uint8_t>(i * 255 / colours), static_cast<uint8_t>(250 - i * 7),
               static_cast<uint8_t>((i * 97) % 256)};
  });
}

// Returns nothing because ASSERT_TRUE needs a void function; a failure there leaves this helper
// but not the test that called it. The check comes first since a failed Result has no image to
// compare. Pixels are compared with == inside EXPECT_TRUE so that a mismatch prints one line, not
// two whole buffers.
void expect_same_image(const Result<RgbImage>& read, const RgbImage& expected) {
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read.value().width, expected.width);
  EXPECT_EQ(read.value().height, expected.height);
  EXPECT_TRUE(read.value().pixels == expected.pixels) << "pixels differ";
}

// Writes v in place, lowest byte first, as BMP header fields are stored: put32(f, 30, 1) leaves 1,
// 0, 0, 0 at offsets 30 to 33. The vector is not grown, so it must already hold at + 4 bytes.
void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---------------------------------------------------------------- BMP

struct BmpStyle {
  std::string name;  // which writer lays its files out so
  BmpLayoutSpec layout;
  // Handed to picture(), where 0 sets no limit. A style with a palette has to give a count its
  // palette can hold: at most 2 at one bit, 16 at four bits, 256 at eight, or colours_used when
  // that is smaller.
  int colours = 0;
};

class BmpStyleTest : public ::testing::TestWithParam<BmpStyle> {};

TEST_P(BmpStyleTest, ReadsThePixelsTheFileHolds) {
  const BmpStyle& s = GetParam();
  // BMP rows are padded to a multiple of four bytes, and the two widths cover both cases: at 24
  // bits, 37 pixels take 111 bytes and one of padding, while 16 pixels take 48 and none.
  for (auto [w, h] : {std::pair{37, 13}, std::pair{16, 9}}) {
    const RgbImage source = picture(w, h, s.colours);
    const std::vector<uint8_t> file = test::build_bmp(source, s.layout);
    // The source itself is not the expectation: a field of five bits, or a channel without a mask,
    // cannot give back the source's eight-bit values. What the layout leaves of them is worked out
    // apart from the reader under test.
    const RgbImage expected = test::bmp_pixels(source, s.layout);
    // Each file is read twice, once by the reader for its kind and once through read_image, which
    // has to recognise the kind from the bytes.
    expect_same_image(read_bmp(file), expected);
    expect_same_image(read_image(file), expected);
  }
}

// Compression 1 is RLE8, 2 is RLE4, 3 is bit fields and 6 is bit fields with alpha. The last three
// cases use masks no common layout has: ten bits per channel, then widths of four, three and two
// bits in one pixel (0x0F00, 0x00E0, 0x0003), then a blue mask of zero. The name of a case becomes
// part of the test's name, so it must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Writers, BmpStyleTest,
    ::testing::Values(
        BmpStyle{"ImageMagickDefault124ByteHeader", {.bits = 24, .header_size = 124, .masks = test::masks_888}},
        BmpStyle{"ImageMagickPalette124", {.bits = 8, .header_size = 124}, 50},
        BmpStyle{"ImageMagickAlpha124Bitfields",
                 {.bits = 32, .header_size = 124, .compression = 3, .masks = test::masks_8888}},
        BmpStyle{"ImageMagickBmp3Rle8", {.bits = 8, .compression = 1}, 30},
        BmpStyle{"ImageMagickBmp3Rle4", {.bits = 4, .compression = 2}, 9},
        BmpStyle{"ImageMagickRle8In124", {.bits = 8, .header_size = 124, .compression = 1}, 200},
        BmpStyle{"Bmp3Bitfields565", {.bits = 16, .compression = 3, .masks = test::masks_565}},
        BmpStyle{"Bmp3Bitfields555", {.bits = 16, .compression = 3, .masks = test::masks_555}},
        BmpStyle{"Bmp3Bitfields32", {.bits = 32, .compression = 3, .masks = test::masks_888}},
        BmpStyle{"AlphaBitfieldsAfter40", {.bits = 32, .compression = 6, .masks = test::masks_8888}},
        BmpStyle{"GimpR5G6B5", {.bits = 16, .header_size = 108, .compression = 3, .masks = test::masks_565}},
        BmpStyle{"GimpA1R5G5B5", {.bits = 16, .header_size = 108, .compression = 3, .masks = test::masks_1555}},
        BmpStyle{"GimpX1R5G5B5", {.bits = 16, .header_size = 108, .compression = 3, .masks = test::masks_555}},
        BmpStyle{"GimpA8R8G8B8", {.bits = 32, .header_size = 108, .compression = 3, .masks = test::masks_8888}},
        BmpStyle{"GimpX8R8G8B8", {.bits = 32, .header_size = 108, .compression = 3, .masks = test::masks_888}},
        BmpStyle{"GimpRle8", {.bits = 8, .header_size = 108, .compression = 1}, 77}, BmpStyle{"PilRgb", {.bits = 24}},
        BmpStyle{"PilOneBit", {.bits = 1}, 2}, BmpStyle{"PilPalette", {.bits = 8, .colours_used = 40}, 40},
        BmpStyle{"PilRgba", {.bits = 32}}, BmpStyle{"NetpbmCoreHeader", {.bits = 8, .header_size = 12}, 20},
        BmpStyle{"NetpbmCoreHeader24", {.bits = 24, .header_size = 12}},
        BmpStyle{"Header52", {.bits = 16, .header_size = 52, .compression = 3, .masks = test::masks_565}},
        BmpStyle{"Header56", {.bits = 32, .header_size = 56, .compression = 3, .masks = test::masks_8888}},
        BmpStyle{"Header124TopDown", {.bits = 24, .header_size = 124, .top_down = true}},
        BmpStyle{"Header124IgnoresMasksWhenUncompressed16", {.bits = 16, .header_size = 124, .masks = test::masks_565}},
        BmpStyle{"TenBitChannels", {.bits = 32, .compression = 3, .masks = {0x3FF00000, 0x000FFC00, 0x000003FF, 0}}},
        BmpStyle{"NarrowChannels", {.bits = 16, .compression = 3, .masks = {0x0F00, 0x00E0, 0x0003, 0}}},
        BmpStyle{"MissingBlue", {.bits = 16, .compression = 3, .masks = {0xF800, 0x07E0, 0, 0}}}),
    [](const ::testing::TestParamInfo<BmpStyle>& tp) { return tp.param.name; });

TEST(BmpBitfields, FiveAndSixBitFieldsWidenByRepeatingTheirBits) {
  // 5-6-5: red 0b10000, green 0b100000, blue 0b00001.
  RgbImage image = test::make_image(1, 1, [](int32_t, int32_t) { return Rgb{0, 0, 0}; });
  // The builder supplies a valid header and masks; the one pixel is then overwritten by hand, so
  // the test does not rest on how the builder packs colours.
  std::vector<uint8_t> file = test::build_bmp(image, {.bits = 16, .compression = 3, .masks = test::masks_565});
  // Bytes 10 to 13 of a BMP file hold the offset of its pixel data. The low two are enough here,
  // as header and masks take far less than 64 KB.
  const size_t offset = file[10] | file[11] << 8;
  // The 16-bit pixel is 0x8401, stored low byte first: 0x01, then 0x84.
  file[offset] = static_cast<uint8_t>(0b10000'100000'00001);
  file[offset + 1] = static_cast<uint8_t>(0b10000'100000'00001 >> 8);
  Result<RgbImage> read = read_bmp(file);
  ASSERT_TRUE(read.ok()) << read.message();
  // The top bits of each field are repeated below it: red 10000 becomes 10000 100 (132), green
  // 100000 becomes 100000 10 (130) and blue 00001 becomes 00001 000 (8). Shifting alone would give
  // 128, 128 and 8.
  EXPECT_EQ(test::pixel(read.value(), 0, 0), (Rgb{0b10000100, 0b10000010, 0b00001000}));
}

// RLE8 codes by hand: each case is the pixel data of a 4 x 3 image whose
// palette entry i is (10 i, 0, 0); rows are listed top first as expected.
struct RleCase {
  std::string name;
  // The run-length data alone; rle8_file puts the header and palette in front of it.
  std::vector<uint8_t> codes;
  std::vector<std::vector<int>> rows;  // palette index of each pixel, top row first
};

// Makes a run-length file out of an uncompressed one: builds a black eight-bit image for its
// header and 16-entry palette, cuts the pixel data off, appends the codes and marks the file as
// RLE8. The codes are taken as they are, so a test can pass broken or empty ones.
std::vector<uint8_t> rle8_file(const std::vector<uint8_t>& codes, int32_t width, int32_t height) {
  std::vector<uint8_t> f = test::build_bmp(test::make_image(width, height, [](int32_t, int32_t) { return Rgb{}; }),
                                           {.bits = 8, .colours_used = 16});
  const size_t offset = f[10] | f[11] << 8;
  // The palette follows the 14-byte file header and the 40-byte info header, at 54, in entries of
  // blue, green, red and a spare byte; hence the + 2. Entry 15 gets 150, so all 16 reds fit a byte
  // and tell the entries apart.
  for (size_t i = 0; i < 16; ++i) f[54 + 4 * i + 2] = static_cast<uint8_t>(10 * i);  // red of entry i
  // Drops the uncompressed pixels, so that the codes start exactly where the header says the pixel
  // data does.
  f.resize(offset);
  f.insert(f.end(), codes.begin(), codes.end());
  // Offset 30 is the compression field; without this the codes would be taken for plain palette
  // indices.
  put32(f, 30, 1);
  return f;
}

class RleTest : public ::testing::TestWithParam<RleCase> {};

TEST_P(RleTest, DecodesRunsLiteralsMovesAndEnds) {
  const RleCase& c = GetParam();
  Result<RgbImage> read = read_bmp(rle8_file(c.codes, 4, 3));
  ASSERT_TRUE(read.ok()) << read.message();
  for (int32_t y = 0; y < 3; ++y) {
    for (int32_t x = 0; x < 4; ++x) {
      // Red is ten times the palette index, so a wrong entry shows directly: 70 where 40 was
      // expected means entry 7 in place of entry 4.
      EXPECT_EQ(test::pixel(read.value(), x, y).r, 10 * c.rows[y][x]) << "pixel " << x << ", " << y;
    }
  }
}

// A pair (n, i) with n above 0 is a run of n pixels of entry i. After a zero, 0 ends the row, 1
// ends the image, 2 moves right and up by the next two bytes, and 3 or more is a count of literal
// indices, padded to an even number of bytes. In the move case, 1, 4 sets the bottom left pixel
// and leaves x at 1; 0, 2, 2, 1 goes to x = 3 one row up, where 1, 7 sets one pixel. The last case
// has no end-of-image code: its third end of row completes the picture.
INSTANTIATE_TEST_SUITE_P(
    Codes, RleTest,
    ::testing::Values(
        // Rows are stored bottom row first.
        RleCase{"RunsAndEndsOfLine",
                {4, 1, 0, 0, 2, 2, 2, 3, 0, 0, 4, 5, 0, 1},
                {{5, 5, 5, 5}, {2, 2, 3, 3}, {1, 1, 1, 1}}},
        RleCase{
            "OddLiteralIsPaddedToAWord", {0, 3, 6, 7, 8, 0, 1, 9, 0, 1}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {6, 7, 8, 9}}},
        RleCase{"MoveSkipsPixelsThatKeepEntryZero",
                {1, 4, 0, 2, 2, 1, 1, 7, 0, 1},
                {{0, 0, 0, 0}, {0, 0, 0, 7}, {4, 0, 0, 0}}},
        RleCase{"EarlyEndLeavesEntryZero", {2, 3, 0, 1}, {{0, 0, 0, 0}, {0, 0, 0, 0}, {3, 3, 0, 0}}},
        RleCase{"RunsPastTheRowEndAreCut", {9, 6, 0, 0, 1, 2, 0, 0, 0, 0}, {{0, 0, 0, 0}, {2, 0, 0, 0}, {6, 6, 6, 6}}},
        RleCase{"DataEndingAfterTheLastRowIsComplete",
                {4, 1, 0, 0, 4, 2, 0, 0, 4, 3, 0, 0},
                {{3, 3, 3, 3}, {2, 2, 2, 2}, {1, 1, 1, 1}}}),
    [](const ::testing::TestParamInfo<RleCase>& tp) { return tp.param.name; });

TEST(Rle, Rle4RunsAlternateTheirTwoNibbles) {
  // The run 5, 0x12 gives 1 2 1 2 1, high nibble first. The literal of three takes two bytes, 0x34
  // and 0x50, whose last nibble is filler; two bytes are already a whole word, so no padding
  // follows. Together they fill the row of eight.
  std::vector<uint8_t> f = rle8_file({5, 0x12, 0, 3, 0x34, 0x50, 0, 1}, 8, 1);
  // Turns the RLE8 file into an RLE4 one by its two header fields alone: compression 2 here, and
  // four bits per pixel at offset 28. Both must change, since a compression that does not match
  // the bit count is refused.
  put32(f, 30, 2);
  f[28] = 4;
  // A 4-bit file of 16 entries: the offset stays right, 4-byte entries.
  Result<RgbImage> read = read_bmp(f);
  ASSERT_TRUE(read.ok()) << read.message();
  const int expected[] = {1, 2, 1, 2, 1, 3, 4, 5};
  for (int32_t x = 0; x < 8; ++x) EXPECT_EQ(test::pixel(read.value(), x, 0).r, 10 * expected[x]) << x;
}

struct BmpRefusal {
  std::string name;
  // A function rather than the bytes, so that each damaged file is built when its own test runs
  // and not while the cases are being listed.
  std::function<std::vector<uint8_t>()> file;
  std::string message;
};

class BmpRefusalTest : public ::testing::TestWithParam<BmpRefusal> {};

// The whole message is compared, so a change of wording in the reader has to be made in the cases
// below too.
TEST_P(BmpRefusalTest, IsRefusedWithAClearMessage) {
  Result<RgbImage> read = read_bmp(GetParam().file());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.message(), GetParam().message);
}

// Like put32, but on a copy that it returns, so that a case can build and damage a file in one
// expression. The bytes at the offset are replaced, not inserted.
std::vector<uint8_t> with(std::vector<uint8_t> f, size_t at, uint32_t v, int bytes = 4) {
  for (int i = 0; i < bytes; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
  return f;
}

// The patched offsets are 30, the compression, and 14, the size of the info header. These cases
// change that one field of a well-formed file, so the message expected can only come from it. The
// bit-field case starts from a 108-byte header because that one has room for masks, which keeps a
// file too short for them from being refused for another reason.
INSTANTIATE_TEST_SUITE_P(
    BadFiles, BmpRefusalTest,
    ::testing::Values(
        BmpRefusal{"EmbeddedJpeg", [] { return with(test::build_bmp(picture(8, 4), {.bits = 24}), 30, 4); },
                   "unsupported BMP compression 4 (embedded JPEG): the BMP files read are uncompressed, "
                   "run-length coded or with bit fields"},
        BmpRefusal{"EmbeddedPng", [] { return with(test::build_bmp(picture(8, 4), {.bits = 24}), 30, 5); },
                   "unsupported BMP compression 5 (embedded PNG): the BMP files read are uncompressed, "
                   "run-length coded or with bit fields"},
        BmpRefusal{"Rle8At24Bits", [] { return with(test::build_bmp(picture(8, 4), {.bits = 24}), 30, 1); },
                   "invalid BMP file: run-length compression 1 with 24 bits per pixel"},
        BmpRefusal{"Rle4At8Bits", [] { return with(test::build_bmp(picture(8, 4, 3), {.bits = 8}), 30, 2); },
                   "invalid BMP file: run-length compression 2 with 8 bits per pixel"},
        BmpRefusal{"BitfieldsAt24Bits",
                   [] { return with(test::build_bmp(picture(8, 4), {.bits = 24, .header_size = 108}), 30, 3); },
                   "invalid BMP file: bit-field masks with 24 bits per pixel"},
        BmpRefusal{
            "MaskWithAGap",
            [] {
              // The red mask 0xF0F has bits 0 to 3 and 8 to 11 set with a gap between them, while
              // a field has to be one unbroken run of bits. Green fills the gap, so the masks do
              // not overlap and the gap is what is refused.
              return test::build_bmp(picture(8, 4), {.bits = 32, .compression = 3, .masks = {0xF0F, 0xF0, 0, 0}});
            },
            "invalid BMP bit-field mask 0x00000F0F for 32-bit pixels"},
        BmpRefusal{"MaskBeyondSixteenBits",
                   [] {
                     // 0x1F0000 is an unbroken run, but of bits 16 to 20, which a 16-bit pixel
                     // does not have.
                     return test::build_bmp(picture(8, 4),
                                            {.bits = 16, .compression = 3, .masks = {0x1F0000, 0x7E0, 0x1F, 0}});
                   },
                   "invalid BMP bit-field mask 0x001F0000 for 16-bit pixels"},
        BmpRefusal{"MasksCutOff",
                   [] {
                     auto f = test::build_bmp(picture(8, 4), {.bits = 16, .compression = 3, .masks = test::masks_565});
                     // The headers end at 54 and three masks of four bytes follow, up to 66. A cut
                     // at 60 falls inside the second mask.
                     f.resize(60);
                     return f;
                   },
                   "truncated BMP file: it ends inside its header"},
        BmpRefusal{"Header124CutOff",
                   [] {
                     auto f = test::build_bmp(picture(8, 4), {.bits = 24, .header_size = 124});
                     // The file says its header runs to 14 + 124 = 138. At 100 bytes it still
                     // holds everything a 40-byte header would need, so the check must use the
                     // size the file declares.
                     f.resize(100);
                     return f;
                   },
                   "truncated BMP file: it ends inside its header"},
        BmpRefusal{"Header64", [] { return with(test::build_bmp(picture(8, 4), {.bits = 24}), 14, 64); },
                   "unsupported BMP header size 64: the header sizes read are 12, 40, 52, 56, 108 and 124 bytes"},
        BmpRefusal{"RleEndsEarly",
                   [] {
                     // The bottom row is whole and ended; the last 4 is a run count whose palette
                     // index is missing.
                     return rle8_file({4, 1, 0, 0, 4}, 4, 3);
                   },
                   "truncated BMP file: its run-length data ends before the end of the image"},
        BmpRefusal{"RleLiteralCutOff",
                   [] {
                     // A literal of nine indices with two of them present. The count is longer
                     // than the row as well, but the missing data decides the message.
                     return rle8_file({0, 9, 1, 2}, 4, 3);
                   },
                   "truncated BMP file: its run-length data ends before the end of the image"},
        BmpRefusal{"RleWithoutData", [] { return rle8_file({}, 4, 3); },
                   "truncated BMP file: it ends before its pixel data does"}),
    [](const ::testing::TestParamInfo<BmpRefusal>& tp) { return tp.param.name; });

TEST(Bmp, AMemoryLimitRefusesARunLengthImageBeforeAllocatingIt) {
  // An end of bitmap right away is a valid image of entry 0: nothing in the
  // file bounds its size, the memory limit does.
  std::vector<uint8_t> f = rle8_file({0, 1}, 4, 3);
  // Offsets 18 and 22 are width and height. At three bytes a pixel the image would take 1.2 GB
  // against a limit of 64 MB, and the run-length data is still valid.
  put32(f, 18, 20000);
  put32(f, 22, 20000);
  Result<RgbImage> read = read_bmp(f, test::read_limits(64u << 20, 0));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.message(), "not enough memory");
  // The same codes at the size they were built for: 4 x 3 pixels take 36 bytes, well inside a
  // limit of 1024, so the refusal above comes from the size and not from the early end.
  f = rle8_file({0, 1}, 4, 3);
  expect_same_image(read_bmp(f, test::read_limits(1024, default_max_pixels)),
                    test::make_image(4, 3, [](int32_t, int32_t) {
                      return Rgb{0, 0, 0};
                    }));
}

// ---------------------------------------------------------------- PNG

#ifdef TOLM_TEST_HAVE_PNG
struct PngCase {
  test::PngSpec spec;
  // For palette files, no more than the bit depth can index; 0 leaves the picture as it is.
  int colours = 0;
};

class PngKindTest : public ::testing::TestWithParam<PngCase> {};

TEST_P(PngKindTest, ReadsAsEightBitRgb) {
  const PngCase& c = GetParam();
  // Neither width is a multiple of eight, so rows of one, two or four bits per sample end inside a
  // byte: 37 one-bit pixels fill four bytes and five bits of a fifth.
  for (auto [w, h] : {std::pair{37, 13}, std::pair{9, 17}}) {
    const test::ImageFile file = test::build_png(picture(w, h, c.colours), c.spec);
    // The expected pixels come from the builder along with the file, as a low depth or a palette
    // does not keep those of picture().
    expect_same_image(read_png(file.bytes), file.pixels);
    expect_same_image(read_image(file.bytes), file.pixels);
  }
}

// Lists every pair of colour type and depth that PNG allows, 15 in all, plain and interlaced,
// which makes 30 cases. The 11 pairs without an alpha channel come again with a tRNS chunk, 22
// more, for 52 in total.
std::vector<PngCase> png_cases() {
  std::vector<PngCase> cases;
  const std::pair<int, std::vector<int>> kinds[] = {
      {0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
  for (const auto& [type, depths] : kinds) {
    for (int depth : depths) {
      for (bool interlaced : {false, true}) {
        // Depths 1, 2, 4 and 8 give 2, 4, 16 and 60 colours, so the palette never needs more
        // entries than the depth can index.
        const int colours = type == 3 ? std::min(1 << depth, 60) : 0;
        const test::PngSpec spec{.colour_type = type, .depth = depth, .interlaced = interlaced};
        cases.push_back({spec, colours});
        // PNG forbids a tRNS chunk in types 4 and 6, which carry a full alpha channel.
        if (type != 4 && type != 6) {
          test::PngSpec with_trns = spec;
          with_trns.transparency = true;
          cases.push_back({with_trns, colours});
        }
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryColourTypeAndDepth, PngKindTest, ::testing::ValuesIn(png_cases()),
                         [](const ::testing::TestParamInfo<PngCase>& tp) {
                           // Built from the same fields the loops vary, so no two cases get one
                           // name.
                           const test::PngSpec& s = tp.param.spec;
                           return "type" + std::to_string(s.colour_type) + "_depth" + std::to_string(s.depth) +
                                  (s.interlaced ? "_interlaced" : "") + (s.transparency ? "_trns" : "");
                         });

std::vector<uint8_t> small_png() { return test::build_png(picture(20, 10), {}).bytes; }

// The offset of a chunk's type in a PNG file.
size_t chunk_at(const std::vector<uint8_t>& f, const char* type) {
  // Starts after the 8-byte signature and steps from chunk to chunk: 4 bytes of length, 4 of type,
  // the data, then 4 of CRC, hence 12 + length. The offset returned is the type's, so the length
  // sits 4 bytes before it and the data 4 bytes after.
  for (size_t at = 8; at + 8 <= f.size();) {
    const uint32_t length = static_cast<uint32_t>(f[at]) << 24 | f[at + 1] << 16 | f[at + 2] << 8 | f[at + 3];
    if (std::equal(type, type + 4, f.begin() + static_cast<std::ptrdiff_t>(at) + 4)) return at + 4;
    at += 12 + length;
  }
  // Not found. Zero cannot be the offset of a type, since the signature lies there.
  return 0;
}

TEST(Png, DamagedFilesAreRefused) {
  const std::vector<uint8_t> good = small_png();
  std::vector<uint8_t> cut = good;
  // Keeps the chunk's type and the first 16 bytes of its data, while its length field still gives
  // the full count.
  cut.resize(chunk_at(good, "IDAT") + 20);
  Result<RgbImage> read = read_png(cut);
  ASSERT_FALSE(read.ok());
  const size_t idat = chunk_at(good, "IDAT");
  const uint32_t idat_length =
      static_cast<uint32_t>(good[idat - 4]) << 24 | good[idat - 3] << 16 | good[idat - 2] << 8 | good[idat - 1];
  EXPECT_EQ(read.message(), "truncated PNG file: its chunk IDAT of " + std::to_string(idat_length) +
                                " bytes ends past the end of the file");
  // A chunk's length is believed only as far as the file goes: this one
  // would have libpng allocate 2 GB for a file of some hundred bytes.
  std::vector<uint8_t> claim = good;
  // The highest byte of the big-endian length: the claim becomes 0x78000000 = 2013265920 plus the
  // real length. That is below the 2^31 - 1 PNG allows, so it is a legal length that the file does
  // not have.
  claim[idat - 4] = 0x78;
  read = read_png(claim);
  ASSERT_FALSE(read.ok());
  // The remaining digits depend on how well the fixture compressed, so just the first two are
  // compared.
  EXPECT_EQ(read.message().rfind("truncated PNG file: its chunk IDAT of 20", 0), 0u) << read.message();
  cut = good;
  // IEND is 12 bytes long: 4 of length, 4 of type and 4 of CRC. Losing 6 takes the CRC and the
  // last two letters of the type.
  cut.resize(cut.size() - 6);  // inside the CRC of IEND
  read = read_png(cut);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.message(), "truncated PNG file: it ends before its IEND chunk");

  std::vector<uint8_t> crc = good;
  // The data starts 4 bytes after the type, with the width first and its highest byte first. This
  // is the width's third byte, so 20 becomes 276, a plausible size that the CRC alone shows to be
  // damaged.
  crc[chunk_at(good, "IHDR") + 6] ^= 1;  // the width, without a matching CRC
  read = read_png(crc);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.message(), "corrupt PNG file: IHDR: CRC error");

  std::vector<uint8_t> data = good;
  data[chunk_at(good, "IDAT") + 10] ^= 0x55;
  read = read_png(data);
  ASSERT_FALSE(read.ok());
  // The rest of the message is left open, as it depends on what the decoding library notices
  // first.
  EXPECT_EQ(read.message().rfind("corrupt PNG file: ", 0), 0u) << read.message();

  EXPECT_EQ(read_png(std::vector<uint8_t>{0x89, 'P', 'N'}).message(), "not a PNG file");
}

TEST(Png, SizesAreCheckedBeforeThePixelsAreAllocated) {
  // IHDR claims 60000 x 60000 RGB pixels: 10.8 GB from a file of some
  // hundred bytes, which no deflate stream can hold.
  std::vector<uint8_t> f = test::build_png(picture(8, 8), {}).bytes;
  const size_t ihdr = chunk_at(f, "IHDR");
  // PNG numbers are stored highest byte first, the reverse of what put32 writes.
  auto set32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  // Recomputes a chunk's CRC-32 over its type and data, leaving out the length field, and stores
  // it right after the data. Without it the altered header would be refused for its CRC, as in the
  // test above, and the size check would never be reached.
  auto fix_crc = [&](size_t type_at, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = type_at; i < type_at + 4 + length; ++i) {
      crc ^= f[i];
      // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
      // is applied without a branch.
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    set32(type_at + 4 + length, ~crc);
  };
  set32(ihdr + 4, 60000);
  set32(ihdr + 8, 60000);
  // IHDR always holds 13 bytes of data, and both sizes must be in place before its CRC is taken.
  fix_crc(ihdr, 13);
  Result<RgbImage> read = read_png(f, test::read_limits(0, 0));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.message(), "truncated PNG file: it is too short to hold 60000 x 60000 pixels");

  // Just the width changes, the height staying at 60000, so the message names both. The limit on a
  // side has to be checked ahead of the other limits for this message to appear.
  set32(ihdr + 4, 70000);
  fix_crc(ihdr, 13);
  read = read_png(f);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.message(), "PNG image of 70000 x 60000 pixels is too large: width and height must be at most 65535");

  // A limit below what the image needs refuses it.
  read = read_png(test::build_png(picture(300, 200), {}).bytes, test::read_limits(100000, default_max_pixels));
  // 300 x 200 pixels at three bytes each need 180000 bytes, more than the 100000 allowed.
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.message(), "not enough memory");
}

TEST(Png, AFileFarSmallerThanItsPixelsIsReadWhenItsDataHoldsThem) {
  // A flat image deflates some hundreds of times smaller than its rows: the
  // guard against files too short for their pixels must let it through.
  const RgbImage flat = test::make_image(2048, 1024, [](int32_t, int32_t) { return test::Rgb{40, 90, 200}; });
  const test::ImageFile file = test::build_png(flat, {});
  // The image takes 2048 * 1024 * 3 = 6291456 bytes, so the file may have at most 31457. A fixture
  // that compressed less would pass without ever coming near the guard.
  ASSERT_GT(flat.pixels.size(), 200 * file.bytes.size()) << "the fixture is not compressed as far as it should be";
  expect_same_image(read_png(file.bytes), flat);
}

TEST(Png, WhatTheWriterWritesIsAnEightBitRgbPngOfTheSamePixels) {
  const RgbImage image = picture(45, 31);
  Result<std::vector<uint8_t>> file = write_png(image);
  ASSERT_TRUE(file.ok()) << file.message();
  // A decoder apart from the library's own looks at the file first: a mistake that writer and
  // reader shared would cancel out in the round trip at the end.
  const RgbImage back = test::decode_png_reference(file.value());
  EXPECT_EQ(back.width, 45);
  EXPECT_EQ(back.height, 31);
  EXPECT_TRUE(back.pixels == image.pixels);
  expect_same_image(read_png(file.value()), image);
}
#endif

// ---------------------------------------------------------------- JPEG

#ifdef TOLM_TEST_HAVE_JPEG
struct JpegCase {
  std::string name;
  test::JpegSpec spec;
};

class JpegKindTest : public ::testing::TestWithParam<JpegCase> {};

TEST_P(JpegKindTest, ReadsThePixelsLibjpegDecodes) {
  // With colour sub-sampled both ways JPEG codes units of 16 x 16 pixels. 61 x 35 ends inside a
  // unit on both sides, 16 x 16 is exactly one, and 7 x 23 is narrower than a single 8 x 8 block.
  for (auto [w, h] : {std::pair{61, 35}, std::pair{16, 16}, std::pair{7, 23}}) {
    const test::ImageFile file = test::build_jpeg(picture(w, h), GetParam().spec);
    ASSERT_FALSE(file.bytes.empty());
    // JPEG loses detail, so the reader is held to the decoded pixels that come with the fixture
    // and not to the picture that was encoded.
    expect_same_image(read_jpeg(file.bytes), file.pixels);
    expect_same_image(read_image(file.bytes), file.pixels);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, JpegKindTest,
                         ::testing::Values(JpegCase{"Baseline420", {}},
                                           JpegCase{"Baseline444", {.subsample = false, .quality = 97}},
                                           JpegCase{"Grey", {.grey = true}},
                                           JpegCase{"Progressive", {.progressive = true}},
                                           JpegCase{"ProgressiveGrey", {.grey = true, .progressive = true}},
                                           JpegCase{"RestartMarkers", {.restart_rows = 1}},
                                           JpegCase{"OptimisedTables", {.quality = 50, .optimise = true}},
                                           JpegCase{"LowQuality", {.quality = 5}}),
                         [](const ::testing::TestParamInfo<JpegCase>& tp) { return tp.param.name; });

// Both files are well-formed JPEGs of kinds that are not read, so the message has to say what to
// save instead and not call them corrupt.
TEST(Jpeg, UnsupportedKindsAreRefusedWithAMessage) {
  Result<RgbImage> cmyk = read_jpeg(test::build_jpeg(picture(24, 16), {.cmyk = true}).bytes);
  ASSERT_FALSE(cmyk.ok());
  EXPECT_EQ(cmyk.message(), "unsupported JPEG file: CMYK images are not read; save it with RGB colours");
  Result<RgbImage> arithmetic = read_jpeg(test::build_jpeg(picture(24, 16), {.arithmetic = true}).bytes);
  ASSERT_FALSE(arithmetic.ok());
  EXPECT_EQ(arithmetic.message(), "unsupported JPEG file: arithmetic coding; save it as baseline or progressive");
}

TEST(Jpeg, DamagedFilesAreRefusedNotPatched) {
  for (bool progressive : {false, true}) {
    const std::vector<uint8_t> good = test::build_jpeg(picture(64, 48), {.progressive = progressive}).bytes;
    // Cut inside the entropy-coded data: the library would fill the rest
    // with grey and only warn.
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() * 3 / 4));
    Result<RgbImage> read = read_jpeg(cut);
    ASSERT_FALSE(read.ok()) << progressive;
    EXPECT_EQ(read.message(), "corrupt JPEG file: premature end of data segment") << progressive;
    // Without its end marker only, a baseline file is whole.
    if (!progressive) {
      // The last two bytes are the end-of-image marker FF D9. All the coded data is still there,
      // so the pixels must equal those of the uncut file.
      expect_same_image(read_jpeg(std::vector<uint8_t>(good.begin(), good.end() - 2)),
                        test::decode_jpeg_reference(good));
    }
  }
  // A start marker directly followed by an end marker: valid markers, but no image between them.
  Result<RgbImage> header_only = read_jpeg(std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9});
  ASSERT_FALSE(header_only.ok());
  EXPECT_EQ(header_only.message().rfind("corrupt JPEG file: ", 0), 0u) << header_only.message();
}

TEST(Jpeg, ATinyFileClaimingAHugeImageIsRefusedBeforeAllocation) {
  std::vector<uint8_t> f = test::build_jpeg(picture(16, 16), {}).bytes;
  // The frame header (SOF0): FF C0, length, precision, height, width.
  for (size_t i = 2; i + 9 < f.size(); ++i) {
    // Counted from the FF, the length is at 2 and 3, the precision at 4, the height at 5 and 6 and
    // the width at 7 and 8, highest byte first; 0xEA60 is 60000. The loop's bound keeps these
    // writes inside the file, and the search starts after the two bytes of the start marker.
    if (f[i] == 0xFF && f[i + 1] == 0xC0) {
      f[i + 5] = 0xEA, f[i + 6] = 0x60;  // 60000 rows
      f[i + 7] = 0xEA, f[i + 8] = 0x60;  // of 60000
      break;
    }
  }
  // Both limits are given as 0, and the refusal expected is the one that weighs the file's length
  // against the pixels it claims.
  Result<RgbImage> read = read_jpeg(f, test::read_limits(0, 0));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.message(), "truncated JPEG file: it is too short to hold 60000 x 60000 pixels");
}
#endif

// ---------------------------------------------------------------- PNM

struct PnmCase {
  std::string name;
  test::PnmSpec spec;
};

class PnmKindTest : public ::testing::TestWithParam<PnmCase> {};

TEST_P(PnmKindTest, ReadsScaledToEightBits) {
  // The builder returns the samples already scaled to eight bits: with a maxval of 1, a sample is
  // 0 or 1 and reads as 0 or 255.
  const test::ImageFile file = test::build_pnm(picture(29, 11), GetParam().spec);
  expect_same_image(read_ppm(file.bytes), file.pixels);
  expect_same_image(read_image(file.bytes), file.pixels);
}

// Up to a maxval of 255 a sample takes one byte and from 256 on two, highest first, so Ppm255 and
// Ppm256 stand on either side of that change.
INSTANTIATE_TEST_SUITE_P(Kinds, PnmKindTest,
                         ::testing::Values(PnmCase{"Ppm255", {}}, PnmCase{"Ppm65535", {.maxval = 65535}},
                                           PnmCase{"Ppm1000WithComment", {.maxval = 1000, .comment = "GIMP"}},
                                           PnmCase{"Ppm1", {.maxval = 1}}, PnmCase{"Ppm256", {.maxval = 256}},
                                           PnmCase{"Pgm255", {.grey = true}},
                                           PnmCase{"Pgm4095", {.grey = true, .maxval = 4095}},
                                           PnmCase{"Pgm100", {.grey = true, .maxval = 100}}),
                         [](const ::testing::TestParamInfo<PnmCase>& tp) { return tp.param.name; });

// Every character of the string becomes one byte. A literal passed here is first made a
// std::string, which ends at its first zero byte.
std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(Pnm, HeadersMayCarryCommentsAndAnyBlanks) {
  // A comment may follow the magic number directly and runs to the end of its line, and tabs and
  // carriage returns count as blanks. The header reads 2 x 1 with maxval 255. Exactly one blank,
  // here the \r, ends it; the six bytes after that are samples, whatever their values.
  const std::vector<uint8_t> f = bytes_of("P6#c\n 2\t# w\r\n1\n#x\n255\r\x01\x02\x03\x04\x05\x06");
  Result<RgbImage> read = read_ppm(f);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read.value().pixels, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

struct PnmRefusal {
  std::string name, file, message;
};

class PnmRefusalTest : public ::testing::TestWithParam<PnmRefusal> {};

TEST_P(PnmRefusalTest, IsRefusedWithAClearMessage) {
  Result<RgbImage> read = read_ppm(bytes_of(GetParam().file));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.message(), GetParam().message);
}

// The short files are one step from valid or plainly cut: 2 x 1 pixels of four samples need 8
// bytes and get 7, and two samples at maxval 1000 need 4 and get 3. The width of twenty nines is
// reported as 9999999999, so an overlong number is held at a bound and does not wrap round to a
// small size that would be accepted. In the last case 0x10 is 16 and allowed, while 0x65 is 101
// and one above the maxval.
INSTANTIATE_TEST_SUITE_P(
    BadFiles, PnmRefusalTest,
    ::testing::Values(
        PnmRefusal{"Ascii", "P3\n1 1\n255\n0 0 0\n",
                   "unsupported netpbm file P3: only binary PGM (P5), PPM (P6) and PAM (P7) files are read"},
        PnmRefusal{"Bitmap", "P4\n8 1\n\x0f",
                   "unsupported netpbm file P4: only binary PGM (P5), PPM (P6) and PAM (P7) files are read"},
        PnmRefusal{"PamCutInItsHeader", "P7\nWIDTH 1\n", "corrupt PAM file: its header does not end with ENDHDR"},
        PnmRefusal{"PamOfAnUnknownLine", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nCOLOUR\nENDHDR\n",
                   "corrupt PAM file: its header holds an unknown line"},
        PnmRefusal{"PamOfAnUnreadTuple",
                   "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nTUPLTYPE CMYK_ALPHA\nENDHDR\n12345",
                   "unsupported PAM file of depth 5 and tuple type CMYK_ALPHA: GRAYSCALE, RGB and their _ALPHA forms "
                   "are read"},
        PnmRefusal{"PamShort", "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n1234567",
                   "truncated PAM file: it ends before its samples do"},
        PnmRefusal{"NoMaxval", "P6\n1 1\n", "corrupt PPM file: its header is not width, height and maxval"},
        PnmRefusal{"NoBlankAfterMaxval", "P6 1 1 255", "corrupt PPM file: its header is not width, height and maxval"},
        PnmRefusal{"Letters", "P5 a 1 255\n", "corrupt PGM file: its header is not width, height and maxval"},
        PnmRefusal{"ZeroWidth", "P6 0 1 255\n", "invalid PPM image size 0 x 1"},
        PnmRefusal{"MaxvalZero", "P5 1 1 0\n\x00", "invalid PGM maxval 0: it must be 1 to 65535"},
        PnmRefusal{"MaxvalTooLarge", "P5 1 1 65536\n\x00\x00", "invalid PGM maxval 65536: it must be 1 to 65535"},
        PnmRefusal{"HugeNumber", "P6 99999999999999999999 1 255\n",
                   "PPM image of 9999999999 x 1 pixels is too large: width and height must be at most 65535"},
        PnmRefusal{"Truncated", "P6 2 2 255\n\x01\x02\x03", "truncated PPM file: it ends before its samples do"},
        PnmRefusal{"Truncated16", "P5 2 1 1000\n\x01\x02\x03", "truncated PGM file: it ends before its samples do"},
        PnmRefusal{"SampleAboveMaxval", "P5 2 1 100\n\x10\x65",
                   "corrupt PGM file: a sample of 101 is above its maxval 100"}),
    [](const ::testing::TestParamInfo<PnmRefusal>& tp) { return tp.param.name; });

TEST(Pnm, TheWriterWritesABinaryPpmOfTheImage) {
  const RgbImage image = picture(13, 5);
  const std::vector<uint8_t> file = test::ppm_bytes(image);
  // The header is exactly 12 bytes: 3 for the magic number's line, 5 for "13 5" and its newline, 4
  // for the maxval's line. The samples start right after it.
  EXPECT_EQ(std::string(file.begin(), file.begin() + 12), "P6\n13 5\n255\n");
  const RgbImage back = test::parse_ppm_reference(file);
  EXPECT_TRUE(back.pixels == image.pixels);
  expect_same_image(read_ppm(file), image);
}

// ---------------------------------------------------------------- fuzz findings

// Inputs the fuzzers found, kept with the message each must give.
TEST(FuzzFindings, AreRefusedAsTheyShouldBe) {
  // TOLM_SOURCE_DIR has to be defined by the build as a string literal, the root of the source
  // tree, so that the test finds its files from any working directory.
  const std::string dir = std::string(TOLM_SOURCE_DIR) + "/fuzz/regressions/png/";
  const std::pair<std::string, std::string> cases[] = {
      // libpng allocated a chunk's declared 2 GB before finding the file short.
      {"png_zTXt_length_beyond_the_file.png",
       "truncated PNG file: its chunk zTXt of 2023489595 bytes ends past the end of the file"},
  };
  for (const auto& [name, message] : cases) {
    const std::vector<uint8_t> file = test::read_bytes(dir + name);
    // Stops here if the regression file gave no bytes, since an empty input has a message of its
    // own that would hide the real cause.
    ASSERT_FALSE(file.empty()) << name;
    EXPECT_EQ(read_image(file).message(), message) << name;
  }
}

// ---------------------------------------------------------------- by content

TEST(ReadImage, TellsTheKindByContentAndNamesWhatItReads) {
  EXPECT_EQ(read_image(std::vector<uint8_t>{}).message(), "not an image file: it is empty");
  EXPECT_EQ(read_image(bytes_of("GIF89a....")).message(),
            "not an image file of a kind that is read: BMP, PNG, JPEG, PPM or PGM");
  EXPECT_EQ(read_image(bytes_of("TLM\0\0\0\0")).message(), "not an image file but a TLM file: decode it with d");
  // Two letters are enough to settle the kind, so the refusal comes from the BMP reader and not
  // from the general list of kinds.
  EXPECT_EQ(read_image(bytes_of("BM")).message(), "not a BMP file: it ends inside its header");
}

TEST(ReadImage, FilesAreReadByContentWhateverTheirName) {
  const test::TempDir temp;
  const RgbImage image = picture(20, 18);
  // The names mislead on purpose: a BMP called .png, a PPM called .bmp and a BMP with no extension
  // at all. A reader that went by the name would refuse them.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
      {"a.png", test::bmp_bytes(image)}, {"b.bmp", test::ppm_bytes(image)}, {"c", test::bmp_bytes(image)}};
  if (format_built_in(ImageFormat::png)) files.push_back({"d.jpg", write_png(image).value()});
  for (const auto& [name, bytes] : files) {
    test::write_bytes(temp.path() + "/" + name, bytes);
    expect_same_image(read_image_file(temp.path() + "/" + name), image);
  }
}

TEST(OutputFormat, FollowsTheExtensionInEitherCase) {
  // Just the last extension of the last path component counts: "x.png.bmp" is a BMP, the dot in
  // "dir.png/x" belongs to the folder, and "png" has no dot and so no extension. Names with an
  // extension that is not an output format, such as x.jpg or x.tlm, fall back to BMP.
  const std::pair<std::string, ImageFormat> cases[] = {
      {"x.png", ImageFormat::png},     {"X.PNG", ImageFormat::png},     {"a.b.Png", ImageFormat::png},
      {"x.ppm", ImageFormat::ppm},     {"x.pnm", ImageFormat::ppm},     {"x.PNM", ImageFormat::ppm},
      {"x.bmp", ImageFormat::bmp},     {"x.tlm", ImageFormat::bmp},     {"png", ImageFormat::bmp},
      {"x.png.bmp", ImageFormat::bmp}, {"dir.png/x", ImageFormat::bmp}, {"x.jpg", ImageFormat::bmp}};
  for (const auto& [name, format] : cases) EXPECT_EQ(output_format(name), format) << name;
}

}  // namespace
}  // namespace tolm
