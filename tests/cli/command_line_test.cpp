#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "cli/cli.h"
#include "support/test_images.h"

namespace tolm::cli {
namespace {

const std::string banner = "[[ Lirren ]] version 0.00e\n";
const std::string usage =
    "  usage: TOLM <de> [-/fmrv] <infile> [outfile]\n"
    "<command>\n"
    "    D: decode to BMP\n"
    "    E: encode to TLM\n"
    "[options]\n"
    "    -F: fast compression mode (but low compression ratio)\n"
    "    -M: more compression ratio (but slow compression speed)\n"
    "    -R: restrain down-sampling (but low compression ratio)\n"
    "    -Vn: Lirren depth [n=0~4] (default=2) (*)\n"
    "[example]\n"
    "    Encode: TOLM e -m -v0 in.bmp out.tlm\n"
    "    Decode: TOLM d in.tlm out.bmp\n"
    "\n"
    "(*) Lirren depth: '0' is best quality but slow. '4' is best compression rate.\n";

struct RunOutput {
  int status;
  std::string out, err;
};

RunOutput run_args(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int status = run(args, out, err);
  return {status, out.str(), err.str()};
}

struct UsageCase {
  std::vector<std::string> args;
  std::string message;
};

class UsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageTest, PrintsBannerAndUsageAndExitsWithTwo) {
  RunOutput r = run_args(GetParam().args);
  EXPECT_EQ(r.status, exit_usage);
  EXPECT_EQ(r.out, banner + usage);
  EXPECT_EQ(r.err.rfind("TOLM: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

INSTANTIATE_TEST_SUITE_P(WrongOrMissingArguments, UsageTest,
                         ::testing::Values(UsageCase{{}, "missing arguments"}, UsageCase{{"e"}, "missing arguments"},
                                           UsageCase{{"d"}, "missing arguments"},
                                           UsageCase{{"x", "a.bmp"}, "unknown command 'x'"},
                                           UsageCase{{"ee", "a.bmp"}, "unknown command 'ee'"},
                                           UsageCase{{"", "a.bmp"}, "unknown command ''"},
                                           UsageCase{{"e", "-f", "-v3"}, "no input file"},
                                           UsageCase{{"d", "/data/in.tlm"}, "no input file"}));

std::string shown(float quality) {
  char text[32];
  std::snprintf(text, sizeof text, "%.7g", quality);
  return text;
}

struct ParseCase {
  std::vector<std::string> args;
  Command command;
  std::string quality;  // as printed with seven significant digits
  SearchMode mode;
  bool restrain;
  std::string input, output;
};

class OptionTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(OptionTest, SetsValuesAndNames) {
  const ParseCase& c = GetParam();
  CommandLine line = parse_command_line(c.args);
  EXPECT_EQ(line.command, c.command);
  EXPECT_EQ(shown(line.options.quality), c.quality);
  EXPECT_EQ(line.options.search_mode, c.mode);
  EXPECT_EQ(line.options.restrain, c.restrain);
  EXPECT_EQ(line.input, c.input);
  EXPECT_EQ(line.output, c.output);
}

constexpr Command E = Command::encode;
constexpr Command D = Command::decode;
constexpr SearchMode S = SearchMode::standard;
constexpr SearchMode F = SearchMode::fast;
constexpr SearchMode M = SearchMode::thorough;

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionTest,
    ::testing::Values(ParseCase{{"e", "a.bmp"}, E, "777.7778", S, false, "a.bmp", "a.bmp.tlm"},
                      ParseCase{{"E", "a.bmp"}, E, "777.7778", S, false, "a.bmp", "a.bmp.tlm"},
                      ParseCase{{"d", "a.tlm"}, D, "777.7778", S, false, "a.tlm", "a.tlm.bmp"},
                      ParseCase{{"D", "in.tlm", "out.bmp"}, D, "777.7778", S, false, "in.tlm", "out.bmp"},
                      ParseCase{{"e", "a.bmp", "b.tlm", "c.tlm"}, E, "777.7778", S, false, "a.bmp", "c.tlm"},
                      ParseCase{{"e", "-v9", "a.bmp"}, E, "1477.778", S, false, "a.bmp", "a.bmp.tlm"},
                      ParseCase{{"e", "-v-3", "a.bmp"}, E, "77.77778", S, false, "a.bmp", "a.bmp.tlm"},
                      ParseCase{{"e", "-v", "a.bmp"}, E, "77.77778", S, false, "a.bmp", "a.bmp.tlm"},
                      ParseCase{{"e", "-vx", "a.bmp"}, E, "77.77778", S, false, "a.bmp", "a.bmp.tlm"},
                      ParseCase{{"e", "-V1", "a.bmp"}, E, "427.7778", S, false, "a.bmp", "a.bmp.tlm"},
                      ParseCase{{"e", "/v 3", "a.bmp"}, E, "1127.778", S, false, "a.bmp", "a.bmp.tlm"},
                      ParseCase{{"e", "-v+4x9", "a.bmp"}, E, "1477.778", S, false, "a.bmp", "a.bmp.tlm"},
                      ParseCase{{"e", "-w5", "-v3", "a.bmp"}, E, "1127.778", S, false, "a.bmp", "a.bmp.tlm"},
                      ParseCase{{"e", "-v3", "-w5", "a.bmp"}, E, "5", S, false, "a.bmp", "a.bmp.tlm"},
                      ParseCase{{"e", "-W-20", "a.bmp"}, E, "-20", S, false, "a.bmp", "a.bmp.tlm"},
                      ParseCase{{"e", "-w99999999999", "a.bmp"}, E, "2.147484e+09", S, false, "a.bmp", "a.bmp.tlm"},
                      ParseCase{{"e", "-f", "-m", "a.bmp"}, E, "777.7778", M, false, "a.bmp", "a.bmp.tlm"},
                      ParseCase{{"e", "-m", "-f", "a.bmp"}, E, "777.7778", F, false, "a.bmp", "a.bmp.tlm"},
                      ParseCase{{"e", "-r", "a.bmp", "o.tlm"}, E, "777.7778", S, true, "a.bmp", "o.tlm"},
                      ParseCase{{"e", "a.bmp", "o.tlm", "/R"}, E, "777.7778", S, true, "a.bmp", "o.tlm"},
                      ParseCase{{"e", "-q", "-", "a.bmp"}, E, "777.7778", S, false, "a.bmp", "a.bmp.tlm"},
                      ParseCase{{"e", "/data/in.bmp", "a.bmp"}, E, "777.7778", S, false, "a.bmp", "a.bmp.tlm"},
                      ParseCase{{"d", "-R", "-m", "x.tlm"}, D, "777.7778", M, true, "x.tlm", "x.tlm.bmp"}));

TEST(QualityLevels, MatchTheSinglePrecisionValues) {
  EXPECT_EQ(std::bit_cast<uint32_t>(EncodeOptions{}.quality), 0x444271C7u);
  EXPECT_EQ(std::bit_cast<uint32_t>(quality_for_level(2)), 0x444271C7u);
  const char* expected[] = {"77.77778", "427.7778", "777.7778", "1127.778", "1477.778"};
  for (int level = 0; level <= 4; ++level) {
    EXPECT_EQ(shown(quality_for_level(level)), expected[level]) << level;
  }
  // The sum is taken in single precision, not rounded from the decimal text.
  EXPECT_EQ(quality_for_level(1), static_cast<float>(350) + 77.77778f);
  EXPECT_EQ(quality_for_level(9), quality_for_level(4));
  EXPECT_EQ(quality_for_level(-3), quality_for_level(0));
}

TEST(OptionNumber, ReadsLikeTheClassicDecimalParser) {
  EXPECT_EQ(parse_option_number(""), 0);
  EXPECT_EQ(parse_option_number("  \t-12abc"), -12);
  EXPECT_EQ(parse_option_number("+7"), 7);
  EXPECT_EQ(parse_option_number("--7"), 0);
  EXPECT_EQ(parse_option_number("- 7"), 0);
  EXPECT_EQ(parse_option_number("-99999999999"), INT_MIN);
}

TEST(LongNames, AreHeldWholeWithoutALimit) {
  const std::string name(5000, 'n');
  CommandLine line = parse_command_line({"e", name});
  EXPECT_EQ(line.input, name);
  EXPECT_EQ(line.output, name + ".tlm");
}

TEST(FailedCommands, ReportOneErrorLineAndExitWithOne) {
  // Names that start with "/" are options, so the test works with relative names.
  const test::TempDir temp;
  const std::string dir = std::filesystem::relative(temp.path()).string();
  const std::string missing = dir + "/missing.bmp";
  RunOutput enc = run_args({"e", missing});
  EXPECT_EQ(enc.status, exit_failure);
  EXPECT_EQ(enc.out, banner);
  EXPECT_EQ(enc.err, "TOLM: cannot open '" + missing + "': No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(missing + ".tlm"));

  RunOutput dec = run_args({"d", dir + "/missing.tlm"});
  EXPECT_EQ(dec.status, exit_failure);
  EXPECT_EQ(dec.out.rfind(banner + "Total= ", 0), 0u) << dec.out;
  EXPECT_EQ(dec.out.back(), '\n');
  EXPECT_NE(dec.out.find("sec\n"), std::string::npos);
  EXPECT_EQ(dec.err, "TOLM: cannot open '" + dir + "/missing.tlm': No such file or directory\n");
}

TEST(ThreadOption, SetsTheThreadCountOfAnEncodeAndIsAcceptedByADecode) {
  for (const auto& [arg, threads] : {std::pair<std::string, int>{"-T4", 4}, {"/t1", 1}, {"-T0", 0}, {"-T", 0}}) {
    const CommandLine line = parse_command_line({"e", arg, "a.bmp"});
    EXPECT_EQ(line.options.threads, threads) << arg;
    EXPECT_EQ(line.input, "a.bmp") << arg;
  }
  const CommandLine decode = parse_command_line({"d", "-T3", "a.tlm"});
  EXPECT_EQ(decode.command, Command::decode);
  EXPECT_EQ(decode.input, "a.tlm");
}

}  // namespace
}  // namespace tolm::cli
