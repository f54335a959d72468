// SPDX-License-Identifier: BSD-3-Clause
// Whole-program tests of many files at once (--out-dir): the same bytes as
// one file at a time, failures that stop no other file, refusals before any
// work, and the summary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "e2e/program.h"
#include "support/image_files.h"
#include "support/test_images.h"
#include "tolm/imageio.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;

// Runs the program with --out-dir over a folder of generated images and checks its exit status,
// console text and output files. The fixture fills in/ and records the name of what it writes, and
// args() turns that record into a command line, so a test that wants further inputs adds them
// before the run. Reference outputs come from one-file runs kept in one/, so a batch is measured
// against the program itself. Runs start in the temporary folder, which is why names in arguments
// and messages are relative to it.
const std::string banner = "[[ Lirren ]] version 0.00e\n";

// Inputs of every kind read, small ones and one of more than 2 Mi pixels
// (which gets every thread to itself); named by what they are.
class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    fs::create_directory(dir_ + "/in");
    fs::create_directory(dir_ + "/out");
    fs::create_directory(dir_ + "/one");
    for (uint32_t k = 0; k < 6; ++k) add("p" + std::to_string(k) + ".bmp", test::bmp_bytes(image(k)));
    add("q.ppm", test::ppm_bytes(image(7)));
    if (format_built_in(ImageFormat::png)) add("r.png", test::build_png(image(8), {}).bytes);
    if (format_built_in(ImageFormat::jpeg)) add("s.jpg", test::build_jpeg(image(9), {}).bytes);
    // 1800 x 1200 is 2,160,000 pixels, just over the 2,097,152 of 2 Mi. Both sides are multiples
    // of 8, so this file brings no crop note either.
    add("large.bmp", test::bmp_bytes(test::make_pattern_image(1800, 1200, 10)));
  }
  // Sides stay multiples of 8 for every k: k = 0 gives 64 x 48 and k = 9 gives 136 x 120. Nothing
  // is cropped, so tests can expect an empty standard error.
  static RgbImage image(uint32_t k) { return test::make_pattern_image(64 + 8 * k, 48 + 8 * k, k); }
  // The order of calls is the order of the inputs on the command line, which the tests of listed
  // messages depend on.
  void add(const std::string& name, const std::vector<uint8_t>& bytes) {
    test::write_bytes(dir_ + "/in/" + name, bytes);
    names_.push_back("in/" + name);
  }
  // The inputs go last, so front must already hold the command letter and --out-dir with its
  // value.
  std::vector<std::string> args(const std::vector<std::string>& front) const {
    std::vector<std::string> a = front;
    a.insert(a.end(), names_.begin(), names_.end());
    return a;
  }
  // Outputs drop the input's folder: in/p0.bmp becomes out/p0.bmp.tlm. Two inputs of the same base
  // name therefore collide.
  static std::string base(const std::string& name) { return fs::path(name).filename().string(); }
  test::TempDir temp_;
  std::string dir_;
  std::vector<std::string> names_;
};

