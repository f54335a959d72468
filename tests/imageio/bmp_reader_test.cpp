// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include "imageio/bmp.h"
#include "support/image_files.h"
#include "support/test_images.h"

namespace tolm {
namespace {

using test::BmpLayoutSpec;
using test::Rgb;

// Two colours whose channels survive every depth, 16-bit included (0, 8, 132
// and 255 are the widened values of the 5-bit fields 0, 1, 16 and 31).
RgbImage two_colour_image(int32_t w, int32_t h) {
  return test::make_image(w, h, [](int32_t x, int32_t y) {
    // The pattern repeats every seven pixels, which never lines up with the eight pixels of a
    // 1-bit byte, so rows or columns that are shifted show up as differences. Pixel (0, 0) has the
    // first colour and (1, 0) the second.
    return (x * 3 + y * 5) % 7 < 3 ? Rgb{255, 132, 8} : Rgb{0, 8, 255};
  });
}

// Overwrites four bytes in place, lowest first; the file must already reach that far.
void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Only the low 16 bits of v are stored.
void put16(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  f[at] = static_cast<uint8_t>(v);
  f[at + 1] = static_cast<uint8_t>(v >> 8);
}

struct LayoutCase {
  int bits, header_size;
  bool top_down;
  int32_t width;
};

class ReaderLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ReaderLayoutTest, YieldsTheSameImageAsTheTwentyFourBitFile) {
  const LayoutCase& c = GetParam();
  const RgbImage image = two_colour_image(c.width, 7);
  BmpLayoutSpec layout;
  layout.bits = c.bits;
  layout.header_size = c.header_size;
  layout.top_down = c.top_down;
  // The built file is compared with the source image itself, so each depth has to give exactly the
  // same pixels.
  Result<RgbImage> read = read_bmp(test::build_bmp(image, layout));
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read.value().width, image.width);
  EXPECT_EQ(read.value().height, image.height);
  EXPECT_EQ(read.value().pixels, image.pixels);
}

std::vector<LayoutCase> layout_cases() {
  std::vector<LayoutCase> cases;
  for (int bits : {1, 4, 8, 16, 24, 32}) {
    // The widths vary the row ends. At 24 bits they need 2, 1 and 0 bytes of padding, and at 4
    // bits the width 13 leaves half a byte unused.
    for (int32_t width : {10, 13, 16}) {
      cases.push_back({bits, 40, false, width});
      cases.push_back({bits, 40, true, width});
      // The 12-byte header appears bottom-up only, because its 16-bit height has no sign to mark a
      // top-down image.
      cases.push_back({bits, 12, false, width});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryDepthOrientationAndHeader, ReaderLayoutTest, ::testing::ValuesIn(layout_cases()),
                         [](const ::testing::TestParamInfo<LayoutCase>& tp) {
                           const LayoutCase& c = tp.param;
                           // Depth, header size, direction and width together keep the test names
                           // unique, which the framework requires.
                           return std::to_string(c.bits) + "bit_header" + std::to_string(c.header_size) +
                                  (c.top_down ? "_topdown" : "_bottomup") + "_width" + std::to_string(c.width);
                         });

TEST(Reader, OneBitRowsStartAtTheMostSignificantBitOfEachRow) {
  // Width 10: two bytes of bits plus two padding bytes per row.
  const RgbImage image = two_colour_image(10, 3);
  std::vector<uint8_t> file = test::build_bmp(image, {.bits = 1});
  // The pixel data offset is a four-byte field at 10; its two low bytes are enough for the small
  // headers and palettes used here.
  const size_t offset = file[10] | file[11] << 8;
  EXPECT_EQ(file.size(), offset + 3 * 4);
  Result<RgbImage> read = read_bmp(file);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read.value().pixels, image.pixels);
}

TEST(Reader, SixteenBitFieldsWidenToTheFullRange) {
  RgbImage image = test::make_image(2, 1, [](int32_t x, int32_t) { return x ? Rgb{255, 255, 255} : Rgb{0, 0, 0}; });
  std::vector<uint8_t> file = test::build_bmp(image, {.bits = 16});
  // Replace the white pixel by red 31, green 16, blue 1.
  const size_t offset = file[10] | file[11] << 8;
  // The second pixel starts two bytes into the row. Its fields widen to the nearest value of v *
  // 255 / 31: 31 gives 255, 16 gives 132 and 1 gives 8.
  put16(file, offset + 2, 31u << 10 | 16u << 5 | 1u);
  Result<RgbImage> read = read_bmp(file);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(test::pixel(read.value(), 0, 0), (Rgb{0, 0, 0}));
  EXPECT_EQ(test::pixel(read.value(), 1, 0), (Rgb{255, 132, 8}));
}

// The non-zero fourth bytes would show up at once if they were blended in or taken for a colour
// channel.
TEST(Reader, ThirtyTwoBitPixelsIgnoreTheFourthByte) {
  RgbImage image = test::make_image(3, 2, [](int32_t x, int32_t y) {
    return Rgb{static_cast<uint8_t>(10 * x), static_cast<uint8_t>(20 + y), static_cast<uint8_t>(200 - x)};
  });
  std::vector<uint8_t> file = test::build_bmp(image, {.bits = 32});  // fourth bytes hold 0x77
  Result<RgbImage> read = read_bmp(file);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read.value().pixels, image.pixels);
}

