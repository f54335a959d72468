// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "cli/cli.h"
#include "cli/jobs.h"
#include "cli/option_values.h"
#include "cli/run.h"
#include "cli/texts.h"
#include "support/test_images.h"
#include "tolm/imageio.h"
#include "tolm/version.h"

namespace tolm::cli {
namespace {

// Expected text is spelled out here and compared with what run() prints, so a change of a single
// character in the program's banner fails the tests that compare it. It opens standard output for
// a usage error, for the help and the version, and for a command that fails to open its input.
const std::string banner = "[[ Lirren ]] version 0.00e\n";
// Compared byte for byte after the banner. A usage error must print exactly banner + usage, while
// the help prints the same text and goes on with the list under "[all options]", so the help test
// matches this only as a prefix.
const std::string usage =
    "  usage: TOLM <dei> [-/fmrv] <infile> [outfile]\n"
    "<command>\n"
    "    D: decode to BMP (to PNG or PPM when outfile ends in .png, .ppm or .pnm)\n"
    "    E: encode to TLM (infile: BMP, PNG, JPEG, PPM or PGM)\n"
    "    I: show the header, streams and blocks of a TLM file\n"
    "[options]\n"
    "    -F: fast compression mode (but low compression ratio)\n"
    "    -M: more compression ratio (but slow compression speed)\n"
    "    -R: restrain down-sampling (but low compression ratio)\n"
    "    -Vn: Lirren depth [n=0~4] (default=2) (*)\n"
    "[example]\n"
    "    Encode: TOLM e -m -v0 in.bmp out.tlm\n"
    "    Decode: TOLM d in.tlm out.bmp\n"
    "\n"
    "(*) Lirren depth: '0' is best quality but slow. '4' is best compression rate.\n"
    "TOLM -h or --help shows this text, TOLM --version the version.\n";

// What one run() leaves behind. The two streams are kept apart because the tests check that notes
// and errors go to the error stream and leave standard output as it would be without them.
struct RunOutput {
  int status;
  std::string out, err;
};

// Runs the program inside the test process with string streams in place of the real ones. The
// arguments start at the command and hold no program name, so an empty list stands for TOLM typed
// alone.
RunOutput run_args(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int status = run(args, out, err);
  return {status, out.str(), err.str()};
}

// The message need only occur somewhere in the error line. A case may therefore give the first
// words of a reason, or the whole line with its "TOLM: " in front.
struct UsageCase {
  std::vector<std::string> args;
  std::string message;
};

// Serves two lists of cases: the general one just below, and the one for the effort and deblocking
// options further down. A refusal added to either gets the same checks.
class UsageTest : public ::testing::TestWithParam<UsageCase> {};

// The file names in the cases need not exist. A wrong line has to be refused before a file is
// opened; had the parser let one through, the run would go on to the file, and a failed open gives
// exit_failure instead of exit_usage.
TEST_P(UsageTest, PrintsBannerAndUsageAndExitsWithTwo) {
  RunOutput r = run_args(GetParam().args);
  EXPECT_EQ(r.status, exit_usage);
  EXPECT_EQ(r.out, banner + usage);
  // rfind with position 0 can match only at the very start, so the result 0 means that the line
  // begins with the prefix.
  EXPECT_EQ(r.err.rfind("TOLM: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  // One newline means one reason and nothing else on the error stream. A line that also draws a
  // warning about an unknown option prints two lines and can't be a case here; "e -h" is checked
  // in a test of its own for that reason.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

// A first name is the input, a second the output, and from a third on the line is refused with the
// names after the input listed. Standard input needs a named output because the default output
// name is built from the input's. The extension check on a decode's output ignores case, as
// OUT.JPEG and a.Tiff show. Unlike -V, which reads a missing number as 0, -Q and -T are refused
// without one.
INSTANTIATE_TEST_SUITE_P(
    WrongOrMissingArguments, UsageTest,
    ::testing::Values(
        UsageCase{{}, "missing arguments"}, UsageCase{{"e"}, "missing arguments"},
        UsageCase{{"d"}, "missing arguments"}, UsageCase{{"i"}, "missing arguments"},
        UsageCase{{"x", "a.bmp"}, "unknown command 'x': use e to encode, d to decode or i to inspect"},
        // The letters this program added take exactly a number, so that a
        // habit of other encoders ("-q 80") writes no file named 80.
        UsageCase{{"e", "g.bmp", "-q", "80"}, "TOLM: -Q needs a quality from 0 to 100, as in -Q80"},
        UsageCase{{"e", "-Q", "g.bmp"}, "TOLM: -Q needs a quality from 0 to 100, as in -Q80"},
        UsageCase{{"e", "/q", "g.bmp"}, "TOLM: -Q needs a quality from 0 to 100, as in -Q80"},
        UsageCase{{"e", "-Q60abc", "g.bmp"}, "TOLM: -Q needs a quality from 0 to 100, as in -Q80"},
        UsageCase{{"e", "-quality", "g.bmp"}, "TOLM: -Q needs a quality from 0 to 100, as in -Q80"},
        UsageCase{{"e", "-Q-", "g.bmp"}, "TOLM: -Q needs a quality from 0 to 100, as in -Q80"},
        UsageCase{{"d", "-T", "g.tlm"}, "TOLM: -T needs a number of threads (0: every hardware thread), as in -T4"},
        UsageCase{{"e", "-threads", "g.bmp"},
                  "TOLM: -T needs a number of threads (0: every hardware thread), as in -T4"},
        UsageCase{{"ee", "a.bmp"}, "unknown command 'ee'"}, UsageCase{{"", "a.bmp"}, "unknown command ''"},
        UsageCase{{"-v", "a.bmp"}, "unknown command '-v'"}, UsageCase{{"e", "-f", "-v3"}, "no input file"},
        UsageCase{{"d", "/v3", "/f"}, "no input file"},
        UsageCase{{"e", "a.bmp", "b.tlm", "c.tlm"}, "more than one output name: 'b.tlm', 'c.tlm'"},
        UsageCase{{"e", "a.bmp", "b.bmp", "c.bmp", "d.bmp"}, "more than one output name: 'b.bmp', 'c.bmp', 'd.bmp'"},
        UsageCase{{"d", "-m", "a.tlm", "b.bmp", "/srv/c.bmp"}, "more than one output name: 'b.bmp', '/srv/c.bmp'"},
        UsageCase{{"i", "a.tlm", "b.tlm"}, "more than one input name: 'a.tlm', 'b.tlm'"},
        UsageCase{{"e", "-"}, "name the output (- for standard output) when the input is standard input"},
        UsageCase{{"d", "-m", "-"}, "name the output (- for standard output) when the input is standard input"},
        // A decode does not write a BMP under the name of a format it cannot write.
        UsageCase{{"d", "x.tlm", "out.jpg"}, "TOLM: cannot write JPEG files; name the output .bmp, .png, .ppm or .pam"},
        UsageCase{{"d", "x.tlm", "OUT.JPEG"},
                  "TOLM: cannot write JPEG files; name the output .bmp, .png, .ppm or .pam"},
        UsageCase{{"d", "x.tlm", "a.webp"}, "TOLM: cannot write WebP files; name the output .bmp, .png, .ppm or .pam"},
        UsageCase{{"d", "-m", "x.tlm", "a.gif"},
                  "TOLM: cannot write GIF files; name the output .bmp, .png, .ppm or .pam"},
        UsageCase{{"d", "x.tlm", "a.tif"}, "TOLM: cannot write TIFF files; name the output .bmp, .png, .ppm or .pam"},
        UsageCase{{"d", "x.tlm", "a.Tiff"}, "TOLM: cannot write TIFF files; name the output .bmp, .png, .ppm or .pam"},
        UsageCase{{"d", "x.tlm", "a.avif"}, "TOLM: cannot write AVIF files; name the output .bmp, .png, .ppm or .pam"},
        UsageCase{{"d", "x.tlm", "a.jxl"},
                  "TOLM: cannot write JPEG XL files; name the output .bmp, .png, .ppm or .pam"}));

// The short -h is help only in the command's place. The long forms are also recognised after a
// command, which the long option test checks.
TEST(HelpAndVersion, PrintTheUsageOrTheVersionAndExitWithZero) {
  for (const char* flag : {"-h", "--help"}) {
    RunOutput r = run_args({flag});
    EXPECT_EQ(r.status, exit_success);
    // The usage text, then the list of every option.
    EXPECT_EQ(r.out.rfind(banner + usage + "[all options]\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  // What follows --version is not complained about: the extra word leaves the error stream empty
  // and the status at success.
  RunOutput r = run_args({"--version", "ignored"});
  EXPECT_EQ(r.status, exit_success);
  EXPECT_EQ(r.out, banner + "TOLM " + TOLM_VERSION_STRING + "\n");
  EXPECT_EQ(r.err, "");
  // Elsewhere on the line they are options like any other.
  RunOutput later = run_args({"e", "-h"});
  // Two things happen on this line: -h draws a warning and is skipped, then the missing input
  // decides the status. The warning comes out first, ahead of the reason.
  EXPECT_EQ(later.status, exit_usage);
  EXPECT_EQ(later.err, "TOLM: ignoring unknown option '-h'\nTOLM: no input file\n");
}

// Gives a float as text so that the tables can hold readable numbers. %g drops trailing zeros, so
// 1700 shows as "1700", while a value of ten digits turns to exponent form: 2147483648 shows as
// "2.147484e+09". The longest result, with sign, point and exponent, is far below 32 characters.
std::string shown(float quality) {
  char text[32];
  std::snprintf(text, sizeof text, "%.7g", quality);
  return text;
}

// The output expected is the name after the defaults are filled in: the input plus .tlm for e, the
// input plus .bmp for d, empty for i, and the given name unchanged when there is one.
struct ParseCase {
  std::vector<std::string> args;
  Command command;
  std::string quality;  // as printed with seven significant digits
  SearchMode mode;
  bool restrain;
  std::string input, output;
};

class OptionTest : public ::testing::TestWithParam<ParseCase> {};

// Only the parser runs, so no file is touched. Because all the fields are compared in each case, a
// case about one option also shows that it left the other settings at their defaults.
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

// Short forms for the columns of the table below. S is what a line with neither -F nor -M gives;
// when both are present, the later one counts.
constexpr Command E = Command::encode;
constexpr Command D = Command::decode;
constexpr SearchMode S = SearchMode::standard;
constexpr SearchMode F = SearchMode::fast;
constexpr SearchMode M = SearchMode::thorough;

// A depth n gives 350 * n + 77.77778 after n is clamped to 0..4: -v9 is read as 4 and gives
// 1477.778, -v-3 is read as 0 and gives 77.77778. Digits are read up to the first other character,
// so -v+4x9 is 4. -W sets the value itself, negative ones included, and the later of -V and -W
// wins. With a slash the form is stricter: -vx is depth 0, but /vx is ignored and the default
// 777.7778 stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionTest,
    ::testing::Values(
        ParseCase{{"e", "a.bmp"}, E, "777.7778", S, false, "a.bmp", "a.bmp.tlm"},
        ParseCase{{"E", "a.bmp"}, E, "777.7778", S, false, "a.bmp", "a.bmp.tlm"},
        ParseCase{{"d", "a.tlm"}, D, "777.7778", S, false, "a.tlm", "a.tlm.bmp"},
        ParseCase{{"D", "in.tlm", "out.bmp"}, D, "777.7778", S, false, "in.tlm", "out.bmp"},
        ParseCase{{"e", "-v9", "a.bmp"}, E, "1477.778", S, false, "a.bmp", "a.bmp.tlm"},
        ParseCase{{"e", "-v-3", "a.bmp"}, E, "77.77778", S, false, "a.bmp", "a.bmp.tlm"},
        ParseCase{{"e", "-v", "a.bmp"}, E, "77.77778", S, false, "a.bmp", "a.bmp.tlm"},
        ParseCase{{"e", "-vx", "a.bmp"}, E, "77.77778", S, false, "a.bmp", "a.bmp.tlm"},
        ParseCase{{"e", "-V1", "a.bmp"}, E, "427.7778", S, false, "a.bmp", "a.bmp.tlm"},
        ParseCase{{"e", "/v 3", "a.bmp"}, E, "1127.778", S, false, "a.bmp", "a.bmp.tlm"},
        ParseCase{{"e", "/v3", "/f", "a.bmp"}, E, "1127.778", F, false, "a.bmp", "a.bmp.tlm"},
        ParseCase{{"e", "/W1700", "a.bmp"}, E, "1700", S, false, "a.bmp", "a.bmp.tlm"},
        ParseCase{{"e", "/w-5", "/M", "a.bmp"}, E, "-5", M, false, "a.bmp", "a.bmp.tlm"},
        ParseCase{{"e", "/v", "a.bmp"}, E, "77.77778", S, false, "a.bmp", "a.bmp.tlm"},
        ParseCase{{"e", "/vx", "/var", "a.bmp"}, E, "777.7778", S, false, "a.bmp", "a.bmp.tlm"},
        ParseCase{{"e", "/data/in.bmp", "/srv/img/x.tlm"}, E, "777.7778", S, false, "/data/in.bmp", "/srv/img/x.tlm"},
        ParseCase{{"e", "/x.bmp", "-r"}, E, "777.7778", S, true, "/x.bmp", "/x.bmp.tlm"},
        ParseCase{{"e", "/v3.bmp", "/f.tlm"}, E, "777.7778", S, false, "/v3.bmp", "/f.tlm"},
        ParseCase{{"d", "/data/c.tlm"}, D, "777.7778", S, false, "/data/c.tlm", "/data/c.tlm.bmp"},
        ParseCase{{"i", "-f", "/data/c.tlm"}, Command::inspect, "777.7778", F, false, "/data/c.tlm", ""},
        ParseCase{{"e", "-v+4x9", "a.bmp"}, E, "1477.778", S, false, "a.bmp", "a.bmp.tlm"},
        ParseCase{{"e", "-w5", "-v3", "a.bmp"}, E, "1127.778", S, false, "a.bmp", "a.bmp.tlm"},
        ParseCase{{"e", "-v3", "-w5", "a.bmp"}, E, "5", S, false, "a.bmp", "a.bmp.tlm"},
        ParseCase{{"e", "-W-20", "a.bmp"}, E, "-20", S, false, "a.bmp", "a.bmp.tlm"},
        ParseCase{{"e", "-w99999999999", "a.bmp"}, E, "2.147484e+09", S, false, "a.bmp", "a.bmp.tlm"},
        ParseCase{{"e", "-f", "-m", "a.bmp"}, E, "777.7778", M, false, "a.bmp", "a.bmp.tlm"},
        ParseCase{{"e", "-m", "-f", "a.bmp"}, E, "777.7778", F, false, "a.bmp", "a.bmp.tlm"},
        ParseCase{{"e", "-r", "a.bmp", "o.tlm"}, E, "777.7778", S, true, "a.bmp", "o.tlm"},
        ParseCase{{"e", "a.bmp", "o.tlm", "/R"}, E, "777.7778", S, true, "a.bmp", "o.tlm"},
        // "-" is standard input or output, no longer an option ignored.
        ParseCase{{"e", "-x", "-", "a.tlm"}, E, "777.7778", S, false, "-", "a.tlm"},
        ParseCase{{"d", "x.tlm", "-"}, D, "777.7778", S, false, "x.tlm", "-"},
        ParseCase{{"e", "/data/in.bmp", "a.bmp"}, E, "777.7778", S, false, "/data/in.bmp", "a.bmp"},
        ParseCase{{"d", "-R", "-m", "x.tlm"}, D, "777.7778", M, true, "x.tlm", "x.tlm.bmp"},
        // Names without one of the refused extensions stay BMP, as e's names stay.
        ParseCase{{"d", "x.tlm", "out.jpg.bmp"}, D, "777.7778", S, false, "x.tlm", "out.jpg.bmp"},
        ParseCase{{"d", "x.jpg"}, D, "777.7778", S, false, "x.jpg", "x.jpg.bmp"},
        ParseCase{{"e", "a.bmp", "a.jpg"}, E, "777.7778", S, false, "a.bmp", "a.jpg"}));

// --size, --bpp and --target-psnr fill the library's target, with the
// option as given for the program's lines; what they refuse, as the line is
// read.
TEST(TargetOptions, FillTheTargetOrAreRefusedAsTheLineIsRead) {
  using Kind = EncodeTarget::Kind;
  // For a refused line only the reason is compared; kind, value and strict in such a row are
  // fillers that the loop does not look at.
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    double value;
    bool strict;
    std::string refused;  // the usage reason, "" for a line read
  };
  // The suffixes k and M are decimal, so 50k is 50000 and not 51200, and --size alone takes them:
  // --bpp 2k is refused. A size is cut to whole bytes, 999.9 to 999. Zero and negative values are
  // refused, and so is a second target, even the same option given twice.
  const Case cases[] = {
      {{"e", "--size", "20000", "a.bmp"}, Kind::bytes, 20000, false, ""},
      {{"e", "--size=50k", "a.bmp"}, Kind::bytes, 50000, false, ""},
      {{"e", "--size", "1.5M", "--strict", "a.bmp"}, Kind::bytes, 1.5e6, true, ""},
      {{"e", "--size", "999.9", "a.bmp"}, Kind::bytes, 999, false, ""},
      {{"e", "a.bmp", "--bpp", "0.75"}, Kind::bits_per_pixel, 0.75, false, ""},
      {{"e", "--target-psnr", "38.5", "a.bmp"}, Kind::psnr_y, 38.5, false, ""},
      {{"e", "--size", "0", "a.bmp"},
       Kind::none,
       0,
       false,
       "--size takes a number of bytes (k: thousands, M: millions), not '0'"},
      {{"e", "--size", "12q", "a.bmp"},
       Kind::none,
       0,
       false,
       "--size takes a number of bytes (k: thousands, M: millions), not '12q'"},
      {{"e", "--bpp", "-1", "a.bmp"}, Kind::none, 0, false, "--bpp takes a number of bits per pixel, not '-1'"},
      {{"e", "--bpp", "2k", "a.bmp"}, Kind::none, 0, false, "--bpp takes a number of bits per pixel, not '2k'"},
      {{"e", "--target-psnr", "x", "a.bmp"}, Kind::none, 0, false, "--target-psnr takes a PSNR in dB, not 'x'"},
      {{"e", "--size", "5k", "--bpp", "1", "a.bmp"},
       Kind::none,
       0,
       false,
       "give one of --size, --bpp and --target-psnr, once"},
      {{"e", "--size", "5k", "--size", "6k", "a.bmp"},
       Kind::none,
       0,
       false,
       "give one of --size, --bpp and --target-psnr, once"},
      {{"d", "--size", "5k", "a.tlm"}, Kind::none, 0, false, "--size is for e"},
      {{"e", "a.bmp", "--size"}, Kind::none, 0, false, "--size needs a value"},
      {{"e", "--strict=1", "a.bmp"}, Kind::none, 0, false, "--strict takes no value"},
  };
  for (const Case& c : cases) {
    const CommandLine line = parse_command_line(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Checked before the split below, so an accepted line must also have an empty reason.
    EXPECT_EQ(line.usage_reason, c.refused);
    // A refusal turns the command into usage, which keeps run() from acting on a half-read line.
    // Nothing is promised about the target of such a line, so the other checks are skipped.
    if (!c.refused.empty()) {
      EXPECT_EQ(line.command, Command::usage);
      continue;
    }
    EXPECT_EQ(line.options.target.kind, c.kind);
    // Exact comparison works because these values have exact binary forms: 0.75 and 38.5 are sums
    // of powers of two, and 1.5M comes to the whole number 1500000.
    EXPECT_EQ(line.options.target.value, c.value);
    EXPECT_EQ(line.options.target.strict, c.strict);
    // The option's own spelling is kept beside the target for use in messages; the check asks only
    // that it was filled in with a long option.
    EXPECT_EQ(line.target_option.rfind("--", 0), 0u);
  }
}

// -Qn selects the rate-distortion encoder at quality n, clamped to 0..100;
// the last of -Q, -V and -W decides the encoder; -F and -M set only the
// standard encoder's search; -R holds for both.
struct ModeCase {
  // Holds the options alone; the test puts the command before them and the input name after.
  // rd_quality is compared in standard mode too, because a later -V changes the encoder without
  // resetting the number that -Q stored.
  std::vector<std::string> args;
  EncoderMode mode;
  int rd_quality;
};

class EncoderModeTest : public ::testing::TestWithParam<ModeCase> {};

// The case {"-Q50", "-V3"} becomes the line "e -Q50 -V3 a.bmp": -Q picks the rate-distortion
// encoder and stores 50, then -V switches back to the standard one, and the 50 stays.
TEST_P(EncoderModeTest, FollowsTheLastQualityOption) {
  const ModeCase& c = GetParam();
  std::vector<std::string> args = {"e"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back("a.bmp");
  const CommandLine line = parse_command_line(args);
  EXPECT_EQ(line.options.mode, c.mode);
  EXPECT_EQ(line.options.rd_quality, c.rd_quality);
}

constexpr EncoderMode RD = EncoderMode::rate_distortion;
constexpr EncoderMode ST = EncoderMode::standard;
// Taken from the library's defaults instead of being written as a number, so the case without
// options follows a change of that default.
const int default_rd = EncodeOptions{}.rd_quality;

// Out-of-range numbers are clamped, not refused: 101 and 99999999999 give 100, and -5 gives 0. "-Q
// 60" is a single argument with a blank inside it; the same text split into two arguments is a
// usage error.
INSTANTIATE_TEST_SUITE_P(Cases, EncoderModeTest,
                         ::testing::Values(ModeCase{{}, ST, default_rd}, ModeCase{{"-Q0"}, RD, 0},
                                           ModeCase{{"-Q100"}, RD, 100}, ModeCase{{"-q37"}, RD, 37},
                                           ModeCase{{"-Q101"}, RD, 100}, ModeCase{{"-Q99999999999"}, RD, 100},
                                           ModeCase{{"-Q-5"}, RD, 0}, ModeCase{{"/Q50"}, RD, 50},
                                           ModeCase{{"-Q 60"}, RD, 60}, ModeCase{{"-Q50", "-V3"}, ST, 50},
                                           ModeCase{{"-Q50", "-W100"}, ST, 50}, ModeCase{{"-V3", "-Q20"}, RD, 20},
                                           ModeCase{{"-Q20", "-f"}, RD, 20}, ModeCase{{"-m", "-Q20", "-r"}, RD, 20}));

// -M after -Q is recorded but does not bring the standard encoder back, as -V or -W in that place
// would.
TEST(EncoderMode, RestrainAndSearchOptionsStayBesideTheRateDistortionMode) {
  const CommandLine line = parse_command_line({"e", "-r", "-Q30", "-m", "a.bmp"});
  EXPECT_EQ(line.options.mode, EncoderMode::rate_distortion);
  EXPECT_TRUE(line.options.restrain);
  EXPECT_EQ(line.options.search_mode, SearchMode::thorough);
}

// The threshold is a float, so the default and level 2 are compared by their bits. Printed digits
// could agree while the last bits differ, and a line with -V2 would then not have the same setting
// as a line without it.
TEST(QualityLevels, MatchTheSinglePrecisionValues) {
  EXPECT_EQ(std::bit_cast<uint32_t>(EncodeOptions{}.quality), 0x444271C7u);
  EXPECT_EQ(std::bit_cast<uint32_t>(quality_for_level(2)), 0x444271C7u);
  const char* expected[] = {"77.77778", "427.7778", "777.7778", "1127.778", "1477.778"};
  for (int level = 0; level <= 4; ++level) {
    EXPECT_EQ(shown(quality_for_level(level)), expected[level]) << level;
  }
  // The sum is taken in single precision, not rounded from the decimal text.
  EXPECT_EQ(quality_for_level(1), static_cast<float>(350) + 77.77778f);
  // Levels outside 0..4 take the nearest end, which is what lets the parser accept -v9 and -v-3.
  EXPECT_EQ(quality_for_level(9), quality_for_level(4));
  EXPECT_EQ(quality_for_level(-3), quality_for_level(0));
}

// Leading blanks are skipped, one sign is taken, and digits are read until something else comes.
// Where no digit follows, as after a second sign or a blank behind the sign, the result is 0 and
// not an error, so callers that need a number have to check the form themselves.
TEST(OptionNumber, ReadsLikeTheClassicDecimalParser) {
  EXPECT_EQ(parse_option_number(""), 0);
  EXPECT_EQ(parse_option_number("  \t-12abc"), -12);
  EXPECT_EQ(parse_option_number("+7"), 7);
  EXPECT_EQ(parse_option_number("--7"), 0);
  EXPECT_EQ(parse_option_number("- 7"), 0);
  // A number beyond the range of int stops at its end instead of wrapping round. This is why
  // -w99999999999 gives about 2.147484e+09 in the option table, and why a huge negative thread
  // count is reported as -2147483648.
  EXPECT_EQ(parse_option_number("-99999999999"), INT_MIN);
}

// Only the parser is called, since no file of this name is needed. The output must come to 5004
// characters, which shows that adding the extension cuts nothing off either.
TEST(LongNames, AreHeldWholeWithoutALimit) {
  const std::string name(5000, 'n');
  CommandLine line = parse_command_line({"e", name});
  EXPECT_EQ(line.input, name);
  EXPECT_EQ(line.output, name + ".tlm");
}

// These lines are well formed, so they pass the parser and fail at the file: the status is
// exit_failure, the usage text is not printed, and the error is one line that names the file and
// the system's reason.
TEST(FailedCommands, ReportOneErrorLineAndExitWithOne) {
  const test::TempDir temp;
  const std::string missing = temp.path() + "/missing.bmp";  // an absolute name
  RunOutput enc = run_args({"e", missing});
  EXPECT_EQ(enc.status, exit_failure);
  EXPECT_EQ(enc.out, banner);
  EXPECT_EQ(enc.err, "TOLM: cannot open '" + missing + "': No such file or directory\n");
  // A failed encode must not leave an output behind, not even an empty one under the default name.
  EXPECT_FALSE(std::filesystem::exists(missing + ".tlm"));

  RunOutput dec = run_args({"d", temp.path() + "/missing.tlm"});
  EXPECT_EQ(dec.status, exit_failure);
  // A decode prints its time line even when it fails, unlike e and i, whose output is the banner
  // alone. The time differs from run to run, so only the start and the end of the line are
  // compared.
  EXPECT_EQ(dec.out.rfind(banner + "Total= ", 0), 0u) << dec.out;
  EXPECT_EQ(dec.out.back(), '\n');
  EXPECT_NE(dec.out.find("sec\n"), std::string::npos);
  EXPECT_EQ(dec.err, "TOLM: cannot open '" + temp.path() + "/missing.tlm': No such file or directory\n");

  RunOutput inspect = run_args({"i", temp.path() + "/missing.tlm"});
  EXPECT_EQ(inspect.status, exit_failure);
  EXPECT_EQ(inspect.out, banner);
  // Same file name and same cause, so i must give the very message that d gave.
  EXPECT_EQ(inspect.err, dec.err);
}

// The argument as typed, and whether it should count as an option, a name, or a word to skip with
// a warning.
struct ArgumentCase {
  std::string arg;
  ArgumentKind kind;
};

// A dash starts an option unless it stands alone, whatever follows it. After a slash come three
// questions in order: is it an option letter, alone or with a whole number up to the end; if not,
// does it hold a dot or another slash, which makes it a name; if neither, it is ignored.
TEST(Arguments, SlashStartsAnOptionOnlyInAnOptionsForm) {
  constexpr ArgumentKind option = ArgumentKind::option, name = ArgumentKind::name, ignored = ArgumentKind::ignored;
  // Two rows traced: in "/v3.bmp" the number ends at the dot, so it is not an option, and the dot
  // makes it a name. In "/tmp" the letter t is followed by no number, and there is no dot or
  // second slash, so it is ignored. "/t" with digits, as in "/T4", is an option.
  const ArgumentCase cases[] = {{"/f", option},
                                {"/F", option},
                                {"/M", option},
                                {"/r", option},
                                {"/v3", option},
                                {"/V", option},
                                {"/v-3", option},
                                {"/v 3", option},
                                {"/W1700", option},
                                {"/w1700", option},
                                {"/T4", option},
                                {"/q", option},
                                {"/data/in.bmp", name},
                                {"/srv/img/x.tlm", name},
                                {"/x.bmp", name},
                                {"/v3.bmp", name},
                                {"/f.tlm", name},
                                {"/var/tmp", name},
                                {"/root/a", name},
                                {"/mnt/", name},
                                {"/fast/x", name},
                                {"//", name},
                                {"/.", name},
                                {"/tmp", ignored},
                                {"/vx", ignored},
                                {"/var", ignored},
                                {"/fm", ignored},
                                {"/", ignored},
                                {"/v+", ignored},
                                {"/3", ignored},
                                {"-f", option},
                                {"-q", option},
                                {"-", name},
                                {"--", option},
                                {"-data/in.bmp", option},
                                {"in.bmp", name},
                                {"./in.bmp", name},
                                {"", name},
                                {"v3", name}};
  // The quotes in the message keep the empty argument visible when its row fails.
  for (const ArgumentCase& c : cases) EXPECT_EQ(classify_argument(c.arg), c.kind) << "'" << c.arg << "'";
}

// The letters of the original program keep its rule, but a word the rule
// shortens, and a bare depth, say how they were read.
TEST(Arguments, AWordReadAsALetterGetsANote) {
  // A note comes from letters left over or a number left out, not from clamping alone: -v-3 is
  // silent although it ends at depth 0. For -v9x the note gives both the number read, 9, and the
  // depth used, 4.
  const struct {
    std::string arg;
    std::string note;  // "" for none
  } cases[] = {{"-mt", "TOLM: note: '-mt' is read as -M, the thorough search\n"},
               {"-metadata", "TOLM: note: '-metadata' is read as -M, the thorough search\n"},
               {"-fast", "TOLM: note: '-fast' is read as -F, the fast search\n"},
               {"-resize", "TOLM: note: '-resize' is read as -R, restrained down-sampling\n"},
               {"-verbose", "TOLM: note: '-verbose' is read as -V0, depth 0\n"},
               {"-v", "TOLM: note: '-v' is read as -V0, depth 0\n"},
               {"/v", "TOLM: note: '/v' is read as -V0, depth 0\n"},
               {"-v9x", "TOLM: note: '-v9x' is read as -V9, depth 4\n"},
               {"-w", "TOLM: note: '-w' is read as -W0, threshold 0\n"},
               {"-m", ""},
               {"-v3", ""},
               {"-V 3", ""},
               {"-v-3", ""},
               {"-W1700", ""}};
  // The input does not exist, so each run stops right after its notes and the error stream holds
  // the note, if there is one, and the open error.
  const test::TempDir temp;
  const std::string missing = temp.path() + "/missing.bmp";
  for (const auto& c : cases) {
    const RunOutput r = run_args({"e", c.arg, missing});
    EXPECT_EQ(r.status, exit_failure) << c.arg;
    EXPECT_EQ(r.err, c.note + "TOLM: cannot open '" + missing + "': No such file or directory\n") << c.arg;
  }
  // Read as before: the note changes nothing of the settings.
  EXPECT_EQ(parse_command_line({"e", "-mt", "a.bmp"}).options.search_mode, SearchMode::thorough);
  EXPECT_EQ(parse_command_line({"e", "-verbose", "a.bmp"}).options.quality, quality_for_level(0));
  EXPECT_TRUE(parse_command_line({"e", "-resize", "a.bmp"}).options.restrain);
}

// Unknown options do not stop the run: it goes on to the missing file and ends with exit_failure,
// not exit_usage. The warnings keep the order of the arguments and come before the error; -f and
// -T3 are known and draw none.
TEST(Arguments, UnknownOptionsAreIgnoredWithOneLineEach) {
  const test::TempDir temp;
  const std::string missing = temp.path() + "/missing.bmp";
  RunOutput r = run_args({"e", "-x", missing, "/tmp", "-f", "/x", "-T3"});
  EXPECT_EQ(r.status, exit_failure);
  EXPECT_EQ(r.out, banner);  // standard output as without them
  EXPECT_EQ(r.err,
            "TOLM: ignoring unknown option '-x'\n"
            "TOLM: ignoring unknown option '/tmp'\n"
            "TOLM: ignoring unknown option '/x'\n"
            "TOLM: cannot open '" +
                missing + "': No such file or directory\n");
  // The thread count is a known letter for both commands.
  RunOutput d = run_args({"d", "-T2", "/t8", temp.path() + "/missing.tlm"});
  EXPECT_EQ(d.err.find("ignoring"), std::string::npos) << d.err;
  // The letter may be small, and the number reaches the encode options unchanged.
  EXPECT_EQ(parse_command_line({"e", "-t6", "a.bmp"}).options.threads, 6);
}

// An argument that starts with "--" is a long option the program knows, or a
// usage error: never a name, never ignored.
TEST(LongOptions, AnUnknownOneIsAUsageErrorNotANameOrAWarning) {
  const test::TempDir temp;
  const std::string a = temp.path() + "/a.bmp";
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  // The reason names the option without its value, so "--quality=80" and "--quality 80" read
  // alike. Case counts here, unlike with the single letters: --Max-pixels is unknown. A known long
  // option earlier on the line does not hide an unknown one after it.
  const Case cases[] = {
      {{"e", a, "--quality", "80"}, "unknown option '--quality'; TOLM --help lists the options"},
      {{"e", "--quality=80", a}, "unknown option '--quality'; TOLM --help lists the options"},
      {{"d", a, "--Max-pixels", "5"}, "unknown option '--Max-pixels'; TOLM --help lists the options"},
      {{"i", "---", a}, "unknown option '---'; TOLM --help lists the options"},
      {{"e", a, "--max-pixels=1", "--x"}, "unknown option '--x'; TOLM --help lists the options"},
  };
  for (const Case& c : cases) {
    const RunOutput r = run_args(c.args);
    EXPECT_EQ(r.status, exit_usage) << c.args[1];
    EXPECT_EQ(r.out, banner + usage) << c.args[1];
    EXPECT_EQ(r.err, "TOLM: " + c.reason + "\n") << c.args[1];
  }
  // Had the unknown option merely been skipped, the 80 behind it would have become the output
  // name. Both the working directory and the input's directory are checked for such a file.
  EXPECT_FALSE(std::filesystem::exists("80"));
  EXPECT_FALSE(std::filesystem::exists(temp.path() + "/80"));
  // Known ones, in both forms; "--" makes the arguments after it names.
  EXPECT_EQ(parse_command_line({"e", "--max-pixels", "7", "a.bmp"}).max_pixels, 7u);
  EXPECT_EQ(parse_command_line({"e", "a.bmp", "--max-pixels=8"}).max_pixels, 8u);
  // After the bare "--" the leading dashes lose their meaning: one argument becomes the input and
  // the next the output, with no warning for either.
  const CommandLine names = parse_command_line({"e", "--", "--odd.bmp", "-x.tlm"});
  EXPECT_EQ(names.command, Command::encode);
  EXPECT_EQ(names.input, "--odd.bmp");
  EXPECT_EQ(names.output, "-x.tlm");
  EXPECT_TRUE(names.unknown_options.empty());
  // Unlike -h, which counts only in the first place, the long form turns a complete encode line
  // into a request for help.
  EXPECT_EQ(parse_command_line({"e", "a.bmp", "--help"}).command, Command::help);
  EXPECT_EQ(parse_command_line({"d", "--version", "a.tlm"}).command, Command::version);
}

// Both sides are rounded down to whole blocks, 8 wide and 8 high, or 4 high when down-sampling is
// restrained. For 451 x 300 that is 56 * 8 = 448 by 37 * 8 = 296; restrained, the height is 75 * 4
// = 300 and nothing is lost there. A size that fits already gives an empty note.
TEST(CropNote, SaysWhatTheBlockGridTakes) {
  struct Case {
    int32_t w, h;
    bool restrain;
    std::string note;
  };
  const Case cases[] = {
      {451, 300, false, "note: 451 x 300 cropped to 448 x 296 to fit 8 x 8 blocks (--keep-size keeps it whole)"},
      {451, 300, true, "note: 451 x 300 cropped to 448 x 300 to fit 8 x 4 blocks (--keep-size keeps it whole)"},
      {448, 302, true, "note: 448 x 302 cropped to 448 x 300 to fit 8 x 4 blocks (--keep-size keeps it whole)"},
      {448, 296, false, ""},
      {448, 300, true, ""},
      {23, 23, false, "note: 23 x 23 cropped to 16 x 16 to fit 8 x 8 blocks (--keep-size keeps it whole)"},
      {15, 100, false, ""},  // too small: the error says what is left
      {100, 23, true, "note: 100 x 23 cropped to 96 x 20 to fit 8 x 4 blocks (--keep-size keeps it whole)"}};
  for (const Case& c : cases) EXPECT_EQ(crop_note(c.w, c.h, c.restrain), c.note) << c.w << " x " << c.h;
}

// The lines follow a fixed order whatever the order of the fields: the turn first, then grey, the
// profile and the metadata. Kinds of metadata share one line, in the order in which they were
// found.
TEST(InputNotes, SayWhatTheTlmFileDoesNotKeepOneLineEach) {
  struct Case {
    std::string name;
    ImageNotes notes;
    std::vector<std::string> lines;
  };
  const std::string keeps = " (--no-orient keeps the stored order)";
  // An orientation alone gives no line; the note depends on orientation_applied, since it reports
  // a turn that was made and not a tag that was seen.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"alpha, which is kept", {.alpha = true}, {}},
      {"profile", {.icc_profile = true}, {"note: the ICC profile is not kept"}},
      {"one kind", {.metadata = {"EXIF"}}, {"note: metadata (EXIF) is not kept"}},
      {"kinds in order", {.metadata = {"text", "XMP", "comment"}}, {"note: metadata (text, XMP, comment) is not kept"}},
      {"grey", {.greyscale = true}, {"note: a greyscale image is stored as colour"}},
      {"orientation found, not applied", {.orientation = 6}, {}},
      {"orientation 1", {.orientation = 1}, {}},
      {"everything",
       {.alpha = true,
        .icc_profile = true,
        .metadata = {"EXIF", "XMP"},
        .greyscale = true,
        .orientation = 6,
        .orientation_applied = true},
       {"note: rotated 90 degrees clockwise as its EXIF orientation 6 asks" + keeps,
        "note: a greyscale image is stored as colour", "note: the ICC profile is not kept",
        "note: metadata (EXIF, XMP) is not kept"}},
  };
  for (const Case& c : cases) EXPECT_EQ(input_notes(c.notes), c.lines) << c.name;
  // The last argument says whether alpha is kept. The same flag that passed silently above gives a
  // note once it is false.
  EXPECT_EQ(input_notes({.alpha = true}, {}, false),
            std::vector<std::string>{"note: the alpha channel is dropped (--no-alpha)"});

  // Entry i describes orientation i + 2, so orientation 6 finds turns[4], a quarter turn
  // clockwise. Orientation 1 has no entry because it asks for no turn.
  const std::string turns[] = {
      "mirrored left to right",          "rotated 180 degrees",
      "mirrored top to bottom",          "mirrored left to right and rotated 90 degrees anticlockwise",
      "rotated 90 degrees clockwise",    "mirrored left to right and rotated 90 degrees clockwise",
      "rotated 90 degrees anticlockwise"};
  for (int orientation = 2; orientation <= 8; ++orientation) {
    const ImageNotes notes{.orientation = orientation, .orientation_applied = true};
    EXPECT_EQ(input_notes(notes),
              std::vector<std::string>{"note: " + turns[orientation - 2] + " as its EXIF orientation " +
                                       std::to_string(orientation) + " asks" + keeps});
  }
}

// The option takes no value, so wherever it stands the two names must still be read as input and
// output; a parser that took the next argument as its value would lose one of them.
TEST(NoOrient, KeepsTheStoredOrderWhereverItStands) {
  EXPECT_TRUE(parse_command_line({"e", "a.jpg"}).apply_orientation);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"e", "--no-orient", "a.jpg", "o.tlm"},
                                               {"e", "a.jpg", "--no-orient", "o.tlm"},
                                               {"e", "a.jpg", "o.tlm", "--no-orient"}}) {
    const CommandLine line = parse_command_line(args);
    EXPECT_EQ(line.command, Command::encode);
    EXPECT_FALSE(line.apply_orientation);
    EXPECT_EQ(line.input, "a.jpg");
    EXPECT_EQ(line.output, "o.tlm");
    EXPECT_TRUE(line.unknown_options.empty());
  }
  // A decode accepts it as it accepts the encode's other options.
  const CommandLine decode = parse_command_line({"d", "--no-orient", "a.tlm"});
  EXPECT_EQ(decode.command, Command::decode);
  EXPECT_TRUE(decode.unknown_options.empty());
  EXPECT_EQ(decode.output, "a.tlm.bmp");
}

// The count 0 is stored as 0 and not replaced by the number of hardware threads while the line is
// read. A decode takes the same letter without a warning.
TEST(ThreadOption, SetsTheThreadCountOfAnEncodeAndIsAcceptedByADecode) {
  for (const auto& [arg, threads] : {std::pair<std::string, int>{"-T4", 4}, {"/t1", 1}, {"-T0", 0}}) {
    const CommandLine line = parse_command_line({"e", arg, "a.bmp"});
    EXPECT_EQ(line.options.threads, threads) << arg;
    EXPECT_EQ(line.input, "a.bmp") << arg;
  }
  const CommandLine decode = parse_command_line({"d", "-T3", "a.tlm"});
  EXPECT_EQ(decode.command, Command::decode);
  EXPECT_EQ(decode.input, "a.tlm");
}

TEST(ThreadOption, ANegativeCountIsAUsageErrorAndAHugeOneIsClampedWithANote) {
  const test::TempDir temp;
  const std::string missing = temp.path() + "/missing.bmp";
  const std::string cannot_open = "TOLM: cannot open '" + missing + "': No such file or directory\n";
  const std::string most = std::to_string(most_threads());
  // Four times the hardware threads, with 1024 as the ceiling: a machine with 8 gives 32, one with
  // 512 gives 1024. The test asks the program for the limit because it differs between machines.
  EXPECT_EQ(most_threads(), std::min(4 * default_thread_count(), 1024));
  struct Case {
    std::string arg;
    int status;
    std::string err;
  };
  // The limit itself passes without a note, so the clamp starts one above it. 100000 is over the
  // ceiling of 1024 on any machine and is sure to draw the note. A negative count ends the run
  // before the file is tried, which is why those rows lack the open error.
  const Case cases[] = {
      {"-T-1", exit_usage, "TOLM: the thread count of -T must be 0 (every hardware thread) or more, not -1\n"},
      {"/t-5", exit_usage, "TOLM: the thread count of -T must be 0 (every hardware thread) or more, not -5\n"},
      {"-T-99999999999", exit_usage,
       "TOLM: the thread count of -T must be 0 (every hardware thread) or more, not -2147483648\n"},
      {"-T" + most, exit_failure, cannot_open},
      {"-T100000", exit_failure,
       "TOLM: note: -T100000 is more threads than can help here; using " + most + "\n" + cannot_open},
      {"-T2147483647", exit_failure,
       "TOLM: note: -T2147483647 is more threads than can help here; using " + most + "\n" + cannot_open},
  };
  for (const Case& c : cases) {
    for (const char* command : {"e", "d"}) {
      const RunOutput r = run_args({command, c.arg, missing});
      EXPECT_EQ(r.status, c.status) << c.arg;
      EXPECT_EQ(r.err, c.err) << command << " " << c.arg;
    }
  }
  int threads = 100000;
  // clamp_threads changes its argument in place and returns the note, so a caller has to pass the
  // variable it goes on to use.
  EXPECT_NE(clamp_threads(threads), "");
  EXPECT_EQ(threads, most_threads());
}

// -En sets the rate-distortion encoder's effort, with -Q or a target only;
// --deblock is the decode's.
INSTANTIATE_TEST_SUITE_P(
    EffortAndDeblock, UsageTest,
    ::testing::Values(
        UsageCase{{"e", "-E3", "a.bmp"}, "-E sets the effort of the rate-distortion encoder: give it with -Q"},
        UsageCase{{"e", "-Q50", "-V2", "-E3", "a.bmp"},
                  "-E sets the effort of the rate-distortion encoder: give it with -Q"},
        UsageCase{{"d", "-E3", "a.tlm"}, "-E sets the effort of the rate-distortion encoder: give it with -Q"},
        UsageCase{{"e", "-Q50", "-E0", "a.bmp"}, "the effort of -E must be 1 (fastest) to 9 (smallest files), not 0"},
        UsageCase{{"e", "-Q50", "-E10", "a.bmp"}, "the effort of -E must be 1 (fastest) to 9 (smallest files), not 10"},
        UsageCase{{"e", "-Q50", "-E", "a.bmp"}, "-E needs an effort from 1 to 9, as in -E3"},
        UsageCase{{"e", "-Q50", "-E5x", "a.bmp"}, "-E needs an effort from 1 to 9, as in -E3"},
        UsageCase{{"e", "--deblock", "a.bmp"}, "--deblock is for d"},
        UsageCase{{"i", "--deblock", "a.tlm"}, "--deblock is for d"}));

// The effort is 5 unless given. -E may come before or after -Q, because the need for a
// rate-distortion encode is judged on the whole line; a size target meets that need without -Q.
TEST(EffortOption, SetsTheEffortBesideQualityOrATarget) {
  struct Case {
    std::vector<std::string> args;
    int effort;
  };
  for (const Case& c :
       {Case{{"e", "-Q50", "a.bmp"}, 5}, Case{{"e", "-Q50", "-E1", "a.bmp"}, 1}, Case{{"e", "-e9", "-Q10", "a.bmp"}, 9},
        Case{{"e", "/E7", "/Q10", "a.bmp"}, 7}, Case{{"e", "--size", "30k", "-E2", "a.bmp"}, 2}}) {
    const CommandLine line = parse_command_line(c.args);
    EXPECT_EQ(line.command, Command::encode) << line.usage_reason;
    EXPECT_EQ(line.options.effort, c.effort) << c.args[1];
  }
  EXPECT_TRUE(parse_command_line({"d", "--deblock", "a.tlm"}).deblock);
  EXPECT_FALSE(parse_command_line({"d", "a.tlm"}).deblock);
}

// One encoded file is decoded three ways: by the library with deblocking, by the program with
// --deblock, and by the program without it. The first two must agree byte for byte, which ties the
// option to the library's setting.
TEST(DeblockOption, WritesTheLibrarysDeblockedDecode) {
  const test::TempDir temp;
  const std::string tlm = temp.path() + "/a.tlm";
  EncodeOptions e;
  e.mode = EncoderMode::rate_distortion;
  e.rd_quality = 20;
  const Result<std::vector<uint8_t>> file = encode(test::corpus_image("chelsea.bmp"), e);
  // An assertion and not an expectation, since the lines below use the file's value.
  ASSERT_TRUE(file.ok());
  test::write_bytes(tlm, file.value());
  DecodeOptions d;
  d.deblock = true;
  ASSERT_TRUE(decode_file(tlm, temp.path() + "/library.bmp", d).ok());
  EXPECT_EQ(run_args({"d", "--deblock", "--quiet", tlm, temp.path() + "/program.bmp"}).status, exit_success);
  EXPECT_EQ(run_args({"d", "--quiet", tlm, temp.path() + "/exact.bmp"}).status, exit_success);
  const std::vector<uint8_t> library = test::read_bytes(temp.path() + "/library.bmp");
  EXPECT_EQ(test::read_bytes(temp.path() + "/program.bmp"), library);
  // Without this check the test would also pass if deblocking changed nothing in the picture, and
  // the comparison above would then say nothing about the option.
  EXPECT_NE(test::read_bytes(temp.path() + "/exact.bmp"), library);
}

}  // namespace
}  // namespace tolm::cli