TEST_F(BatchTest, WritesTheBytesOfOneFileAtATime) {
  for (const char* threads : {"-T1", "-T0", "-T3"}) {
    // Emptied for each thread setting, or files left by the pass before could satisfy the
    // comparison.
    fs::remove_all(dir_ + "/out");
    fs::create_directory(dir_ + "/out");
    const test::ProgramResult r = test::run_program(dir_, args({"e", threads, "--out-dir", "out"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string& name : names_) {
      const std::string one = "one/" + base(name) + ".tlm";
      // Made in the first pass and reused by the later ones, so the three thread settings are held
      // to the same reference bytes.
      if (!fs::exists(dir_ + "/" + one)) {
        ASSERT_EQ(test::run_program(dir_, {"e", name, one}).status, 0) << name;
      }
      EXPECT_EQ(test::read_bytes(dir_ + "/out/" + base(name) + ".tlm"), test::read_bytes(dir_ + "/" + one))
          << name << " " << threads;
    }
  }
  // And back: every compressed file decoded, as one at a time.
  std::vector<std::string> tlm = {"d", "--out-dir", "out"};
  // Decoding adds .bmp to the whole name, as in out/p0.bmp.tlm.bmp, so these outputs do not meet
  // the .tlm files still lying in out/.
  for (const std::string& name : names_) tlm.push_back("one/" + base(name) + ".tlm");
  const test::ProgramResult d = test::run_program(dir_, tlm);
  ASSERT_EQ(d.status, 0) << d.err;
  for (const std::string& name : names_) {
    const std::string one = "one/" + base(name) + ".tlm";
    ASSERT_EQ(test::run_program(dir_, {"d", one, one + ".bmp"}).status, 0);
    EXPECT_EQ(test::read_bytes(dir_ + "/out/" + base(name) + ".tlm.bmp"), test::read_bytes(dir_ + "/" + one + ".bmp"))
        << name;
  }
}

TEST_F(BatchTest, ADamagedFileAmongGoodOnesFailsAloneAndIsListed) {
  add("damaged.bmp", {'B', 'M', 1, 2});
  // Put in as a bare name, without add(), so that no such file exists. It stands third and the
  // damaged file last, which fixes the order of the two messages below.
  names_.insert(names_.begin() + 2, "in/missing.png");
  const test::ProgramResult r = test::run_program(dir_, args({"e", "--out-dir", "out"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "TOLM: 'in/missing.png': cannot open 'in/missing.png': No such file or directory\n"
            "TOLM: 'in/damaged.bmp': not a BMP file: it ends inside its header\n");
  uint64_t in = 0, out = 0;
  // With PNG and JPEG built in, done reaches 10: six p files, q, r, s and the large one. The sizes
  // of the two failed inputs are left out of both sums.
  size_t done = 0;
  for (const std::string& name : names_) {
    const std::string output = dir_ + "/out/" + base(name) + ".tlm";
    if (name == "in/missing.png" || name == "in/damaged.bmp") {
      EXPECT_FALSE(fs::exists(output)) << name;
      continue;
    }
    ASSERT_TRUE(fs::exists(output)) << name;
    in += fs::file_size(dir_ + "/" + name);
    out += fs::file_size(output);
    ++done;
  }
  // Banner, closing line, summary.
  char summary[128];
  std::snprintf(summary, sizeof summary, "Files= %zu done, 2 failed, %llu bytes in, %llu bytes out\n", done,
                static_cast<unsigned long long>(in), static_cast<unsigned long long>(out));
  ASSERT_EQ(r.out.rfind(banner + "Total= ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(", Compression ratio= "), std::string::npos);
  // The search starts just past the banner's own line break and so finds the end of the Total=
  // line. Comparing the whole rest means nothing may follow the summary.
  EXPECT_EQ(r.out.substr(r.out.find('\n', banner.size()) + 1), summary);
}

TEST_F(BatchTest, NotesAreListedInTheOrderOfTheInputs) {
  // crop2 is named before crop1, so a listing sorted by name would fail. 70 x 50 loses 6 columns
  // and 2 rows, 75 x 60 loses 3 and 4.
  add("crop2.bmp", test::bmp_bytes(test::make_pattern_image(70, 50, 2)));
  add("crop1.bmp", test::bmp_bytes(test::make_pattern_image(75, 60, 1)));
  // Repeated because files worked on at the same time may finish in a different order from run to
  // run.
  for (int run = 0; run < 3; ++run) {
    const test::ProgramResult r = test::run_program(dir_, args({"e", "--out-dir", "out"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "TOLM: 'in/crop2.bmp': note: 70 x 50 cropped to 64 x 48 to fit 8 x 8 blocks\n"
              "TOLM: 'in/crop1.bmp': note: 75 x 60 cropped to 72 x 56 to fit 8 x 8 blocks\n");
  }
}

TEST_F(BatchTest, RefusesBeforeAnyWork) {
  fs::create_directory(dir_ + "/other");
  test::write_bytes(dir_ + "/other/p0.bmp", {1});
  // Image bytes under a .tlm name: the refusal has to come from what the file holds, since its
  // name would allow replacing it.
  test::write_bytes(dir_ + "/photo.bmp.tlm", test::bmp_bytes(image(1)));
  test::write_bytes(dir_ + "/photo.bmp", test::bmp_bytes(image(1)));
  test::write_bytes(dir_ + "/plain", {1});
  // A link in the output folder that makes two outputs one file.
  fs::create_directory(dir_ + "/linked");
  // The target is relative to linked/ and does not exist yet. Writing p0's output through the link
  // would create p1.bmp.tlm, the very name p1's output takes.
  fs::create_symlink("p1.bmp.tlm", dir_ + "/linked/p0.bmp.tlm");
  // A compressed file where a decode's output would go.
  const std::vector<uint8_t> tlm = encode(image(1), {}).value();
  test::write_bytes(dir_ + "/x.tlm", tlm);
  fs::create_directory(dir_ + "/decoded");
  test::write_bytes(dir_ + "/decoded/x.tlm.bmp", tlm);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 goes with a command line that is refused as it stands, status 1 with an output folder
  // that is missing or is a plain file.
  const Case cases[] = {
      {{"e", "--out-dir", "out", "in/p0.bmp", "in/p1.bmp", "other/p0.bmp"},
       2,
       "TOLM: 'in/p0.bmp' and 'other/p0.bmp' would both be written to 'out/p0.bmp.tlm'\n"},
      {{"e", "--out-dir", ".", "in/p0.bmp", "photo.bmp"},
       2,
       "TOLM: './photo.bmp.tlm' is an image; not replacing it with a TLM file\n"},
      {{"e", "--out-dir", "linked", "in/p0.bmp", "in/p1.bmp"},
       2,
       "TOLM: 'in/p0.bmp' and 'in/p1.bmp' would both be written to 'linked/p1.bmp.tlm'\n"},
      {{"d", "--out-dir", "decoded", "x.tlm"},
       2,
       "TOLM: 'decoded/x.tlm.bmp' is a TLM file; not replacing it with an image\n"},
      {{"e", "--out-dir", "nowhere", "in/p0.bmp"}, 1, "TOLM: --out-dir 'nowhere': No such file or directory\n"},
      {{"e", "--out-dir", "plain", "in/p0.bmp"}, 1, "TOLM: --out-dir 'plain': not a folder\n"},
      {{"e", "--out-dir", "out", "in/p0.bmp", "-"},
       2,
       "TOLM: standard input cannot be one of the inputs of --out-dir\n"},
      {{"i", "--out-dir", "out", "in/p0.bmp"}, 2, "TOLM: --out-dir is for e and d\n"},
      {{"e", "--out-dir", "out"}, 2, "TOLM: no input file\n"},
  };
  for (const Case& c : cases) {
    const test::ProgramResult r = test::run_program(dir_, c.args);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("Total="), std::string::npos) << r.out;
  }
  // Several cases name good inputs together with this folder, so one encode begun before its
  // refusal would show here.
  EXPECT_TRUE(fs::is_empty(dir_ + "/out"));
  EXPECT_FALSE(fs::exists(dir_ + "/linked/p1.bmp.tlm"));
  EXPECT_EQ(test::read_bytes(dir_ + "/decoded/x.tlm.bmp"), tlm);
}

TEST_F(BatchTest, ATerminalShowsOneProgressLineForTheBatch) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal to stand for a terminal";
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  test::ProgramSpec spec;
  spec.dir = dir_;
  spec.args = {"e", "--out-dir", "out", "in/p0.bmp", "in/p1.bmp", "in/p2.bmp"};
  spec.output_file = ::ptsname(master);
  const test::ProgramResult r = test::run_program(spec);
  ASSERT_EQ(r.status, 0) << r.err;
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  std::string shown;
  char buffer[4096];
  // Nothing is read until the program has ended, so its text has to fit the terminal's buffer. The
  // non-blocking read ends the loop once that is drained, where a blocking one could wait.
  for (ssize_t got; (got = ::read(master, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<size_t>(got));
  ::close(master);
  // One line rewritten in place, file by file, then the closing lines; no
  // percentage of a file's own encode.
  for (int k = 0; k <= 3; ++k) EXPECT_NE(shown.find(std::to_string(k) + "/3 files\r"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("  0%\r"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Files= 3 done, 0 failed"), std::string::npos) << shown;
}

}  // namespace
}  // namespace tolm
