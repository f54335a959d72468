// SPDX-License-Identifier: BSD-3-Clause
// Whole-program tests of standard input and output: "-" as the input reads
// an image (or a TLM file) from standard input, "-" as the output writes the
// data to standard output, and the program's own lines then go to standard
// error. The bytes are those of the same run on files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/program.h"
#include "support/image_files.h"
#include "support/test_images.h"
#include "tolm/imageio.h"

namespace tolm {
namespace {

const std::string banner = "[[ Lirren ]] version 0.00e\n";

std::string text_of(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// The console text of a run: the banner, progress ended by a line break (for
// an encode), then lines that each start as given.
bool console_text(const std::string& text, bool encode) {
  if (text.rfind(banner, 0) != 0) return false;
  size_t at = banner.size();
  if (encode) {
    const size_t end = text.find("%\r\n", at);
    if (end == std::string::npos) return false;
    at = end + 3;
  }
  return text.compare(at, 7, "Total= ") == 0 && text.back() == '\n';
}

class StreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    image_ = test::make_pattern_image(64, 48, 7);
    bmp_ = test::bmp_bytes(image_);
    test::write_bytes(dir_ + "/a.bmp", bmp_);
    tlm_ = encode(image_, {}).value();
    test::write_bytes(dir_ + "/x.tlm", tlm_);
    ASSERT_EQ(test::run_program(dir_, {"d", "x.tlm", "x.bmp"}).status, 0);
    decoded_ = test::read_bytes(dir_ + "/x.bmp");
  }
  test::ProgramResult run(const std::vector<std::string>& args, const std::vector<uint8_t>* input = nullptr,
                          const std::string& output_file = "", bool append = false) {
    test::ProgramSpec spec;
    spec.dir = dir_;
    spec.args = args;
    if (input) spec.input = *input;
    spec.output_file = output_file;
    spec.append_output = append;
    return test::run_program(spec);
  }
  test::TempDir temp_;
  std::string dir_;
  RgbImage image_;
  std::vector<uint8_t> bmp_, tlm_, decoded_;
};

TEST_F(StreamsTest, AnImageFromStandardInputEncodesAsTheFileDoes) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> kinds = {{"BMP", bmp_}, {"PPM", test::ppm_bytes(image_)}};
  if (format_built_in(ImageFormat::png)) kinds.push_back({"PNG", test::build_png(image_, {}).bytes});
  for (const auto& [kind, bytes] : kinds) {
    const test::ProgramResult r = run({"e", "-", "in.tlm"}, &bytes);
    ASSERT_EQ(r.status, 0) << kind << ": " << r.err;
    EXPECT_EQ(r.err, "") << kind;
    EXPECT_TRUE(console_text(r.out, true)) << kind << ": " << r.out;
    EXPECT_EQ(test::read_bytes(dir_ + "/in.tlm"), tlm_) << kind;
  }
}

TEST_F(StreamsTest, DataOnStandardOutputPutsTheProgramsLinesOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    const std::vector<uint8_t>* input;
    const std::vector<uint8_t>* output;
    bool encode;
  };
  const Case cases[] = {
      {{"e", "a.bmp", "-"}, nullptr, &tlm_, true},   {{"e", "-", "-"}, &bmp_, &tlm_, true},
      {{"e", "-m", "-", "-"}, &bmp_, nullptr, true}, {{"d", "x.tlm", "-"}, nullptr, &decoded_, false},
      {{"d", "-", "-"}, &tlm_, &decoded_, false},    {{"e", "a.bmp", "/dev/stdout"}, nullptr, &tlm_, true},
  };
  for (const Case& c : cases) {
    const std::string what = c.args[0] + " " + c.args[c.args.size() - 2] + " " + c.args.back();
    const test::ProgramResult r = run(c.args, c.input);
    ASSERT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_TRUE(console_text(r.err, c.encode)) << what << ": " << r.err;
    if (c.output) {
      EXPECT_EQ(r.out, text_of(*c.output)) << what;
    } else {
      EXPECT_EQ(r.out.rfind("TLM", 0), 0u) << what;
    }
  }
  // And from standard input to a file, the lines stay on standard output.
  const test::ProgramResult d = run({"d", "-", "in.bmp"}, &tlm_);
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(console_text(d.out, false)) << d.out;
  EXPECT_EQ(test::read_bytes(dir_ + "/in.bmp"), decoded_);
  const test::ProgramResult i = run({"i", "-"}, &tlm_);
  ASSERT_EQ(i.status, 0) << i.err;
  EXPECT_EQ(i.out.rfind(banner + "file '-': " + std::to_string(tlm_.size()) + " bytes\n", 0), 0u) << i.out;
}

TEST_F(StreamsTest, DevStdoutLeadingToAFileGetsTheDataAlone) {
  // The shell's redirection: the program writes through the open file, not
  // a new file renamed over it, which the shell's descriptor would miss.
  const test::ProgramResult r = run({"e", "a.bmp", "/dev/stdout"}, nullptr, dir_ + "/redirected.tlm");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(console_text(r.err, true)) << r.err;
  EXPECT_EQ(test::read_bytes(dir_ + "/redirected.tlm"), tlm_);
}

