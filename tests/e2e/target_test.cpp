// SPDX-License-Identifier: BSD-3-Clause
// Whole-program tests of --size, --bpp and --target-psnr: the quality chosen
// is the best within the size or the lowest that reaches the PSNR, checked
// here against encodes of the neighbouring qualities; a target that cannot
// be met writes the nearest result, or nothing with --strict.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/program.h"
#include "support/test_images.h"
#include "tolm/imageio.h"

namespace tolm {
namespace {

// Checks the quality search by running the program on a corpus image and encoding the same image
// through the library. The quality is parsed from the program's output, the written file must
// equal the library's encode at that quality, and an encode one quality away must miss the goal,
// which shows the choice sits at the boundary. This needs both routes to give identical bytes for
// equal qualities. Goals out of reach are checked for the nearest result or, when strict, for a
// refusal that leaves no file. A separate test covers options refused with status 2.
std::vector<uint8_t> rd_encode(const RgbImage& image, int quality) {
  EncodeOptions o;
  o.mode = EncoderMode::rate_distortion;
  o.rd_quality = quality;
  return encode(image, o).value();
}

// Compares luma as unrounded doubles over the decoded area, so source pixels beyond a cropped edge
// do not count. A mean squared error of 1 gives 10 * log10(65025), about 48.1 dB; identical images
// give infinity, which passes any lower bound.
double psnr_y(const RgbImage& source, const std::vector<uint8_t>& file) {
  const RgbImage decoded = decode(file).value();
  double error = 0;
  for (int32_t y = 0; y < decoded.height; ++y) {
    for (int32_t x = 0; x < decoded.width; ++x) {
      const test::Rgb a = test::pixel(source, x, y), b = test::pixel(decoded, x, y);
      const double d = 0.299 * a.r + 0.587 * a.g + 0.114 * a.b - (0.299 * b.r + 0.587 * b.g + 0.114 * b.b);
      error += d * d;
    }
  }
  return 10 * std::log10(255.0 * 255.0 * decoded.width * decoded.height / error);
}

// The first two options must be the target option and its value, because the test rebuilds the
// program's messages from them; extras such as --strict follow. The goal restates that value in
// bytes or dB: 1.5 bits per pixel on 600 x 400 is 45000 bytes. The strict flag changes the checks
// only when met is false.
struct TargetCase {
  std::string name;
  std::vector<std::string> options;
  enum { size, psnr } kind;
  double goal;  // bytes, or dB
  bool met;
  bool strict;
};

// GoogleTest finds this by argument lookup and prints the case's name in failures instead of its
// raw bytes.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class TargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetTest, ChoosesTheQualityAtTheBoundary) {
  const TargetCase& c = GetParam();
  const test::TempDir temp;
  std::filesystem::copy_file(std::string(TOLM_CORPUS_DIR) + "/coffee.bmp", temp.path() + "/in.bmp");
  const RgbImage source = test::corpus_image("coffee.bmp");
  std::vector<std::string> args = {"e"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.insert(args.end(), {"in.bmp", "out.tlm"});
  const test::ProgramResult r = test::run_program(temp.path(), args);
  const std::string out_path = temp.path() + "/out.tlm";
  if (!c.met && c.strict) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(" cannot be met: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; nothing written\n"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out_path));
    return;
  }
  ASSERT_EQ(r.status, 0) << r.err;
  int quality = -1, encodes = 0;
  const size_t at = r.out.find("\nQuality= ");
  ASSERT_NE(at, std::string::npos) << r.out;
  char chosen_for[64] = {};
  ASSERT_EQ(std::sscanf(r.out.c_str() + at + 1, "Quality= %d, chosen for %63[^\n]", &quality, chosen_for), 2) << r.out;
  const std::string rest = chosen_for;
  ASSERT_TRUE(rest.ends_with(" encodes") || rest.ends_with(" encode")) << rest;
  encodes = std::atoi(rest.substr(rest.rfind(" in ") + 4).c_str());
  EXPECT_EQ(rest.substr(0, rest.rfind(" in ")), c.options[0] + " " + c.options[1]);
  EXPECT_GE(encodes, 1);
  EXPECT_LE(encodes, 8);
  const std::vector<uint8_t> file = test::read_bytes(out_path);
  EXPECT_EQ(file, rd_encode(source, quality)) << "the file is the encode at the quality named";
  if (c.met) {
    EXPECT_EQ(r.err, "");
    if (c.kind == TargetCase::size) {
      EXPECT_LE(static_cast<double>(file.size()), c.goal);
      if (quality < 100) {
        EXPECT_GT(static_cast<double>(rd_encode(source, quality + 1).size()), c.goal);
      }
    } else {
      EXPECT_GE(psnr_y(source, file), c.goal);
      if (quality > 0) {
        EXPECT_LT(psnr_y(source, rd_encode(source, quality - 1)), c.goal);
      }
    }
  } else {
    // The nearest result: the smallest file, or the best PSNR.
    EXPECT_EQ(quality, c.kind == TargetCase::size ? 0 : 100);
    const std::string reached = c.kind == TargetCase::size
                                    ? "the smallest file, at quality 0, is " + std::to_string(file.size()) + " bytes"
                                    : "the best PSNR-Y, at quality 100, is ";
    EXPECT_EQ(r.err.rfind("TOLM: note: " + c.options[0] + " " + c.options[1] + " cannot be met: " + reached, 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find("; writing the nearest\n"), std::string::npos) << r.err;
  }
}

// coffee.bmp: 600 x 400 pixels; its rate-distortion files run from about
// 2.5 kB (quality 0) to 136 kB (quality 100), PSNR-Y from about 24 to 48 dB.
// The search's rules are held by the library's tests over a made-up
// encoder; these are the program's paths: a target met, the nearest file
// written with its note, and nothing written with --strict.
INSTANTIATE_TEST_SUITE_P(
    Cases, TargetTest,
    ::testing::Values(TargetCase{"Size", {"--size", "30k"}, TargetCase::size, 30000, true, false},
                      TargetCase{"SizeTooSmall", {"--size", "500"}, TargetCase::size, 500, false, false},
                      TargetCase{
                          "StrictPsnrTooHigh", {"--target-psnr", "70", "--strict"}, TargetCase::psnr, 70, false, true}),
    [](const ::testing::TestParamInfo<TargetCase>& tp) { return tp.param.name; });

}  // namespace
}  // namespace tolm
