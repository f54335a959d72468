// SPDX-License-Identifier: BSD-3-Clause
// A look inside a compressed file: its header, streams and block counts,
// read without decoding pixels, and damage reported as a decode reports it.
#include "tolm/inspect.h"

#include <gtest/gtest.h>

#include "format/block_codes.h"
#include "support/stream_builder.h"
#include "support/test_images.h"

namespace tolm {
namespace {

// Little-endian read without a bounds check: at + 3 must lie inside the file. The top byte is
// widened to unsigned before its shift, as a promoted int would have its sign bit hit by 24
// places; the lower three bytes cannot reach it.
uint32_t get32(const std::vector<uint8_t>& f, size_t at) {
  return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<uint32_t>(f[at + 3]) << 24;
}
uint16_t get16(const std::vector<uint8_t>& f, size_t at) { return static_cast<uint16_t>(f[at] | f[at + 1] << 8); }

TEST(Inspect, ATinyFileClaimingAHugeImageIsRefusedAsADecodeRefusesIt) {
  // 65528 x 65528 pixels, every block raw, no block bytes: some 180 bytes.
  test::StreamContent c;
  c.y_codes = {9};
  c.chroma_pairs = {0x99};
  const std::vector<uint8_t> file = test::build_tlm({.width = 65528, .height = 65528}, c);
  // 65528 * 65528 is 4293918784 pixels, far above the default limit, so the size is refused before
  // the streams matter.
  EXPECT_EQ(inspect(file).code(), StatusCode::limit_exceeded);
  // A limit of 0 switches the pixel check off, so reading goes on until the block data runs out.
  Result<FileInfo> unlimited = inspect(file, 0);
  EXPECT_EQ(unlimited.message(), "corrupt TLM file: stream y_block_bytes ends early");
  DecodeOptions options;
  options.max_pixels = 0;
  EXPECT_EQ(decode(file, options).message(), unlimited.message());
}

TEST(Inspect, CountsSmoothCodedAndRawBlocksOfEachPlane) {
  // 32 x 16 pixels: 8 x 4 luminance blocks, 4 x 2 of each colour difference.
  test::StreamContent c;
  c.y_codes = {0, 0, 0, 9, 1, 2, 3, 8, 8, 8, 0, 0, 0, 0, 0, 0, 9, 9, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The first code of a pair belongs to planes[1] and the second to planes[2]: the first codes 0,
  // 1, 0, 2, 9, 0, 0, 4 give four smooth, one raw and three coded blocks.
  c.chroma_pairs = {make_code_pair(0, 9), make_code_pair(1, 1), make_code_pair(0, 0), make_code_pair(2, 0),
                    make_code_pair(9, 8), make_code_pair(0, 0), make_code_pair(0, 0), make_code_pair(4, 4)};
  // One residual for each block: 32 for luminance and 8 for each colour difference.
  c.residuals[0].assign(32, 0);
  c.residuals[1].assign(8, 0);
  c.residuals[2].assign(8, 0);
  // Room for the data the codes call for, which a decode checks first.
  for (size_t p = 0; p < 3; ++p) {
    c.block_bytes[p].assign(200, 0);
    c.term_fields[p].assign(100, 0);
    c.coef_steps[p].assign(100, 1);
    c.coef_steps[p][0] = 2;
  }
  Result<FileInfo> info = inspect(test::build_tlm({.width = 32, .height = 16}, c));
  ASSERT_TRUE(info.ok()) << info.message();
  const PlaneBlocks& y = info.value().planes[0];
  EXPECT_EQ(y.blocks_x, 8);
  EXPECT_EQ(y.blocks_y, 4);
  EXPECT_EQ(y.smooth, 21u);
  EXPECT_EQ(y.raw, 3u);
  // Entry n - 1 counts the blocks of code n: code 1 occurs twice and code 8 three times. With 21
  // smooth and 3 raw blocks these 8 make up all 32.
  EXPECT_EQ(y.coded, (std::array<uint64_t, 8>{2, 1, 1, 0, 1, 0, 0, 3}));
  const PlaneBlocks& cb = info.value().planes[1];
  EXPECT_EQ(cb.blocks_x, 4);
  EXPECT_EQ(cb.blocks_y, 2);
  EXPECT_EQ(cb.smooth, 4u);
  EXPECT_EQ(cb.raw, 1u);
  EXPECT_EQ(cb.coded, (std::array<uint64_t, 8>{1, 1, 0, 1, 0, 0, 0, 0}));
  const PlaneBlocks& cr = info.value().planes[2];
  EXPECT_EQ(cr.smooth, 4u);
  EXPECT_EQ(cr.raw, 1u);
  EXPECT_EQ(cr.coded, (std::array<uint64_t, 8>{1, 0, 0, 1, 0, 0, 0, 1}));
}

TEST(Inspect, GivesTheHeaderAndEveryStreamAsTheFileHoldsThem) {
  EncodeOptions options;
  options.restrain = true;
  options.quality = quality_for_level(4);
  const std::vector<uint8_t> file = encode(test::make_pattern_image(64, 296), options).value();
  Result<FileInfo> info = inspect(file);
  ASSERT_TRUE(info.ok()) << info.message();
  const FileInfo& i = info.value();
  EXPECT_EQ(i.file_size, file.size());
  EXPECT_EQ(i.width, 64);
  EXPECT_EQ(i.height, 296);
  EXPECT_EQ(i.window_x, get16(file, 12));
  EXPECT_EQ(i.window_y, get16(file, 14));
  EXPECT_TRUE(i.window_portrait);
  EXPECT_EQ(i.window_width, 38);
  EXPECT_EQ(i.window_height, 70);
  // One byte holds both shifts, the quantiser's in the high four bits and the coefficient's in the
  // low four.
  EXPECT_EQ(i.quant_shift, file[17] >> 4);
  EXPECT_EQ(i.coef_shift, file[17] & 15);
  EXPECT_EQ(i.quant_shift, 2);
  EXPECT_EQ(i.chroma_factor_x, 2);
  EXPECT_EQ(i.chroma_factor_y, 1);
  // Starts at the header's 96 bytes, which end with the offset table: 20 + 19 * 4 = 96.
  uint64_t covered = 96;
  for (int k = 0; k < 19; ++k) {
    EXPECT_EQ(i.streams[k].offset, get32(file, 20 + 4 * k)) << k;
    EXPECT_EQ(i.streams[k].length, get32(file, i.streams[k].offset)) << k;
    // A stream is a four-byte length and its data padded to a multiple of four, so 5 bytes of data
    // take 4 + 8. The sum matching the file size below shows that no bytes are left unaccounted
    // for.
    covered += 4 + (i.streams[k].length + 3) / 4 * 4;
  }
  EXPECT_EQ(i.streams[0].name, "y_code_literals");
  EXPECT_EQ(i.streams[18].name, "cr_term_fields");
  EXPECT_EQ(covered, file.size());
  for (int p = 0; p < 3; ++p) {
    const PlaneBlocks& b = i.planes[p];
    // Smooth, raw and coded blocks together must cover the plane, 16 * 74 = 1184 blocks for
    // luminance.
    uint64_t total = b.smooth + b.raw;
    for (uint64_t n : b.coded) total += n;
    EXPECT_EQ(total, static_cast<uint64_t>(b.blocks_x) * static_cast<uint64_t>(b.blocks_y)) << p;
  }
  EXPECT_EQ(i.planes[0].blocks_x, 16);
  EXPECT_EQ(i.planes[0].blocks_y, 74);
  EXPECT_EQ(i.planes[1].blocks_x, 8);
  EXPECT_EQ(i.planes[1].blocks_y, 74);
}

struct Damage {
  std::string name;
  // A plain function pointer, so the lambdas in the list below must capture nothing.
  void (*apply)(std::vector<uint8_t>& file);
};

class InspectDamageTest : public ::testing::TestWithParam<Damage> {};

TEST_P(InspectDamageTest, ReportsWhatADecodeReports) {
  std::vector<uint8_t> file = encode(test::make_pattern_image(48, 32), {}).value();
  GetParam().apply(file);
  Result<RgbImage> decoded = decode(file);
  Result<FileInfo> info = inspect(file);
  // Both must fail before the messages are compared; the text itself is not fixed here, only that
  // the two calls agree.
  ASSERT_FALSE(decoded.ok());
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.message(), decoded.message());
}

// Most entries overwrite one byte of a good file. OddWidth's 44 divides by 4 but not by 8,
// WindowOutside puts the window's x at 200 in an image 48 wide, and CodeTreeLength clears the low
// byte of the first stream's length, found through the first entry of the offset table.
INSTANTIATE_TEST_SUITE_P(
    Damages, InspectDamageTest,
    ::testing::Values(Damage{"NotTlm", [](std::vector<uint8_t>& f) { f[0] = 'X'; }},
                      Damage{"ShorterThanTheHeader", [](std::vector<uint8_t>& f) { f.resize(50); }},
                      Damage{"CutInTheStreams", [](std::vector<uint8_t>& f) { f.resize(f.size() / 2); }},
                      Damage{"ChromaFactor", [](std::vector<uint8_t>& f) { f[19] = 3; }},
                      Damage{"OddWidth", [](std::vector<uint8_t>& f) { f[8] = 44; }},
                      Damage{"WindowOutside", [](std::vector<uint8_t>& f) { f[12] = 200; }},
                      Damage{"CoefShift", [](std::vector<uint8_t>& f) { f[17] = 0x1F; }},
                      Damage{"CodeTreeLength", [](std::vector<uint8_t>& f) { f[get32(f, 20)] = 0; }}),
    [](const ::testing::TestParamInfo<Damage>& tp) { return tp.param.name; });

TEST(Inspect, ABlockCodeAboveNineIsCorruptAsInADecode) {
  test::StreamContent c;
  c.y_codes.assign(16, 0);
  // The only value outside 0 to 9; the other codes and the residual counts fit the 16 luminance
  // and 4 colour blocks, so nothing else can be refused first.
  c.y_codes[5] = 10;
  c.chroma_pairs.assign(4, 0);
  for (int p = 0; p < 3; ++p) c.residuals[p].assign(p ? 4 : 16, 0);
  const std::vector<uint8_t> file = test::build_tlm({}, c);
  Result<FileInfo> info = inspect(file);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.message(), "corrupt TLM file: block code 10 is above 9");
  EXPECT_EQ(info.message(), decode(file).message());
}

}  // namespace
}  // namespace tolm
