// SPDX-License-Identifier: BSD-3-Clause
// Whole-program tests of what the program prints beside its data: --quiet,
// and the statistics of an encode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/program.h"
#include "support/test_images.h"
#include "tolm/imageio.h"

namespace tolm {
namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    test::write_bytes(dir_ + "/a.bmp", test::bmp_bytes(test::make_pattern_image(64, 48, 3)));
    test::write_bytes(dir_ + "/crop.bmp", test::bmp_bytes(test::make_pattern_image(70, 50, 3)));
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
  EXPECT_EQ(test::read_bytes(dir_ + "/o.tlm"), tlm_);
  // With the data on standard output, standard output holds the data alone.
  const test::ProgramResult data = test::run_program(dir_, {"e", "--quiet", "a.bmp", "-"});
  EXPECT_EQ(data.status, 0);
  EXPECT_EQ(data.out, std::string(tlm_.begin(), tlm_.end()));
  EXPECT_EQ(data.err, "");
}

}  // namespace
}  // namespace tolm
