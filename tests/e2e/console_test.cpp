// SPDX-License-Identifier: BSD-3-Clause
// Whole-program tests of what the program prints beside its data: --quiet,
// and the statistics of an encode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/program.h"
#include "support/test_images.h"
#include "tolm/imageio.h"

namespace tolm {
namespace {

// Runs the whole program in a temporary folder and checks what it prints around its data. The
// fixture lays down two bitmaps and a file compressed by the library, whose bytes also serve as
// the expected result of a default encode. One test holds quiet runs to empty output or an exact
// error message. The parameterised test takes the statistics text from a run, computes the same
// figures from the files themselves and compares the two as strings. Timings differ from run to
// run, so only their format and sign are checked.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    test::write_bytes(dir_ + "/a.bmp", test::bmp_bytes(test::make_pattern_image(64, 48, 3)));
    test::write_bytes(dir_ + "/crop.bmp", test::bmp_bytes(test::make_pattern_image(70, 50, 3)));
    // Uses the same pattern and default options as an encode of a.bmp, so a run of the program can
    // be compared with these bytes directly.
    tlm_ = encode(test::make_pattern_image(64, 48, 3), {}).value();
    test::write_bytes(dir_ + "/x.tlm", tlm_);
  }
  test::TempDir temp_;
  std::string dir_;
  std::vector<uint8_t> tlm_;
};