TEST(Reader, ColoursUsedSetsThePaletteSizeAndTheGap) {
  const RgbImage image = two_colour_image(9, 4);
  for (uint32_t used : {0u, 2u, 16u, 300u}) {
    std::vector<uint8_t> file = test::build_bmp(image, {.bits = 8, .colours_used = used});
    const size_t offset = file[10] | file[11] << 8;
    // A count of 0 stands for the full 256 entries, so the pixels start at 54 + 1024 = 1078. With
    // 300 entries they start at 1254: an 8-bit index cannot reach the last 44, but the reader
    // still has to step over them.
    EXPECT_EQ(offset, 54 + 4 * (used ? used : 256));
    Result<RgbImage> read = read_bmp(file);
    ASSERT_TRUE(read.ok()) << used << ": " << read.message();
    EXPECT_EQ(read.value().pixels, image.pixels) << used;
  }
}

TEST(Reader, SkipsBytesBetweenPaletteAndPixels) {
  const RgbImage image = two_colour_image(5, 5);
  // One depth with a palette and one without. The gap of 37 bytes also puts the pixels at an odd
  // offset, so the reader must follow the offset field and not the end of the headers.
  for (int bits : {4, 24}) {
    Result<RgbImage> read = read_bmp(test::build_bmp(image, {.bits = bits, .gap = 37}));
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(read.value().pixels, image.pixels) << bits;
  }
}

TEST(Reader, PaletteIndexBeyondTheEntriesReadsAsBlack) {
  const RgbImage image = two_colour_image(4, 1);
  std::vector<uint8_t> file = test::build_bmp(image, {.bits = 8, .colours_used = 2});
  const size_t offset = file[10] | file[11] << 8;
  // With entries 0 and 1 only, index 2 is the first invalid one. Such pixels become black and the
  // file is still accepted.
  file[offset + 1] = 2;    // one past the two entries
  file[offset + 2] = 255;  // far past them
  Result<RgbImage> read = read_bmp(file);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(test::pixel(read.value(), 0, 0), test::pixel(image, 0, 0));
  EXPECT_EQ(test::pixel(read.value(), 1, 0), (Rgb{0, 0, 0}));
  EXPECT_EQ(test::pixel(read.value(), 2, 0), (Rgb{0, 0, 0}));
}

TEST(Reader, AcceptsAFileWhoseLastRowLacksItsPadding) {
  const RgbImage image = two_colour_image(5, 3);  // 15 bytes of pixels and 1 of padding per row
  std::vector<uint8_t> file = test::build_bmp(image, {.bits = 24});
  // The byte removed is padding of the last row in the file: 47 of the 48 bytes remain, and all 45
  // colour bytes are among them.
  file.pop_back();
  Result<RgbImage> read = read_bmp(file);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read.value().pixels, image.pixels);
}