TEST_F(StreamsTest, AFailedRunLeavesTheFileDevStdoutLeadsToAsItWas) {
  // `>> existing` hands the program a file that already holds data: a run
  // that fails writes nothing to it, let alone empties it.
  const std::vector<uint8_t> cut(tlm_.begin(), tlm_.begin() + static_cast<std::ptrdiff_t>(tlm_.size() / 2));
  test::write_bytes(dir_ + "/cut.tlm", cut);
  const std::vector<uint8_t> kept = {'k', 'e', 'e', 'p'};
  test::write_bytes(dir_ + "/existing", kept);
  const test::ProgramResult r = run({"d", "cut.tlm", "/dev/stdout"}, nullptr, dir_ + "/existing", true);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("TOLM: the file is truncated: stream "), std::string::npos) << r.err;
  EXPECT_EQ(test::read_bytes(dir_ + "/existing"), kept);
}

TEST_F(StreamsTest, RefusalsAndDamageFromStandardInput) {
  const std::vector<uint8_t> empty, junk = {'G', 'I', 'F', '8', '9', 'a'};
  const std::vector<uint8_t> cut(tlm_.begin(), tlm_.begin() + static_cast<std::ptrdiff_t>(tlm_.size() / 2));
  struct Case {
    std::vector<std::string> args;
    const std::vector<uint8_t>* input;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"e", "-", "o.tlm"}, &empty, 1, "TOLM: not an image file: it is empty\n"},
      {{"e", "-", "o.tlm"}, &junk, 1, "TOLM: not an image file of a kind that is read: BMP, PNG, JPEG, PPM or PGM\n"},
      {{"e", "-", "o.tlm"}, &tlm_, 1, "TOLM: not an image file but a TLM file: decode it with d\n"},
      {{"d", "-", "o.bmp"}, &bmp_, 1, "TOLM: not a TLM file\n"},
      {{"i", "-"}, &cut, 1, "TOLM: the file is truncated: stream "},
  };
  for (const Case& c : cases) {
    const test::ProgramResult r = run(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/o.tlm"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/o.bmp"));
}

// A file the shell redirected in is read as the named file is (a BMP's rows
// where they lie): the same bytes.
TEST_F(StreamsTest, AFileRedirectedInGivesTheBytesOfTheNamedFile) {
  for (const auto& [command, input, expected] :
       {std::tuple<std::string, std::string, std::vector<uint8_t>>{"e", "a.bmp", tlm_}, {"d", "x.tlm", decoded_}}) {
    test::ProgramSpec spec;
    spec.dir = dir_;
    spec.args = {command, "-", "out-" + command};
    spec.input_file = dir_ + "/" + input;
    const test::ProgramResult r = test::run_program(spec);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_bytes(dir_ + "/out-" + command), expected) << command;
  }
}

// A stream is looked at before it is read whole: one that is no file of the
// kind wanted, or whose header claims an image beyond the limits, is refused
// from its first bytes, however much follows.
TEST_F(StreamsTest, AStreamIsRefusedFromItsFirstBytes) {
  constexpr uint64_t MiB = 1 << 20;
  const std::vector<uint8_t> nothing;
  struct Case {
    std::vector<std::string> args;
    const std::vector<uint8_t>* input;  // then 256 MiB of zeros
    std::string err;
  };
  const Case cases[] = {
      {{"e", "-", "o.tlm"}, &nothing, "TOLM: not an image file of a kind that is read: BMP, PNG, JPEG, PPM or PGM\n"},
      {{"d", "-", "o.bmp"}, &nothing, "TOLM: not a TLM file\n"},
      {{"e", "--max-pixels", "100", "-", "o.tlm"},
       &bmp_,
       "TOLM: 64 x 48 is more than 100 pixels; --max-pixels raises the limit\n"},
      {{"d", "--max-pixels", "100", "-", "o.bmp"},
       &tlm_,
       "TOLM: 64 x 48 is more than 100 pixels; --max-pixels raises the limit\n"},
  };
  for (const Case& c : cases) {
    test::ProgramSpec spec;
    spec.dir = dir_;
    spec.args = c.args;
    spec.input = *c.input;
    spec.input_zeros = 256 * MiB;
    const test::ProgramResult r = test::run_program(spec);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    // Read whole, the stream alone would take 256 MiB; a run refused from
    // its first bytes takes what the program itself does (a few MiB, more
    // under the sanitizers).
    EXPECT_LT(r.peak_kib * 1024, 64 * MiB) << c.err << ": peak " << r.peak_kib << " KiB";
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/o.tlm"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/o.bmp"));
}

TEST_F(StreamsTest, DataIsNotWrittenToATerminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal to stand for a terminal";
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  for (const auto& [command, input, message] :
       {std::tuple<std::string, std::string, std::string>{"e", "a.bmp", "compressed"}, {"d", "x.tlm", "image"}}) {
    const test::ProgramResult r = run({command, input, "-"}, nullptr, terminal);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, banner + "TOLM: not writing " + message +
                         " data to a terminal; redirect standard output or name an output file\n");
  }
  // Nothing reached the terminal.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char buffer[64];
  EXPECT_LE(::read(master, buffer, sizeof buffer), 0);
  ::close(master);
}

}  // namespace
}  // namespace tolm