TEST_F(ConsoleTest, QuietPrintsNothingButErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Every row needs at least three arguments, because the failure messages below print args[2].
  const Case cases[] = {
      {{"e", "--quiet", "a.bmp", "o.tlm"}, 0, ""},
      {{"e", "-x", "/tmp", "crop.bmp", "c.tlm", "-T100000", "--quiet"}, 0, ""},  // warnings and notes
      {{"d", "--quiet", "x.tlm", "o.bmp"}, 0, ""},
      {{"i", "--quiet", "x.tlm"}, 0, ""},
      {{"e", "--quiet", "missing.bmp", "m.tlm"}, 1, "TOLM: cannot open 'missing.bmp': No such file or directory\n"},
      {{"d", "--quiet", "a.bmp", "m.bmp"}, 1, "TOLM: not a TLM file\n"},
      {{"e", "--quiet", "a.bmp", "a.bmp"}, 2, "TOLM: the output would replace the input\n"},
      {{"e", "-f", "--quiet"}, 2, "TOLM: no input file\n"},  // refused before --quiet is read
      {{"e", "--quiet", "a.bmp", "--nonsense"},
       2,
       "TOLM: unknown option '--nonsense'; TOLM --help lists the options\n"},
  };
  for (const Case& c : cases) {
    const test::ProgramResult r = test::run_program(dir_, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[2] << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args[0] << " " << c.args[2];
    EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args[2];
  }
  // o.tlm comes from the first row; no later row writes to that name.
  EXPECT_EQ(test::read_bytes(dir_ + "/o.tlm"), tlm_);
  // With the data on standard output, standard output holds the data alone.
  const test::ProgramResult data = test::run_program(dir_, {"e", "--quiet", "a.bmp", "-"});
  EXPECT_EQ(data.status, 0);
  // Building the string from a range keeps zero bytes, which a C string would end at.
  EXPECT_EQ(data.out, std::string(tlm_.begin(), tlm_.end()));
  EXPECT_EQ(data.err, "");
}

// The statistics line after an encode: the bytes written, the bits per
// pixel of the image read, and with --psnr or --verbose the PSNR of the
// decoded file against that image, here measured again by the test.
struct StatisticsCase {
  std::string name;
  std::vector<std::string> options;
  std::string image;  // a.bmp (64 x 48) or crop.bmp (70 x 50, cropped to 64 x 48)
  // psnr expects the two PSNR figures on the Output line; stages expects a second line with the
  // timings. --verbose brings both.
  bool psnr, stages;
};

void PrintTo(const StatisticsCase& c, std::ostream* os) { *os << c.name; }

class StatisticsTest : public ConsoleTest, public ::testing::WithParamInterface<StatisticsCase> {};

// The peak squared over the mean squared error, in decibels: an error sum of 3072 over 3072
// samples is a mean of 1 and gives 48.13 dB. The result is finite only for an error above zero.
double psnr_of(double squared_error, double samples) {
  return 10 * std::log10(255.0 * 255.0 * samples / squared_error);
}

TEST_P(StatisticsTest, FollowTheClosingLine) {
  const StatisticsCase& c = GetParam();
  for (const std::string output : {"o.tlm", "-"}) {
    std::vector<std::string> args = {"e"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.image);
    args.push_back(output);
    const test::ProgramResult r = test::run_program(dir_, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> file =
        output == "-" ? std::vector<uint8_t>(r.out.begin(), r.out.end()) : test::read_bytes(dir_ + "/o.tlm");
    // The same bytes as without the statistics.
    std::vector<std::string> plain = args;
    // Drops the options that only add statistics and keeps those that change the bytes, such as
    // -Q40 and -r. An output of "-" has a single dash and stays, so the last argument is still the
    // output that the next line renames.
    plain.erase(std::remove_if(plain.begin(), plain.end(), [](const std::string& a) { return a.rfind("--", 0) == 0; }),
                plain.end());
    plain.back() = "plain.tlm";
    ASSERT_EQ(test::run_program(dir_, plain).status, 0);
    EXPECT_EQ(file, test::read_bytes(dir_ + "/plain.tlm"));

    // The statistics move to standard error when standard output carries the compressed data.
    const std::string& console = output == "-" ? r.err : r.out;
    const size_t at = console.find("\nOutput= ");
    ASSERT_NE(at, std::string::npos) << console;
    std::istringstream lines(console.substr(at + 1));
    std::string statistics, stages, rest;
    std::getline(lines, statistics);
    // The line is read only when expected, so an unasked-for Stages line is caught by the next
    // check as a surplus line.
    if (c.stages) std::getline(lines, stages);
    EXPECT_FALSE(std::getline(lines, rest)) << "more lines: " << rest;

    const RgbImage source = read_bmp_file(dir_ + "/" + c.image).value();
    char expected[200];
    // Bits are spread over the source's pixels, before any cropping: crop.bmp divides by 70 x 50 =
    // 3500, not 3072. n is kept as the place where the PSNR text is appended.
    int n = std::snprintf(expected, sizeof expected, "Output= %zu bytes, %.3f bpp", file.size(),
                          8.0 * static_cast<double>(file.size()) / (source.width * source.height));
    if (c.psnr) {
      const RgbImage decoded = decode(file).value();
      double y = 0, rgb = 0;
      // The loops follow the decoded size, which may be smaller than the source; equal coordinates
      // in both images mean that a crop keeps the top left corner.
      for (int32_t row = 0; row < decoded.height; ++row) {
        for (int32_t x = 0; x < decoded.width; ++x) {
          const test::Rgb a = test::pixel(source, x, row), b = test::pixel(decoded, x, row);
          // Luma stays unrounded. If all three channels differ by 2, dy is 2, so y grows by 4 and
          // rgb by 12; with three times the samples for rgb, both PSNRs agree.
          const double dy = 0.299 * a.r + 0.587 * a.g + 0.114 * a.b - (0.299 * b.r + 0.587 * b.g + 0.114 * b.b);
          y += dy * dy;
          rgb += (a.r - b.r) * (a.r - b.r) + (a.g - b.g) * (a.g - b.g) + (a.b - b.b) * (a.b - b.b);
        }
      }
      const double pixels = decoded.width * decoded.height;
      std::snprintf(expected + n, sizeof expected - static_cast<size_t>(n), ", PSNR-Y %.2f dB, PSNR-RGB %.2f dB",
                    psnr_of(y, pixels), psnr_of(rgb, 3 * pixels));
    }
    EXPECT_EQ(statistics, expected) << output;
    if (c.stages) {
      // Starting at -1 makes a value that was not read fail the sign check below.
      double read = -1, encoded = -1, measured = -1, written = -1;
      EXPECT_EQ(std::sscanf(stages.c_str(), "Stages= read %lfsec, encode %lfsec, measure %lfsec, write %lfsec", &read,
                            &encoded, &measured, &written),
                4)
          << stages;
      EXPECT_GE(std::min({read, encoded, measured, written}), 0) << stages;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StatisticsTest,
                         ::testing::Values(StatisticsCase{"Plain", {}, "a.bmp", false, false},
                                           StatisticsCase{"WithPsnr", {"--psnr"}, "a.bmp", true, false},
                                           StatisticsCase{"Verbose", {"--verbose"}, "a.bmp", true, true},
                                           StatisticsCase{"RateDistortion", {"-Q40", "--psnr"}, "a.bmp", true, false},
                                           // Bits per pixel of the image read, PSNR over what the grid keeps.
                                           StatisticsCase{"Cropped", {"-r", "--psnr"}, "crop.bmp", true, false}),
                         [](const ::testing::TestParamInfo<StatisticsCase>& tp) { return tp.param.name; });

TEST_F(ConsoleTest, VerboseDecodeTimesItsStages) {
  const test::ProgramResult r = test::run_program(dir_, {"d", "--verbose", "x.tlm", "o.bmp"});
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t at = r.out.find("\nStages= ");
  ASSERT_NE(at, std::string::npos) << r.out;
  double read = -1, decoded = -1, written = -1;
  int used = 0;
  const std::string stages = r.out.substr(at + 1);
  // %n stores the characters consumed and does not count towards the 3. It is reached only if the
  // text before it matches, so used equals the full length only when nothing follows the Stages
  // line.
  EXPECT_EQ(std::sscanf(stages.c_str(), "Stages= read %lfsec, decode %lfsec, write %lfsec\n%n", &read, &decoded,
                        &written, &used),
            3);
  EXPECT_EQ(used, static_cast<int>(stages.size()));
  EXPECT_GE(std::min({read, decoded, written}), 0);
  EXPECT_EQ(test::run_program(dir_, {"e", "--quiet", "--verbose", "a.bmp", "q.tlm"}).err,
            "TOLM: --quiet and --verbose exclude each other\n");
}

}  // namespace
}  // namespace tolm