struct RefusalCase {
  std::string name;
  // Changes one thing in an otherwise valid file, so that the refusal can be traced to it.
  std::function<void(std::vector<uint8_t>&)> damage;
  // Only a part of the full message has to match.
  std::string message;
};

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, IsRefusedWithAClearMessage) {
  // The undamaged file is 54 bytes of headers, 1024 of palette and 32 of pixels, with its pixel
  // data at 1078. Rows of eight bytes have no padding, so dropping even the last byte loses a
  // pixel, unlike in the 24-bit file above.
  std::vector<uint8_t> file = test::build_bmp(two_colour_image(8, 4), {.bits = 8});
  GetParam().damage(file);
  Result<RgbImage> read = read_bmp(file, test::read_limits(0, 0));  // the checks beyond the pixel limit
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.message().find(GetParam().message), std::string::npos) << read.message();
}

// The patched positions are pixel offset 10, header size 14, width 18, height 22, planes 26, depth
// 28, compression 30 and colours used 46. A header size of 108 moves the end of the palette to 14
// + 108 + 1024 = 1146, past the offset 1078. HugeColoursUsed needs a palette size computed in more
// than 32 bits, where four times the count would wrap to -4 and seem to fit. HeightMostNegative
// has no positive counterpart in 32 bits, so it must be caught without simply negating it.
INSTANTIATE_TEST_SUITE_P(
    BadFiles, RefusalTest,
    ::testing::Values(
        RefusalCase{"Empty", [](auto& f) { f.clear(); }, "not a BMP file"},
        RefusalCase{"StartsWithMB", [](auto& f) { std::swap(f[0], f[1]); }, "not a BMP file"},
        RefusalCase{"EndsInsideFileHeader", [](auto& f) { f.resize(9); }, "not a BMP file"},
        RefusalCase{"EndsInsideInfoHeader", [](auto& f) { f.resize(30); }, "truncated BMP file"},
        // The later headers are read: with the fields of a 40-byte one they
        // leave the palette where the pixels should be.
        RefusalCase{"Header108WithoutItsFields", [](auto& f) { put32(f, 14, 108); },
                    "invalid BMP file: its pixel data offset 1078 lies inside the headers or the palette"},
        RefusalCase{"Header64", [](auto& f) { put32(f, 14, 64); }, "unsupported BMP header size 64"},
        RefusalCase{"Rle4At8Bits", [](auto& f) { put32(f, 30, 2); },
                    "invalid BMP file: run-length compression 2 with 8 bits per pixel"},
        RefusalCase{"BitfieldsAt8Bits", [](auto& f) { put32(f, 30, 3); },
                    "invalid BMP file: bit-field masks with 8 bits per pixel"},
        RefusalCase{"Compression7", [](auto& f) { put32(f, 30, 7); }, "unsupported BMP compression 7"},
        RefusalCase{"TwoPlanes", [](auto& f) { put16(f, 26, 2); }, "unsupported BMP plane count 2"},
        RefusalCase{"Depth2", [](auto& f) { put16(f, 28, 2); }, "unsupported BMP depth of 2 bits per pixel"},
        RefusalCase{"Depth0", [](auto& f) { put16(f, 28, 0); }, "unsupported BMP depth of 0 bits per pixel"},
        RefusalCase{"WidthZero", [](auto& f) { put32(f, 18, 0); }, "invalid BMP image size 0 x 4"},
        RefusalCase{"WidthNegative", [](auto& f) { put32(f, 18, static_cast<uint32_t>(-8)); },
                    "invalid BMP image size -8 x 4"},
        RefusalCase{"HeightZero", [](auto& f) { put32(f, 22, 0); }, "invalid BMP image size 8 x 0"},
        RefusalCase{"WidthAbove65535", [](auto& f) { put32(f, 18, 65536); }, "too large"},
        RefusalCase{"HeightMostNegative", [](auto& f) { put32(f, 22, 0x80000000u); }, "too large"},
        RefusalCase{"OffsetInsideHeader", [](auto& f) { put32(f, 10, 40); }, "lies inside the headers or the palette"},
        RefusalCase{"OffsetInsidePalette", [](auto& f) { put32(f, 10, 54 + 4 * 255); },
                    "lies inside the headers or the palette"},
        RefusalCase{"HugeColoursUsed", [](auto& f) { put32(f, 46, 0xFFFFFFFFu); },
                    "lies inside the headers or the palette"},
        RefusalCase{"EndsBeforeItsPixels", [](auto& f) { f.pop_back(); }, "truncated BMP file"},
        RefusalCase{"TinyFileClaimingAHugeImage",
                    [](auto& f) {
                      // Both sides are below 65536, so the side limit lets them through. The image
                      // would need 3.6 billion bytes, more than a signed 32-bit size can hold,
                      // against a file of 1124 bytes.
                      put32(f, 18, 60000);
                      put32(f, 22, 60000);
                      f.resize(100 + 1024);
                    },
                    "truncated BMP file"}),
    [](const ::testing::TestParamInfo<RefusalCase>& tp) { return tp.param.name; });

