// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <filesystem>

#include "imageio/bmp.h"
#include "support/test_images.h"

namespace tolm {
namespace {

using test::Rgb;

// Pins the bytes of the BMP writer against hand-worked files, reads its output back, and then
// checks what the file-writing calls leave on disk. The in-memory write_bmp is tested first, so
// the file tests can take its bytes as the expected content. Tests that touch the disk use a fresh
// TempDir each, so a count of its entries shows whether anything was left behind. The last tests
// pass images or sizes that must be refused.
uint32_t get32(const std::vector<uint8_t>& f, size_t at) {
  return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<uint32_t>(f[at + 3]) << 24;
}

TEST(Writer, TenByTenFileIsThreeHundredSeventyFourBytesWithTheFixedHeader) {
  RgbImage image = test::make_pattern_image(10, 10);
  std::vector<uint8_t> f = write_bmp(image).value();
  // A row of 10 pixels is 30 bytes, padded to 32, so the file is 54 + 10 x 32 = 374 bytes, stored
  // as 118 + 1 x 256 in the size field.
  ASSERT_EQ(f.size(), 374u);
  const std::vector<uint8_t> header = {'B', 'M', 118, 1, 0,  0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0,
                                       10,  0,   0,   0, 10, 0, 0, 0, 1, 0, 24, 0, 0, 0, 0,  0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 36), header);
  // The rest of the header stays zero: the image size, which an uncompressed BMP may leave at 0,
  // the resolution and the palette counts.
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + 36, f.begin() + 54), std::vector<uint8_t>(18, 0));
}

TEST(Writer, RowsGoBottomUpInBlueGreenRedOrderWithZeroPadding) {
  for (int32_t width : {1, 3, 4, 5}) {
    RgbImage image = test::make_image(width, 2, [](int32_t x, int32_t y) {
      return Rgb{static_cast<uint8_t>(1 + x), static_cast<uint8_t>(100 + y), static_cast<uint8_t>(200 + x)};
    });
    std::vector<uint8_t> f = write_bmp(image).value();
    // A row must fill whole groups of four bytes. Since 3 x width + width is 4 x width, the
    // padding is width % 4: width 5 gives 15 + 1 = 16 bytes.
    const size_t padding = width % 4;
    const size_t row = 3 * width + padding;
    ASSERT_EQ(f.size(), 54 + 2 * row) << width;
    EXPECT_EQ(get32(f, 2), f.size());
    // The first pixel written is the bottom-left one.
    EXPECT_EQ(f[54], 200);
    // Green holds 100 + y, so 101 here proves that row 1, the lower one, comes first.
    EXPECT_EQ(f[55], 101);
    EXPECT_EQ(f[56], 1);
    // The last row is the top one.
    EXPECT_EQ(f[54 + row + 1], 100);
    for (size_t i = 0; i < padding; ++i) {
      EXPECT_EQ(f[54 + 3 * width + i], 0) << width;
      EXPECT_EQ(f[54 + row + 3 * width + i], 0) << width;
    }
  }
}

TEST(Writer, WhatItWritesReadsBackUnchanged) {
  RgbImage image = test::make_pattern_image(37, 21);
  Result<RgbImage> back = read_bmp(write_bmp(image).value());
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back.value().width, 37);
  EXPECT_EQ(back.value().height, 21);
  EXPECT_EQ(back.value().pixels, image.pixels);
}

TEST(WriterFile, WritesTheSameBytesAndLeavesNoTemporaryFile) {
  const test::TempDir temp;
  const std::string dir = temp.path();
  RgbImage image = test::make_pattern_image(300, 250);  // larger than one 64 KiB chunk
  // The target exists beforehand, so this write has to replace a file, not just create one.
  test::write_bytes(dir + "/out.bmp", {1, 2, 3});
  ASSERT_TRUE(write_bmp_file(dir + "/out.bmp", image).ok());
  EXPECT_EQ(test::read_bytes(dir + "/out.bmp"), write_bmp(image).value());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST(WriterFile, AFailedWriteKeepsTheExistingFileAndLeavesNothingBehind) {
  const test::TempDir temp;
  const std::string dir = temp.path();
  RgbImage image = test::make_pattern_image(16, 16);
  Status status = write_bmp_file(dir + "/no/such/dir/out.bmp", image);
  ASSERT_FALSE(status.ok());
  // rfind with position 0 tests for a prefix; the system's own reason follows it and is left open.
  EXPECT_EQ(status.message().rfind("cannot write '" + dir + "/no/such/dir/out.bmp': ", 0), 0u) << status.message();

  // A directory in the target's place cannot be replaced by a file.
  std::filesystem::create_directory(dir + "/taken");
  // The file inside shows afterwards that the folder was not emptied or replaced.
  test::write_bytes(dir + "/taken/keep", {7});
  status = write_bmp_file(dir + "/taken", image);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(test::read_bytes(dir + "/taken/keep"), std::vector<uint8_t>{7});
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST(Writers, RefuseAnImageWhoseBufferDoesNotMatchItsSize) {
  RgbImage short_buffer{16, 16, std::vector<uint8_t>(16 * 16 * 3 - 1)};
  RgbImage negative{-4, 16, {}};
  RgbImage huge{65535, 65535, std::vector<uint8_t>(30)};  // would be 12 GB to write
  const test::TempDir temp;
  for (const RgbImage* image : {&short_buffer, &negative, &huge}) {
    for (const auto& result : {write_bmp(*image), write_ppm(*image), write_png(*image)}) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.code(), StatusCode::invalid_argument) << result.message();
    }
    // The image is checked before any file is created, which the count of 0 at the end confirms.
    EXPECT_EQ(write_bmp_file(temp.path() + "/a.bmp", *image).code(), StatusCode::invalid_argument);
    EXPECT_EQ(write_image_file(temp.path() + "/a.ppm", *image).code(), StatusCode::invalid_argument);
  }
  EXPECT_EQ(write_bmp(short_buffer).message(),
            "invalid image: its pixel buffer of 767 bytes does not hold 16 x 16 pixels");
  EXPECT_EQ(write_bmp(negative).message(), "invalid image size -4 x 16");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path()), {}), 0);
}

}  // namespace
}  // namespace tolm

namespace tolm {
namespace {

TEST(Writers, ABmpLargerThanItsSizeFieldHoldsIsRefused) {
  // A row is 111000 bytes without padding, so 37000 rows take 4,107,000,000 bytes, just below the
  // 4,294,967,295 that 32 bits hold. The check takes only the size, so no pixels are needed.
  EXPECT_TRUE(check_bmp_size(37000, 37000).ok());   // 4.1 GB
  const Status big = check_bmp_size(65535, 65535);  // 12.9 GB
  EXPECT_EQ(big.code(), StatusCode::unsupported);
  EXPECT_EQ(big.message(),
            "image of 65535 x 65535 pixels is too large for a BMP file, which holds 4 GiB: write it as PNG or PPM");
}

}  // namespace
}  // namespace tolm
