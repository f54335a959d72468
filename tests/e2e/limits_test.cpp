// SPDX-License-Identifier: BSD-3-Clause
// Whole-program tests of the limits: a few bytes that claim a huge image are
// refused before the image is allocated, under the program's default pixel
// cap and, with the cap lifted, under the memory the process may take.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "e2e/program.h"
#include "support/image_files.h"
#include "support/stream_builder.h"
#include "support/test_images.h"
#include "tolm/imageio.h"

namespace tolm {
namespace {

constexpr uint64_t MiB = uint64_t{1} << 20;

// The sanitizers reserve terabytes of address space for their shadow
// memory and keep more resident: a limit on the address space stops the
// program at its start, and its peak says nothing of the refusal.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

void put16be(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void put32be(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put16be(b, at, v >> 16);
  put16be(b, at + 2, v & 0xFFFF);
}
void put32le(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// An RLE8 BMP of 1,080 bytes: the headers, a palette of 256 entries and
// one end-of-bitmap code.
std::vector<uint8_t> rle_bomb(uint32_t width, uint32_t height) {
  std::vector<uint8_t> b(14 + 40 + 1024 + 2, 0);
  b[0] = 'B', b[1] = 'M';
  put32le(b, 2, static_cast<uint32_t>(b.size()));
  put32le(b, 10, 14 + 40 + 1024);
  put32le(b, 14, 40);
  put32le(b, 18, width);
  put32le(b, 22, height);
  b[26] = 1, b[28] = 8, b[30] = 1;  // one plane, 8 bits, RLE8
  b[b.size() - 1] = 1;              // 0 1: end of bitmap
  return b;
}

uint32_t crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

// A small real PNG whose IHDR claims another size (its CRC made to match).
std::vector<uint8_t> png_claiming(uint32_t width, uint32_t height) {
  std::vector<uint8_t> b = test::build_png(test::make_pattern_image(16, 16), {}).bytes;
  if (b.empty()) return b;
  put32be(b, 16, width);
  put32be(b, 20, height);
  put32be(b, 29, crc32(&b[12], 17));
  return b;
}

// A small real JPEG whose frame header claims another size.
std::vector<uint8_t> jpeg_claiming(uint32_t width, uint32_t height) {
  std::vector<uint8_t> b = test::build_jpeg(test::make_pattern_image(16, 16), {}).bytes;
  for (size_t at = 2; at + 9 < b.size(); ++at) {
    if (b[at] == 0xFF && (b[at + 1] == 0xC0 || b[at + 1] == 0xC2)) {
      put16be(b, at + 5, height);
      put16be(b, at + 7, width);
      return b;
    }
  }
  return {};
}

std::vector<uint8_t> text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A compressed file of a small image whose header claims another size.
std::vector<uint8_t> tlm_claiming(uint16_t width, uint16_t height) {
  std::vector<uint8_t> b = encode(test::make_pattern_image(32, 32), {}).value();
  b[8] = static_cast<uint8_t>(width), b[9] = static_cast<uint8_t>(width >> 8);
  b[10] = static_cast<uint8_t>(height), b[11] = static_cast<uint8_t>(height >> 8);
  return b;
}

// A real file of 16384 x 16384 pixels, every block smooth: a few kilobytes
// that decode to an 805 MB BMP.
std::vector<uint8_t> smooth_tlm(uint16_t side) {
  test::StreamContent c;
  const size_t y_blocks = static_cast<size_t>(side / 4) * (side / 4), c_blocks = y_blocks / 4;
  c.y_codes.assign(y_blocks, 0);
  c.chroma_pairs.assign(c_blocks, 0);
  c.residuals[0].assign(y_blocks, 0);
  c.residuals[1].assign(c_blocks, 0);
  c.residuals[2].assign(c_blocks, 0);
  return test::build_tlm({.width = side, .height = side}, c);
}

struct LimitCase {
  std::string name;
  std::function<std::vector<uint8_t>()> file;  // written as "in"; empty: not built in
  std::vector<std::string> args;
  uint64_t address_space;  // RLIMIT_AS of the run
  int status;
  std::string err;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class LimitTest : public ::testing::TestWithParam<LimitCase> {};

const std::string cap_refusal = "is more than 268435456 pixels; --max-pixels raises the limit\n";

TEST_P(LimitTest, RefusesBeforeTheImageIsAllocated) {
  const LimitCase& c = GetParam();
  const test::TempDir temp;
  const std::vector<uint8_t> file = c.file();
  if (file.empty()) GTEST_SKIP() << "not built in";
  // Refusals for lack of memory need the limit.
  if (sanitized && c.err == "TOLM: not enough memory\n") {
    GTEST_SKIP() << "needs a limit on the address space";
  }
  test::write_bytes(temp.path() + "/in", file);
  test::ProgramSpec spec;
  spec.dir = temp.path();
  spec.args = c.args;
  spec.address_space = sanitized ? 0 : c.address_space;
  const test::ProgramResult r = test::run_program(spec);
  EXPECT_EQ(r.signal, 0) << "ended by signal " << r.signal;
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.err, c.err);
  // The refusal came before the large allocation: the run stayed far below
  // the image's size, and the limit held.
  if (!sanitized) {
    EXPECT_LT(r.peak_kib * 1024, 64 * MiB) << "peak " << r.peak_kib << " KiB";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bombs, LimitTest,
    ::testing::Values(LimitCase{"RleBmpAboveTheCap",
                                [] { return rle_bomb(40000, 40000); },
                                {"e", "-T2", "in", "o.tlm"},
                                1024 * MiB,
                                1,
                                "TOLM: 40000 x 40000 " + cap_refusal},
                      LimitCase{"RleBmpWithTheCapLifted",
                                [] { return rle_bomb(40000, 40000); },
                                {"e", "--max-pixels", "0", "in", "o.tlm"},
                                1024 * MiB,
                                1,
                                "TOLM: not enough memory\n"},
                      // Within the cap the image and its encode outgrow the process's
                      // address space: refused before the 805 MB of pixels, which alone
                      // would fit.
                      LimitCase{"RleBmpWithinTheCapBeyondTheMemory",
                                [] { return rle_bomb(16384, 16384); },
                                {"e", "in", "o.tlm"},
                                1024 * MiB,
                                1,
                                "TOLM: not enough memory\n"},
                      LimitCase{"RleBmpBelowALowerCap",
                                [] { return rle_bomb(64, 64); },
                                {"e", "--max-pixels=4095", "in", "o.tlm"},
                                0,
                                1,
                                "TOLM: 64 x 64 is more than 4095 pixels; --max-pixels raises the limit\n"},
                      LimitCase{"PngAboveTheCap",
                                [] { return png_claiming(40000, 40000); },
                                {"e", "in", "o.tlm"},
                                1024 * MiB,
                                1,
                                "TOLM: 40000 x 40000 " + cap_refusal},
                      LimitCase{"JpegAboveTheCap",
                                [] { return jpeg_claiming(40000, 40000); },
                                {"e", "in", "o.tlm"},
                                1024 * MiB,
                                1,
                                "TOLM: 40000 x 40000 " + cap_refusal},
                      LimitCase{"PpmAboveTheCap",
                                [] { return text_bytes("P6\n40000 40000\n255\n\x01\x02\x03"); },
                                {"e", "in", "o.tlm"},
                                1024 * MiB,
                                1,
                                "TOLM: 40000 x 40000 " + cap_refusal},
                      LimitCase{"TlmAboveTheCap",
                                [] { return tlm_claiming(40000, 40000); },
                                {"d", "in", "o.bmp"},
                                1024 * MiB,
                                1,
                                "TOLM: 40000 x 40000 " + cap_refusal},
                      LimitCase{"InspectAboveTheCap",
                                [] { return tlm_claiming(40000, 40000); },
                                {"i", "in"},
                                1024 * MiB,
                                1,
                                "TOLM: 40000 x 40000 " + cap_refusal},
                      LimitCase{"TlmWithinTheCapBeyondTheMemory",
                                // Into a PPM file the image is held whole (a BMP file
                                // is written band by band and needs far less).
                                [] { return smooth_tlm(16384); },
                                {"d", "in", "o.ppm"},
                                512 * MiB,
                                1,
                                "TOLM: not enough memory\n"}),
    [](const ::testing::TestParamInfo<LimitCase>& tp) { return tp.param.name; });

TEST(PixelCap, ZeroLiftsItAndOtherValuesAreUsageErrors) {
  const test::TempDir temp;
  test::write_bytes(temp.path() + "/in.bmp", test::bmp_bytes(test::make_pattern_image(64, 48)));
  test::ProgramResult lifted = test::run_program(temp.path(), {"e", "--max-pixels", "0", "in.bmp", "o.tlm"});
  EXPECT_EQ(lifted.status, 0) << lifted.err;
  for (const char* value : {"-1", "x", "", "18446744073709551616", "1e9"}) {
    const test::ProgramResult r = test::run_program(temp.path(), {"e", "--max-pixels", value, "in.bmp", "p.tlm"});
    EXPECT_EQ(r.status, 2) << value;
    EXPECT_EQ(r.err, std::string("TOLM: --max-pixels takes a number of pixels (0: no limit), not '") + value + "'\n");
  }
  const test::ProgramResult missing = test::run_program(temp.path(), {"e", "in.bmp", "--max-pixels"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "TOLM: --max-pixels needs a value\n");
}

}  // namespace
}  // namespace tolm