TEST(Reader, CoreHeaderFilesAreRefusedForPlanesToo) {
  std::vector<uint8_t> file = test::build_bmp(two_colour_image(8, 4), {.bits = 24, .header_size = 12});
  // In the 12-byte header width and height take two bytes each, which puts the plane count at 22
  // instead of 26.
  put16(file, 22, 3);
  Result<RgbImage> read = read_bmp(file);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.message().find("plane count 3"), std::string::npos);
}

TEST(ReaderFile, ReadsThroughChunksLikeMemory) {
  // Rows of a 700-pixel-wide 24-bit image straddle the 64 KiB chunk borders.
  const RgbImage image = test::make_pattern_image(700, 120);
  const test::TempDir temp;
  const std::string dir = temp.path();
  const std::vector<uint8_t> file = test::build_bmp(image, {.bits = 24});
  // Rows of 2100 bytes do not divide a chunk evenly. The size check makes sure that several
  // borders are really crossed, even if the chunk size is changed later.
  ASSERT_GT(file.size(), 3 * ChunkReader::chunk_size);
  test::write_bytes(dir + "/a.bmp", file);
  Result<RgbImage> read = read_bmp_file(dir + "/a.bmp");
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read.value().pixels, image.pixels);

  Result<RgbImage> missing = read_bmp_file(dir + "/none.bmp");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "cannot open '" + dir + "/none.bmp': No such file or directory");
  // On Linux fopen can open a directory for reading and only the read fails, yet the caller must
  // get the same kind of message as for a missing file.
  Result<RgbImage> directory = read_bmp_file(dir);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.message(), "cannot open '" + dir + "': Is a directory");
}

struct ThreadsCase {
  int bits;
  bool top_down;
};

class ReaderThreadsTest : public ::testing::TestWithParam<ThreadsCase> {};

// The thread count may change only how the work is divided, never the pixels, whether the input is
// memory or a file.
TEST_P(ReaderThreadsTest, BandsOfRowsOnThreadsReadTheImageOfOneThread) {
  // Some megabytes of pixel rows of an odd width: several bands at every
  // depth (a band takes at least 512 KiB), their rows padded and read in
  // pieces whose ends fall anywhere in a band.
  const ThreadsCase& c = GetParam();
  // 216 colours: few enough for a palette.
  const RgbImage image = test::make_image(1001, 2100, [](int32_t x, int32_t y) {
    return Rgb{static_cast<uint8_t>(x % 6 * 51), static_cast<uint8_t>(y % 6 * 51),
               static_cast<uint8_t>((x + y) / 7 % 6 * 51)};
  });
  const BmpLayoutSpec layout{.bits = c.bits, .top_down = c.top_down};
  // The expected pixels are what a file of this layout can hold, which is the right measure for
  // reduced depths too.
  const RgbImage expected = test::bmp_pixels(image, layout);
  const std::vector<uint8_t> file = test::build_bmp(image, layout);
  const test::TempDir temp;
  const std::string path = temp.path() + "/a.bmp";
  test::write_bytes(path, file);
  // Sixteen threads are more than the 8-bit file can use: its 1004 * 2100 bytes make about four
  // bands of 512 KiB.
  for (int threads : {1, 3, 16}) {
    // Reading moves a ChunkReader forward through its input, so each read gets a new one.
    ChunkReader memory(file);
    Result<RgbImage> from_memory = read_bmp(memory, ReadOptions{}, threads);
    ASSERT_TRUE(from_memory.ok()) << from_memory.message();
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of pixels.
    EXPECT_TRUE(from_memory.value().pixels == expected.pixels) << "memory, threads " << threads;

    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ChunkReader in(f, file.size());
    Result<RgbImage> from_file = read_bmp(in, ReadOptions{}, threads);
    // The test opened the file and closes it itself, before the assertions, so that a failed one
    // does not leave it open.
    std::fclose(f);
    ASSERT_TRUE(from_file.ok()) << from_file.message();
    EXPECT_TRUE(from_file.value().pixels == expected.pixels) << "file, threads " << threads;
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, ReaderThreadsTest,
                         ::testing::Values(ThreadsCase{24, false}, ThreadsCase{24, true}, ThreadsCase{32, false},
                                           ThreadsCase{8, false}),
                         [](const ::testing::TestParamInfo<ThreadsCase>& tp) {
                           return std::to_string(tp.param.bits) + (tp.param.top_down ? "bit_topdown" : "bit_bottomup");
                         });

TEST(ReaderFile, AFileThatShrankAfterItsSizeWasTakenIsTruncatedNotPaddedOut) {
  // The size checks pass on the size the file had; the rows then read short.
  const RgbImage image = test::make_pattern_image(1000, 400);
  std::vector<uint8_t> file = test::build_bmp(image, {.bits = 24});
  const size_t full = file.size();
  // The 5000 missing bytes are less than two rows of 3000, so nearly all of the image is there and
  // only the end reads short.
  file.resize(full - 5000);
  const test::TempDir temp;
  const std::string path = temp.path() + "/short.bmp";
  test::write_bytes(path, file);
  for (int threads : {1, 4}) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // The reader is told the old size, as if the file had been cut after it was measured.
    ChunkReader in(f, full);
    // With several threads the short read has to reach the result as well; a band that ended early
    // must not leave its rows blank in an image reported as good.
    Result<RgbImage> read = read_bmp(in, ReadOptions{}, threads);
    std::fclose(f);
    ASSERT_FALSE(read.ok()) << threads;
    EXPECT_EQ(read.message(), "truncated BMP file: it ends before its pixel data does");
  }
}

TEST(ReaderLimits, AnImageAboveThePixelLimitIsRefusedFromItsHeader) {
  // The header of a 1-bit file of 20000 x 20000 pixels: 50 MB of file would
  // become 1.2 GB of pixels.
  RgbImage one = test::make_image(8, 1, [](int32_t x, int32_t) {
    return test::Rgb{static_cast<uint8_t>(x & 1 ? 255 : 0), 0, 0};
  });
  std::vector<uint8_t> file = test::build_bmp(one, {.bits = 1});
  // Hides the function of the same name and patches the captured file directly.
  const auto put32 = [&file](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(18, 20000);
  put32(22, 20000);
  Result<RgbImage> limited = read_bmp(file);
  // The same bytes are also far too short, so this code shows that the pixel limit is checked
  // before the file's length. The image has 400 million pixels against 2^28 allowed by default.
  EXPECT_EQ(limited.code(), StatusCode::limit_exceeded);
  EXPECT_EQ(limited.message(), "BMP image of 20000 x 20000 pixels is above the limit of 268435456 pixels");
  ReadOptions small;
  small.max_pixels = 1000;
  // A limit set by the caller must also hold through read_image, and its status code must arrive
  // unchanged.
  EXPECT_EQ(read_image(file, small).code(), StatusCode::limit_exceeded);
  // Without a pixel limit the file is what it is: far too short.
  ReadOptions none;
  // Zero switches the limit off; it does not mean that no pixels are allowed.
  none.max_pixels = 0;
  EXPECT_EQ(read_bmp(file, none).message(), "truncated BMP file: it ends before its pixel data does");
}

}  // namespace
}  // namespace tolm
