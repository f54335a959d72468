// SPDX-License-Identifier: BSD-3-Clause
// Whole-program tests: the built TOLM binary on real images.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <tuple>

#include "support/image_files.h"
#include "support/stream_builder.h"
#include "support/test_images.h"
#include "tolm/version.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;

// Runs the built program through the shell, or by fork and exec where a test must signal it, and
// checks exit status, console text and the files left behind. A run returns its texts in this
// struct; the parsers below take an encode's or decode's output apart, because elapsed seconds
// differ between runs and rule out plain comparison. The fixture gives each test a temporary
// folder that also serves as the working directory, and others() finds stray files in it.
// Parameterised suites repeat one check over corpus images, command lines, signals, input kinds
// and orientations. Most references are BMP files or second runs, with pinned digests at the end.
struct ProgramRun {
  int status;
  std::string out, err;
};

// Reads bytes and not lines, so the carriage returns of the progress display reach the parser
// unchanged.
std::string read_text(const fs::path& p) {
  std::vector<uint8_t> b = test::read_bytes(p.string());
  return std::string(b.begin(), b.end());
}

// Runs TOLM in `dir` with the given arguments (names relative to `dir`).
ProgramRun run_tolm(const fs::path& dir, const std::string& args, const std::string& prefix = "") {
  const char* binary = std::getenv("TOLM_BINARY");
  // An ASSERT cannot be used in a function that returns a value, so this check does not stop the
  // run. The fallback name below keeps a null pointer out of the string.
  EXPECT_NE(binary, nullptr) << "TOLM_BINARY is not set";
  // The prefix stands unquoted before the program and must end in a space. It can be a wrapper
  // such as "timeout 60 " or whole shell statements ending in a semicolon. The arguments are
  // unquoted too, so the shell splits them at spaces; the folder's path is in single quotes and
  // must not hold one.
  const std::string command = "cd '" + dir.string() + "' && " + prefix + "'" + (binary ? binary : "TOLM") + "' " +
                              args + " >stdout.txt 2>stderr.txt";
  const int raw = std::system(command.c_str());
  // A shell ended by a signal gives -1, which matches no status that a test expects.
  ProgramRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(dir / "stdout.txt"), read_text(dir / "stderr.txt")};
  // The two capture files lie in the folder under test; left there, they would be reported by
  // others() and by the listings of later checks.
  fs::remove(dir / "stdout.txt");
  fs::remove(dir / "stderr.txt");
  return r;
}

const std::string banner = "[[ Lirren ]] version 0.00e\n";

// The seconds of a closing line "Total= S.SSSsec" (and the ratio after it for
// an encode), or -1 when the text is not exactly such a line.
struct Closing {
  // Negative values mark a line that did not parse. Callers test seconds >= 0, which holds for a
  // real run however short.
  double seconds = -1, ratio = -1;
  uint64_t output_bytes = 0;  // from the statistics line after an encode's
};

Closing parse_closing(const std::string& line, bool with_ratio) {
  Closing c;
  char tail[8] = {};
  int used = 0;
  if (with_ratio) {
    // The percent sign is read by a conversion of its own, so the count of 3 proves that it is
    // there. %n stores how much was consumed and does not add to the count.
    if (std::sscanf(line.c_str(), "Total= %lfsec, Compression ratio= %lf%1[%]%n", &c.seconds, &c.ratio, tail, &used) !=
        3) {
      return {};
    }
  } else if (std::sscanf(line.c_str(), "Total= %lfsec%n", &c.seconds, &used) != 1) {
    return {};
  }
  // Three decimals, and nothing after the line but its newline.
  const std::string number = line.substr(7, line.find("sec") - 7);
  // "0.123" is the shortest number accepted: five characters with the point fourth from the end.
  // sscanf counts conversions and not literal text, so a missing "sec" still counts as 1 in the
  // decode form; used then stays 0 and the comparison with a lone line break fails.
  if (number.size() < 5 || number[number.size() - 4] != '.' || line.substr(used) != "\n") return {};
  return c;
}

// Splits an encode's console text into its progress values, closing line and
// statistics line; the progress, when there is any, ends with a line break of
// its own.
bool parse_encode_output(const std::string& out, std::vector<int>& progress, Closing& closing) {
  // progress is appended to and keeps what was read before a failure, so callers hand in an empty
  // vector and use it after a true result.
  if (out.rfind(banner, 0) != 0) return false;
  size_t at = banner.size();
  // One progress value takes five characters: a number right-aligned in three, a percent sign and
  // a carriage return, as in "  7%" or " 42%" before the return.
  while (out.size() >= at + 5 && out[at + 3] == '%' && out[at + 4] == '\r') {
    progress.push_back(std::stoi(out.substr(at, 3)));
    // The value is formatted again and compared, which refuses forms that stoi would take, such as
    // "007" or a number aligned to the left.
    if (out.substr(at, 3) != (progress.back() < 10    ? "  "
                              : progress.back() < 100 ? " "
                                                      : "") +
                                 std::to_string(progress.back())) {
      return false;
    }
    at += 5;
  }
  // Without progress the closing line follows the banner directly, and an empty line there would
  // be an error.
  if (!progress.empty()) {
    if (out.compare(at, 1, "\n") != 0) return false;
    ++at;
  }
  const size_t end = out.find('\n', at);
  if (end == std::string::npos) return false;
  // The line is passed with its line break, because parse_closing insists on finding one at the
  // end.
  closing = parse_closing(out.substr(at, end + 1 - at), true);
  unsigned long long bytes = 0;
  double bpp = 0;
  int used = 0;
  const std::string statistics = out.substr(end + 1);
  // A line break in a scanf format matches any run of white space, even none. Comparing used with
  // the size of the text makes sure that nothing follows the statistics line.
  if (std::sscanf(statistics.c_str(), "Output= %llu bytes, %lf bpp\n%n", &bytes, &bpp, &used) != 2 ||
      used != static_cast<int>(statistics.size())) {
    return false;
  }
  closing.output_bytes = bytes;
  // The result of parse_closing is judged here: a closing line that did not parse has left seconds
  // at -1.
  return closing.seconds >= 0;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_.path(); }
  // Keeps the corpus file's own name, so the default output name follows from it: chelsea.bmp
  // gives chelsea.bmp.tlm.
  void copy_corpus(const std::string& name) { fs::copy_file(fs::path(TOLM_CORPUS_DIR) / name, dir_ / name); }
  // Files in the directory other than the given ones.
  std::vector<std::string> others(const std::set<std::string>& known) const {
    std::vector<std::string> extra;
    // Looks at the top level only, where a folder counts as an entry too. A known name that does
    // not exist is no error, so a test may list files that it wrote only in some builds.
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (!known.count(e.path().filename().string())) extra.push_back(e.path().filename().string());
    }
    return extra;
  }
  test::TempDir temp_;
  fs::path dir_;
};

// The option is pasted into the command line as it stands; an empty one means the defaults.
struct EncodeCase {
  std::string image, option;
};

class CorpusCliTest : public CliTest, public ::testing::WithParamInterface<EncodeCase> {};

TEST_P(CorpusCliTest, EncodesAndDecodesWithTheClosingLines) {
  const EncodeCase& c = GetParam();
  copy_corpus(c.image);
  ProgramRun enc = run_tolm(dir_, "e " + c.option + " " + c.image);
  ASSERT_EQ(enc.status, 0) << enc.err;
  // The only line on standard error is the note of what cropping takes.
  const RgbImage source = test::corpus_image(c.image);
  // With -r a block unit is 4 rows high and not 8, so fewer rows may be lost: a height of 300
  // keeps 296 rows by eights and all 300 by fours. Columns go by eights in both cases.
  const int32_t unit_y = c.option == "-r" ? 4 : 8;
  const int32_t kept_x = source.width / 8 * 8, kept_y = source.height / unit_y * unit_y;
  // An image that already fits the grid must bring no note at all, so the expectation depends on
  // the corpus image and on the option.
  if (kept_x == source.width && kept_y == source.height) {
    EXPECT_EQ(enc.err, "");
  } else {
    EXPECT_EQ(enc.err, "TOLM: note: " + std::to_string(source.width) + " x " + std::to_string(source.height) +
                           " cropped to " + std::to_string(kept_x) + " x " + std::to_string(kept_y) + " to fit 8 x " +
                           std::to_string(unit_y) + " blocks (--keep-size keeps it whole)\n");
  }
  // The banner, progress values rising from 0, each written once, then a
  // line break and the closing line.
  std::vector<int> progress;
  Closing closing;
  ASSERT_TRUE(parse_encode_output(enc.out, progress, closing)) << enc.out;
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 0);
  // adjacent_find looks for a neighbouring pair whose left value is at least the right one.
  // Finding none proves that the values rise strictly, with no repeats.
  EXPECT_EQ(std::adjacent_find(progress.begin(), progress.end(), std::greater_equal<int>()), progress.end());
  EXPECT_LT(progress.back(), 100);
  const std::string tlm = c.image + ".tlm";
  ASSERT_TRUE(fs::exists(dir_ / tlm));
  // The printed ratio is the compressed size as a percentage of the input file's size, so smaller
  // is better: 50,000 bytes from 400,000 are 12.5%.
  const double ratio =
      100.0 * static_cast<double>(fs::file_size(dir_ / tlm)) / static_cast<double>(fs::file_size(dir_ / c.image));
  // The tolerance is half a thousandth, the rounding error of a figure with three decimals.
  EXPECT_NEAR(closing.ratio, ratio, 0.0005);
  EXPECT_EQ(closing.output_bytes, fs::file_size(dir_ / tlm));

  ProgramRun dec = run_tolm(dir_, "d " + tlm);
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(dec.err, "");
  EXPECT_EQ(dec.out.rfind(banner, 0), 0u);
  // Everything after the banner goes to the parser, so a decode that printed anything besides its
  // closing line would fail here.
  EXPECT_GE(parse_closing(dec.out.substr(banner.size()), false).seconds, 0) << dec.out;
  Result<RgbImage> decoded = read_bmp_file((dir_ / (tlm + ".bmp")).string());
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  const RgbImage original = test::corpus_image(c.image);
  const int32_t fy = c.option == "-r" ? 4 : 8;
  // The decoded size is held to the block grid by remainders: a width of 451 loses 3 columns.
  EXPECT_EQ(decoded.value().width, original.width - original.width % 8);
  EXPECT_EQ(decoded.value().height, original.height - original.height % fy);
  // The coding loses detail, so the pixels are not compared exactly. The original is first cut to
  // the decoded size so that like is compared with like.
  EXPECT_GT(test::psnr(test::crop(original, decoded.value().width, decoded.value().height), decoded.value()), 30.0);
  // Neither run may leave a temporary file beside its output.
  EXPECT_TRUE(others({c.image, tlm, tlm + ".bmp"}).empty());
}

std::vector<EncodeCase> encode_cases() {
  std::vector<EncodeCase> cases;
  for (const std::string& image : test::corpus_names()) {
    // Each corpus image is taken once with the defaults and once with each of three options, so a
    // new image adds four cases.
    for (const char* option : {"", "-f", "-m", "-r"}) cases.push_back({image, option});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusCliTest, ::testing::ValuesIn(encode_cases()),
                         [](const ::testing::TestParamInfo<EncodeCase>& tp) {
                           // Test names may not hold a dot or a dash, so the extension and the
                           // option's dash are cut off: chelsea.bmp with -r becomes chelsea_r.
                           std::string name = tp.param.image.substr(0, tp.param.image.find('.'));
                           name += '_';
                           name += tp.param.option.empty() ? std::string("default") : tp.param.option.substr(1);
                           return name;
                         });

TEST_F(CliTest, UsageAndUnknownCommandsExitWithTwo) {
  ProgramRun alone = run_tolm(dir_, "");
  EXPECT_EQ(alone.status, 2);
  EXPECT_EQ(alone.out.rfind(banner + "  usage: TOLM <dei> [-/fmrv] <infile> [outfile]\n", 0), 0u);
  EXPECT_EQ(alone.err, "TOLM: missing arguments: give a command letter and an input file\n");
  ProgramRun wrong = run_tolm(dir_, "x a.bmp");
  EXPECT_EQ(wrong.status, 2);
  // Both mistakes print the same usage text; the reason on standard error tells them apart.
  EXPECT_EQ(wrong.out, alone.out);
  EXPECT_EQ(wrong.err, "TOLM: unknown command 'x': use e to encode, d to decode or i to inspect\n");
}

TEST_F(CliTest, HelpAndVersionExitWithZero) {
  // The short usage is taken from a run without arguments, so the help is checked to begin with
  // that very text and then to go on with the full list.
  const ProgramRun usage = run_tolm(dir_, "");
  for (const char* flag : {"-h", "--help"}) {
    ProgramRun help = run_tolm(dir_, flag);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(usage.out + "[all options]\n", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
  }
  ProgramRun version = run_tolm(dir_, "--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, banner + "TOLM " + TOLM_VERSION_STRING + "\n");
  EXPECT_EQ(version.err, "");
}

TEST_F(CliTest, AMissingInputFailsWithTheSystemsReason) {
  ProgramRun enc = run_tolm(dir_, "e missing.bmp");
  EXPECT_EQ(enc.status, 1);
  // The banner alone: an encode whose input cannot be opened prints no progress and no closing
  // line.
  EXPECT_EQ(enc.out, banner);
  EXPECT_EQ(enc.err, "TOLM: cannot open 'missing.bmp': No such file or directory\n");
  EXPECT_TRUE(others({}).empty());
}

// The CPU set a real taskset gives sets the default threads, and so the
// most that -T is given.
TEST_F(CliTest, TheThreadsFollowTheCpuSetOfTaskset) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  // The three CPUs are picked from those this process may use, because taskset fails when asked
  // for none that are allowed.
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  std::string three;
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 3; ++cpu) {
    if (!CPU_ISSET(cpu, &mine)) continue;
    // kept counts the CPUs already listed, so the comma goes before each one but the first: from
    // 2, 5, 6 and 7 the list becomes "2,5,6".
    if (kept++ > 0) three.push_back(',');
    three.append(std::to_string(cpu));
  }
  // Both needs are tested before the run: three CPUs in the set, and a taskset that the shell can
  // start.
  if (CPU_COUNT(&mine) < 3 || std::system("taskset -p $$ >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs taskset, 3 CPUs";
  const ProgramRun run = run_tolm(dir_, "e -T100000 missing.bmp", "taskset -c " + three + " ");
  EXPECT_EQ(run.status, 1);
  // The cap of 12 is four threads for each of the three CPUs. The missing input makes the run
  // short, and since its own error comes later, the note is looked for at the start of the text.
  EXPECT_EQ(run.err.rfind("TOLM: note: -T100000 is more threads than can help here; using 12\n", 0), 0u) << run.err;
}

TEST_F(CliTest, DecodingABmpSaysItIsNotATlmFileAndWritesNothing) {
  copy_corpus("chelsea.bmp");
  // Three bytes are enough to show whether the failing decode replaced, emptied or removed an
  // output that was there before.
  test::write_bytes((dir_ / "keep.bmp").string(), {1, 2, 3});
  ProgramRun dec = run_tolm(dir_, "d chelsea.bmp keep.bmp");
  EXPECT_EQ(dec.status, 1);
  EXPECT_EQ(dec.out.rfind(banner, 0), 0u);
  // Unlike an input that cannot be opened, a file of the wrong kind still gets the closing line
  // with its time.
  EXPECT_GE(parse_closing(dec.out.substr(banner.size()), false).seconds, 0) << dec.out;
  EXPECT_EQ(dec.err, "TOLM: not a TLM file\n");
  EXPECT_EQ(test::read_bytes((dir_ / "keep.bmp").string()), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(others({"chelsea.bmp", "keep.bmp"}).empty());
}

TEST_F(CliTest, AFailedEncodeLeavesAnExistingOutputUntouched) {
  test::write_bytes((dir_ / "not.bmp").string(), {'B', 'M', 0, 0});
  test::write_bytes((dir_ / "out.tlm").string(), {9, 9});
  ProgramRun enc = run_tolm(dir_, "e not.bmp out.tlm");
  EXPECT_EQ(enc.status, 1);
  EXPECT_EQ(enc.err, "TOLM: not a BMP file: it ends inside its header\n");
  EXPECT_EQ(test::read_bytes((dir_ / "out.tlm").string()), (std::vector<uint8_t>{9, 9}));

  // 15 x 100 falls to 8 x 96 on the grid of eights. The height would do, but 8 columns are below
  // the minimum of 16.
  const RgbImage tiny = test::make_pattern_image(15, 100);
  test::write_bytes((dir_ / "tiny.bmp").string(), test::bmp_bytes(tiny));
  enc = run_tolm(dir_, "e tiny.bmp out.tlm");
  EXPECT_EQ(enc.status, 1);
  EXPECT_EQ(enc.err, "TOLM: image too small: 8 x 96 pixels after cropping to the block grid, the minimum is 16 x 16\n");
  // Checked again after the second failure, since this one comes from a readable image and is
  // found at a different step than a damaged header.
  EXPECT_EQ(test::read_bytes((dir_ / "out.tlm").string()), (std::vector<uint8_t>{9, 9}));
  EXPECT_TRUE(others({"not.bmp", "tiny.bmp", "out.tlm"}).empty());
}

TEST_F(CliTest, AnOutputThatCannotBeWrittenIsReported) {
  copy_corpus("chelsea.bmp");
  ProgramRun enc = run_tolm(dir_, "e chelsea.bmp no/such/dir/out.tlm");
  EXPECT_EQ(enc.status, 1);
  EXPECT_EQ(enc.err, "TOLM: cannot write 'no/such/dir/out.tlm': No such file or directory\n");
  // A run that could not write its output must not print the closing line of a finished one.
  EXPECT_EQ(enc.out.find("Total="), std::string::npos);
}

TEST_F(CliTest, AFullDiskFailsTheWriteAndLeavesNoFile) {
  copy_corpus("chelsea.bmp");
  ASSERT_EQ(run_tolm(dir_, "e chelsea.bmp c.tlm").status, 0);
  // A file-size limit of 64 KiB stops the 400 KB BMP part-way.
  ProgramRun dec = run_tolm(dir_, "d c.tlm c.bmp", "ulimit -f 64; trap '' XFSZ; ");
  EXPECT_EQ(dec.status, 1);
  // The shell ignores the file-size signal and the program inherits that. The write then fails
  // with an error that can be reported, where the signal would have ended the process without a
  // message.
  EXPECT_EQ(dec.err, "TOLM: cannot write 'c.bmp': File too large\n");
  // The part written before the limit must be gone, both under the output's name and under a
  // temporary one.
  EXPECT_TRUE(others({"chelsea.bmp", "c.tlm"}).empty());
}

TEST_F(CliTest, ATruncatedFileIsCorrupt) {
  copy_corpus("coffee.bmp");
  ASSERT_EQ(run_tolm(dir_, "e -v4 coffee.bmp c.tlm").status, 0);
  std::vector<uint8_t> file = test::read_bytes((dir_ / "c.tlm").string());
  // Half the file keeps the header whole but cuts the data that follows it, so the fault is found
  // in a stream.
  file.resize(file.size() / 2);
  test::write_bytes((dir_ / "c.tlm").string(), file);
  ProgramRun dec = run_tolm(dir_, "d c.tlm");
  EXPECT_EQ(dec.status, 1);
  // Only the start of the message is fixed, because the stream named after it depends on where the
  // cut falls.
  EXPECT_EQ(dec.err.rfind("TOLM: the file is truncated: stream ", 0), 0u) << dec.err;
  EXPECT_TRUE(others({"coffee.bmp", "c.tlm"}).empty());
}

// ---------------------------------------------------------------- mends

// Command lines in a folder holding a.bmp and b.bmp (images of 64 x 48, so no
// cropping), x.tlm (a.bmp encoded), a folder sub and a pipe pipe.tlm. Each
// case gives the exit status, the exact standard error and the files the run
// leaves beyond those; the fixtures must come through unchanged. "$D" is the
// folder's absolute path.
struct MendCase {
  std::string name, args;
  int status;
  std::string err;
  std::set<std::string> made;
};

class MendTest : public CliTest, public ::testing::WithParamInterface<MendCase> {};

// Searches from the start after every replacement until none is left, so dir must not itself
// contain "$D" or the loop would not end.
std::string with_folder(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("$D")) != std::string::npos;) text.replace(at, 2, dir);
  return text;
}

TEST_P(MendTest, ExitsAndReportsAsSaid) {
  const MendCase& c = GetParam();
  // The one case that writes a PNG is recognised by the extension in its arguments, so a new PNG
  // case needs the same capitals to be skipped in a build without PNG.
  if (c.args.find(".PNG") != std::string::npos && !format_built_in(ImageFormat::png)) GTEST_SKIP() << "no PNG output";
  const std::vector<uint8_t> a = test::bmp_bytes(test::make_pattern_image(64, 48, 1));
  const std::vector<uint8_t> b = test::bmp_bytes(test::make_pattern_image(64, 48, 2));
  // Made by the library inside the test and not by the program, so a fault in the command line's
  // encode cannot spoil the fixture.
  const std::vector<uint8_t> x = encode(test::make_pattern_image(64, 48, 1), {}).value();
  test::write_bytes((dir_ / "a.bmp").string(), a);
  test::write_bytes((dir_ / "b.bmp").string(), b);
  test::write_bytes((dir_ / "x.tlm").string(), x);
  fs::create_directory(dir_ / "sub");
  // Opening a pipe for reading waits until somebody opens it for writing, and here nobody does. A
  // program that opened it like a plain file would hang.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.tlm").c_str(), 0600), 0);
  // A run that waited on the pipe would end by the timeout, not pass.
  ProgramRun r = run_tolm(dir_, with_folder(c.args, dir_.string()), "timeout 60 ");
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.err, with_folder(c.err, dir_.string()));
  EXPECT_EQ(r.out.rfind(banner, 0), 0u);
  EXPECT_EQ(test::read_bytes((dir_ / "a.bmp").string()), a);
  EXPECT_EQ(test::read_bytes((dir_ / "b.bmp").string()), b);
  EXPECT_EQ(test::read_bytes((dir_ / "x.tlm").string()), x);
  std::set<std::string> left;
  // Goes into subfolders, because some outputs land in sub/, and records paths relative to the
  // folder as the cases write them. Folders are left out, so sub itself needs no mention.
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    if (!e.is_directory()) left.insert(fs::relative(e.path(), dir_).string());
  }
  std::set<std::string> expected = c.made;
  // The set must match exactly: a missing output fails the case just as an unexpected one does.
  expected.insert({"a.bmp", "b.bmp", "x.tlm", "pipe.tlm"});
  EXPECT_EQ(left, expected);
}

// Status 2 goes with refused arguments, 1 with a file that could not be used, and 0 with a
// finished run even if it warned. A leading slash has three outcomes here: /f and /v3 are options,
// $D/a.bmp is a name, and /tmp is reported as an unknown option.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, MendTest,
    ::testing::Values(
        MendCase{"ThreeNamesAreRefused",
                 "e a.bmp b.tlm c.tlm",
                 2,
                 "TOLM: more than one output name: 'b.tlm', 'c.tlm'\n",
                 {}},
        MendCase{"AShellGlobIsRefusedNotAnOverwrite",
                 "e a.bmp b.bmp x.tlm",
                 2,
                 "TOLM: more than one output name: 'b.bmp', 'x.tlm'\n",
                 {}},
        MendCase{"TheInputIsNotReplaced", "e a.bmp a.bmp", 2, "TOLM: the output would replace the input\n", {}},
        MendCase{
            "NorUnderAnotherSpelling", "e a.bmp ./sub/../a.bmp", 2, "TOLM: the output would replace the input\n", {}},
        MendCase{"NorByItsAbsoluteName", "e a.bmp $D/a.bmp", 2, "TOLM: the output would replace the input\n", {}},
        MendCase{"NorByADecode", "d x.tlm x.tlm", 2, "TOLM: the output would replace the input\n", {}},
        MendCase{
            "AnUnknownOptionIsWarnedAbout", "e -x a.bmp", 0, "TOLM: ignoring unknown option '-x'\n", {"a.bmp.tlm"}},
        MendCase{"ASlashArgumentOfNoFormIsWarnedAbout",
                 "e /tmp a.bmp",
                 0,
                 "TOLM: ignoring unknown option '/tmp'\n",
                 {"a.bmp.tlm"}},
        MendCase{"AbsoluteNamesAreNames", "e $D/a.bmp $D/sub/out.tlm", 0, "", {"sub/out.tlm"}},
        MendCase{"AnAbsoluteInputGetsTheDefaultName", "e /f $D/a.bmp", 0, "", {"a.bmp.tlm"}},
        MendCase{"SlashOptionsStayOptions", "e /f /v3 /w1700 /R a.bmp o.tlm", 0, "", {"o.tlm"}},
        MendCase{"AMissingOutputFolderFails",
                 "e a.bmp nowhere/o.tlm",
                 1,
                 "TOLM: cannot write 'nowhere/o.tlm': No such file or directory\n",
                 {}},
        MendCase{
            "AFileIsNoFolder", "e a.bmp b.bmp/o.tlm", 1, "TOLM: cannot write 'b.bmp/o.tlm': Not a directory\n", {}},
        MendCase{"AFolderIsNoOutput", "d x.tlm sub", 1, "TOLM: cannot write 'sub': Is a directory\n", {}},
        MendCase{"APipeIsRefusedAtOnce", "d pipe.tlm", 1, "TOLM: cannot open 'pipe.tlm': not a regular file\n", {}},
        MendCase{"APipeIsNoImageEither", "e pipe.tlm", 1, "TOLM: cannot open 'pipe.tlm': not a regular file\n", {}},
        MendCase{"InspectTakesOneName", "i x.tlm a.bmp", 2, "TOLM: more than one input name: 'x.tlm', 'a.bmp'\n", {}},
        MendCase{"InspectReadsNoImage", "i a.bmp", 1, "TOLM: not a TLM file\n", {}},
        MendCase{"DecodeToPngByTheName", "d x.tlm sub/o.PNG", 0, "", {"sub/o.PNG"}},
        MendCase{"DecodeToPpmByTheName", "d x.tlm o.pnm", 0, "", {"o.pnm"}}),
    [](const ::testing::TestParamInfo<MendCase>& tp) { return tp.param.name; });

TEST_F(CliTest, SlashOptionsDoWhatTheirDashFormsDo) {
  test::write_bytes((dir_ / "a.bmp").string(), test::bmp_bytes(test::make_pattern_image(64, 48)));
  // The dash run below leaves out -v3, so equal bytes also require that /v3 changes nothing next
  // to /f. /R stands for -r, which shows that capitals are accepted.
  ASSERT_EQ(run_tolm(dir_, "e /f /v3 /w1700 /R a.bmp slash.tlm").status, 0);
  ASSERT_EQ(run_tolm(dir_, "e -f -r -w1700 a.bmp dash.tlm").status, 0);
  ASSERT_EQ(run_tolm(dir_, "e -f a.bmp plain.tlm").status, 0);
  EXPECT_EQ(test::read_bytes((dir_ / "slash.tlm").string()), test::read_bytes((dir_ / "dash.tlm").string()));
  // Guards the comparison above: if the options had no effect on this image, equal files would
  // prove nothing about how they were read.
  EXPECT_NE(test::read_bytes((dir_ / "slash.tlm").string()), test::read_bytes((dir_ / "plain.tlm").string()));
}

TEST_F(CliTest, AnUnknownOptionLeavesStandardOutputAsItWas) {
  test::write_bytes((dir_ / "a.bmp").string(), test::bmp_bytes(test::make_pattern_image(64, 48)));
  ProgramRun plain = run_tolm(dir_, "e a.bmp");
  ProgramRun warned = run_tolm(dir_, "e -x a.bmp");
  // The two texts cannot be compared directly because their seconds differ. Progress values and
  // ratio do not depend on time and must agree exactly.
  std::vector<int> p1, p2;
  Closing c1, c2;
  ASSERT_TRUE(parse_encode_output(plain.out, p1, c1));
  ASSERT_TRUE(parse_encode_output(warned.out, p2, c2));
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(c1.ratio, c2.ratio);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(warned.err, "TOLM: ignoring unknown option '-x'\n");
}

TEST_F(CliTest, ANameOfTwoHundredFiftyCharactersWorks) {
  test::write_bytes((dir_ / "a.bmp").string(), test::bmp_bytes(test::make_pattern_image(64, 48)));
  // File systems in common use allow 255 bytes in a name. At 250, a program that made its
  // temporary name by adding a longer suffix to the output's name would fail to create it.
  const std::string tlm = std::string(246, 't') + ".tlm", bmp = std::string(246, 'b') + ".bmp";
  ASSERT_EQ(tlm.size(), 250u);
  ProgramRun enc = run_tolm(dir_, "e a.bmp " + tlm);
  EXPECT_EQ(enc.status, 0) << enc.err;
  ProgramRun dec = run_tolm(dir_, "d " + tlm + " " + bmp);
  EXPECT_EQ(dec.status, 0) << dec.err;
  EXPECT_TRUE(others({"a.bmp", tlm, bmp}).empty());
  EXPECT_TRUE(read_bmp_file((dir_ / bmp).string()).ok());
}

TEST_F(CliTest, AReplacedOutputKeepsItsPermissions) {
  test::write_bytes((dir_ / "a.bmp").string(), test::bmp_bytes(test::make_pattern_image(64, 48)));
  for (const char* out : {"private.tlm", "private.bmp"}) {
    test::write_bytes((dir_ / out).string(), {1, 2});
    // Owner read and write alone is stricter than the usual mode of a new file, so an output that
    // simply took the defaults would be noticed.
    fs::permissions(dir_ / out, fs::perms::owner_read | fs::perms::owner_write);
  }
  ASSERT_EQ(run_tolm(dir_, "e a.bmp private.tlm").status, 0);
  ASSERT_EQ(run_tolm(dir_, "d private.tlm private.bmp").status, 0);
  for (const char* out : {"private.tlm", "private.bmp"}) {
    // The placeholder had two bytes; a larger file proves that it really was replaced before its
    // permissions are judged.
    EXPECT_GT(fs::file_size(dir_ / out), 2u);
    EXPECT_EQ(fs::status(dir_ / out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << out;
  }
}

// A noisy image: large, quick to encode with -f, slow to compress as PNG.
std::vector<uint8_t> noise_bmp(int32_t width, int32_t height) {
  // The fixed start value gives the same image in every run.
  uint32_t state = 12345;
  return test::bmp_bytes(test::make_image(width, height, [&](int32_t, int32_t) {
    // Unsigned arithmetic wraps at 32 bits as the generator needs. The colours come from the upper
    // three bytes, since the lowest bits of such a generator repeat after a few steps. The
    // coordinates are ignored: each pixel is simply the next value.
    state = state * 1664525u + 1013904223u;
    return test::Rgb{static_cast<uint8_t>(state >> 24), static_cast<uint8_t>(state >> 16),
                     static_cast<uint8_t>(state >> 8)};
  }));
}

TEST_F(CliTest, AMissingOutputFolderIsRefusedBeforeAnyEncoding) {
  // The output is checked before the input is read: a damaged input would
  // fail the read, yet the refusal names the output.
  test::write_bytes((dir_ / "damaged.bmp").string(), {'B', 'M', 0x01, 0x02, 0x03});
  const ProgramRun damaged = run_tolm(dir_, "e damaged.bmp nowhere/out.tlm");
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.err, "TOLM: cannot write 'nowhere/out.tlm': No such file or directory\n");
  // And a good input is never encoded: not even the progress of a search.
  test::write_bytes((dir_ / "big.bmp").string(), noise_bmp(640, 480));
  const ProgramRun refused = run_tolm(dir_, "e -f big.bmp nowhere/out.tlm");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "TOLM: cannot write 'nowhere/out.tlm': No such file or directory\n");
  // Exactly the banner: one progress value would show that the encode had started before the
  // output was checked.
  EXPECT_EQ(refused.out, banner);
  // The missing folder must not be created on the way to the refusal.
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

// Starts TOLM in `dir`, its output thrown away.
pid_t start_tolm(const fs::path& dir, const std::vector<std::string>& args) {
  const char* binary = std::getenv("TOLM_BINARY");
  const pid_t pid = ::fork();
  // The child leaves through exec or _exit and never returns, or a second copy of the test program
  // would go on running the tests.
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // execv takes pointers to non-const characters but does not change them, hence the casts. The
    // strings belong to args, which outlives the call, and the array must end with a null pointer.
    std::vector<char*> argv{const_cast<char*>(binary)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary, argv.data());
    ::_exit(127);
  }
  // The caller has to wait for this process, and must check the value first: a failed fork gives
  // -1, which kill() would take as every process it may signal.
  return pid;
}

// Recognises the program's unfinished outputs by their shape, such as tolm-1.tmp. A change to how
// the program names them must be made here too, or the signal test would never see one.
bool holds_temporary_file(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("tolm-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".tmp") return true;
  }
  return false;
}

class StopSignalTest : public CliTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, DuringALargeDecodeLeavesNothingBehind) {
  if (!format_built_in(ImageFormat::png)) GTEST_SKIP() << "the test writes a PNG, which this build cannot";
  const int signal_number = GetParam();
  // Noise hardly compresses, so the PNG of these six million pixels takes long enough to be caught
  // half-way.
  test::write_bytes((dir_ / "big.bmp").string(), noise_bmp(3000, 2000));
  ASSERT_EQ(run_tolm(dir_, "e -f big.bmp big.tlm").status, 0);
  // Removed so that big.tlm is the one file that may remain at the end.
  fs::remove(dir_ / "big.bmp");
  // The PNG is compressed while it is written: its temporary file stays a
  // good while, and the signal comes as soon as it appears.
  const pid_t pid = start_tolm(dir_, {"d", "big.tlm", "big.png"});
  ASSERT_GT(pid, 0);
  bool seen = false;
  int status = 0;
  // 120,000 rounds with pauses of 500 microseconds come to at least a minute before the wait is
  // given up.
  for (int i = 0; i < 120000 && !seen; ++i) {
    if (holds_temporary_file(dir_)) {
      seen = true;
      ::kill(pid, signal_number);
    } else if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The child has ended and has been collected by this call. seen is still false, so the
      // assertion after the loop stops the test before it waits for the same process again.
      break;
    } else {
      ::usleep(500);
    }
  }
  ASSERT_TRUE(seen) << "the decode ended before its output was seen";
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The program has to catch the signal, tidy up and exit by itself with the shell's convention:
  // 130 for SIGINT, 143 for SIGTERM and 129 for SIGHUP.
  EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);
  // Neither the temporary file nor a partial big.png may be left.
  EXPECT_TRUE(others({"big.tlm"}).empty());
}

// A signal that arrives once the output is renamed into place, while the
// program frees its 192 MB image, no longer changes the exit status.
TEST_P(StopSignalTest, AfterTheOutputIsInPlaceChangesNothing) {
  const int signal_number = GetParam();
  test::StreamContent smooth;
  constexpr uint16_t side = 8192;
  // One code for each block of 4 x 4 pixels makes 2048 x 2048 entries, and one chroma pair for
  // each 8 x 8 pixels makes 1024 x 1024. The residual lists must match these counts. Zeros
  // throughout make a huge image that needs no encode.
  smooth.y_codes.assign(size_t{side / 4} * (side / 4), 0);
  smooth.chroma_pairs.assign(size_t{side / 8} * (side / 8), 0);
  smooth.residuals[0].assign(smooth.y_codes.size(), 0);
  smooth.residuals[1].assign(smooth.chroma_pairs.size(), 0);
  smooth.residuals[2].assign(smooth.chroma_pairs.size(), 0);
  test::write_bytes((dir_ / "big.tlm").string(), test::build_tlm({.width = side, .height = side}, smooth));
  // 54 bytes of headers and three bytes a pixel, 201,326,646 in all. A row of 24,576 bytes is
  // already a multiple of 4, so it has no padding.
  const uint64_t bmp_size = 54 + uint64_t{side} * side * 3;
  // Where the signal lands depends on timing, so it is tried twice, each time with the output of
  // the trial before removed.
  for (int trial = 0; trial < 2; ++trial) {
    fs::remove(dir_ / "big.bmp");
    // The watch is set up before the program starts, or a quick rename could happen unseen and the
    // poll would wait for nothing.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Reports files renamed into the folder, not those created or written there, so the temporary
    // file does not set it off.
    ASSERT_GE(::inotify_add_watch(watch, dir_.c_str(), IN_MOVED_TO), 0);
    const pid_t pid = start_tolm(dir_, {"d", "big.tlm", "big.bmp"});
    ASSERT_GT(pid, 0);
    // The signal follows the rename at once.
    pollfd ready{watch, POLLIN, 0};
    // The limit is in milliseconds: two minutes.
    ASSERT_EQ(::poll(&ready, 1, 120000), 1) << "no output was renamed into place";
    ::kill(pid, signal_number);
    ::close(watch);
    int status = 0;
    // The program may have ended before the signal was sent. That does no harm: until it is waited
    // for, its process number is not given to another process.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "trial " << trial;
    // The full size shows that the output was complete when it took its name.
    EXPECT_EQ(fs::file_size(dir_ / "big.bmp"), bmp_size);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& tp) {
                           return tp.param == SIGINT ? "SIGINT" : tp.param == SIGTERM ? "SIGTERM" : "SIGHUP";
                         });

// ---------------------------------------------------------------- image files

// Files of the kinds other programs write, each beside the 24-bit BMP of the
// pixels it holds: both must encode to the same bytes, the first with notes
// on standard error of what the TLM file does not keep (with --metadata none,
// which keeps none of it, and --no-alpha for an input with alpha).
struct InputCase {
  std::string name, file;  // the file name: its extension need not match its kind
  // Returns the file's bytes with the pixels that they hold, which may differ from the source
  // given, for instance after a cut to 5 bits a channel. Empty bytes mean that this build lacks
  // the format.
  std::function<test::ImageFile(const RgbImage&)> build;
  // Left out for a file that loses nothing, for which standard error must be empty.
  std::string notes{};
};

const std::string alpha_note = "TOLM: note: the alpha channel is dropped (--no-alpha)\n";
const std::string grey_note = "TOLM: note: a greyscale image is stored as colour\n";
const std::string profile_note = "TOLM: note: the ICC profile is not kept\n";

class InputKindTest : public CliTest, public ::testing::WithParamInterface<InputCase> {};

TEST_P(InputKindTest, EncodesLikeTheTwentyFourBitBmpOfItsPixels) {
  const InputCase& c = GetParam();
  // 72 x 40 lies on the grid of eights, so no crop note mixes with the notes under test.
  const test::ImageFile file = c.build(test::make_pattern_image(72, 40, 3));
  if (file.bytes.empty()) GTEST_SKIP() << "not built in";
  test::write_bytes((dir_ / c.file).string(), file.bytes);
  test::write_bytes((dir_ / "same.bmp").string(), test::bmp_bytes(file.pixels));
  // The colour of an input with alpha, encoded without it, is the BMP's.
  const bool alpha = c.notes.find(alpha_note) != std::string::npos;
  // --no-alpha is passed just where the alpha note is expected, so a case whose notes lack it runs
  // without the option.
  ProgramRun kind =
      run_tolm(dir_, std::string("e --metadata none ") + (alpha ? "--no-alpha " : "") + c.file + " kind.tlm");
  ProgramRun bmp = run_tolm(dir_, "e same.bmp bmp.tlm");
  ASSERT_EQ(kind.status, 0) << kind.err;
  ASSERT_EQ(bmp.status, 0) << bmp.err;
  EXPECT_EQ(kind.err, c.notes);
  EXPECT_EQ(bmp.err, "");
  EXPECT_EQ(test::read_bytes((dir_ / "kind.tlm").string()), test::read_bytes((dir_ / "bmp.tlm").string()));
}

// Builds a BMP of the given layout. With colours at 0 the source is used as it is; otherwise it is
// first reduced to at most that many colours, so that it fits the palette of a layout with 4 or 8
// bits.
test::ImageFile bmp_kind(const RgbImage& source, test::BmpLayoutSpec layout, int colours) {
  RgbImage image = source;
  if (colours) {
    image = test::make_image(source.width, source.height, [&](int32_t x, int32_t y) {
      // The index mixes brightness with bands 9 columns wide, so it keeps some structure of the
      // source, and the remainder keeps it below colours.
      const int i = (test::pixel(source, x, y).g / 16 + x / 9) % colours;
      // Since 41 is odd, green alone differs for every index below 256, so no two indices share a
      // colour. Index 10 of 50 gives red 51, green 154 and blue 90.
      return test::Rgb{static_cast<uint8_t>(i * 255 / colours), static_cast<uint8_t>(i * 41 % 256), 90};
    });
  }
  // The expected pixels are those left after the layout's loss of precision, not the image that
  // went in.
  return {test::build_bmp(image, layout), test::bmp_pixels(image, layout)};
}

std::vector<InputCase> input_cases() {
  using test::BmpLayoutSpec;
  // Some names carry the wrong extension on purpose: ppm.bmp holds a PPM, so the kind must be told
  // from the content. The notes of a case are joined in the order in which the program prints
  // them.
  std::vector<InputCase> cases = {
      {"ImageMagickDefaultBmp", "im.bmp",
       [](const RgbImage& s) { return bmp_kind(s, {.bits = 24, .header_size = 124, .masks = test::masks_888}, 0); }},
      {"ImageMagickBmp3Rle8", "rle8.bmp",
       [](const RgbImage& s) { return bmp_kind(s, {.bits = 8, .compression = 1}, 50); }},
      {"Rle4", "rle4.bmp", [](const RgbImage& s) { return bmp_kind(s, {.bits = 4, .compression = 2}, 11); }},
      {"Bitfields565", "565.bmp",
       [](const RgbImage& s) { return bmp_kind(s, {.bits = 16, .compression = 3, .masks = test::masks_565}, 0); }},
      {"GimpX1R5G5B5", "555.bmp",
       [](const RgbImage& s) {
         return bmp_kind(s, {.bits = 16, .header_size = 108, .compression = 3, .masks = test::masks_555}, 0);
       }},
      {"GimpA8R8G8B8", "argb.bmp",
       [](const RgbImage& s) {
         return bmp_kind(s, {.bits = 32, .header_size = 108, .compression = 3, .masks = test::masks_8888}, 0);
       }},
      {"BmpTranslucentWithProfile", "alpha.bmp",
       [](const RgbImage& s) {
         return bmp_kind(s,
                         {.bits = 32,
                          .header_size = 124,
                          .compression = 3,
                          .masks = test::masks_8888,
                          .alpha = test::BmpLayoutSpec::Alpha::varied,
                          .colour_space = 0x4D424544},
                         0);
       },
       alpha_note + profile_note},
      {"PilPalette", "pil.bmp", [](const RgbImage& s) { return bmp_kind(s, {.bits = 8}, 120); }},
      {"NetpbmCore", "os2.bmp", [](const RgbImage& s) { return bmp_kind(s, {.bits = 24, .header_size = 12}, 0); }},
      {"Ppm", "x.ppm", [](const RgbImage& s) { return test::build_pnm(s, {}); }},
      {"Ppm16", "x16.ppm", [](const RgbImage& s) { return test::build_pnm(s, {.maxval = 65535}); }},
      {"Pgm", "x.pgm", [](const RgbImage& s) { return test::build_pnm(s, {.grey = true}); }, grey_note},
      {"PpmComment", "c.ppm", [](const RgbImage& s) { return test::build_pnm(s, {.comment = "from a scanner"}); },
       "TOLM: note: metadata (comment) is not kept\n"},
      {"PpmNamedBmp", "ppm.bmp", [](const RgbImage& s) { return test::build_pnm(s, {.maxval = 1023}); }},
  };
  if (format_built_in(ImageFormat::png)) {
    // The first pair names the type that the others take on. Eight pairs, each plain and
    // interlaced, make sixteen cases.
    for (auto kind : {std::pair{2, 8}, {2, 16}, {0, 1}, {0, 4}, {0, 16}, {3, 8}, {4, 8}, {6, 16}}) {
      const int type = kind.first, depth = kind.second;
      for (bool interlaced : {false, true}) {
        const std::string name =
            "PngType" + std::to_string(type) + "Depth" + std::to_string(depth) + (interlaced ? "Interlaced" : "");
        // In a PNG colour type, bit 2 means colour and bit 4 means alpha. So type 0 expects the
        // grey note, type 4 both, type 6 the alpha note, and types 2 and 3 none. Type 3 needs a
        // palette, so its source is cut to 200 colours first.
        cases.push_back({name, name + ".png",
                         [=](const RgbImage& s) {
                           return test::build_png(type == 3 ? bmp_kind(s, {}, 200).pixels : s,
                                                  {.colour_type = type, .depth = depth, .interlaced = interlaced});
                         },
                         (type & 4 ? alpha_note : "") + (type & 2 ? "" : grey_note)});
      }
    }
  }
  if (format_built_in(ImageFormat::png)) {
    // Has an alpha channel in which every pixel is opaque. Nothing is lost by leaving it out, so
    // no note is expected and --no-alpha is not passed.
    cases.push_back({"PngOpaqueAlpha", "opaque.png",
                     [](const RgbImage& s) { return test::build_png(s, {.colour_type = 6, .opaque = true}); }});
    cases.push_back({"PngProfileAndText", "text.png",
                     [](const RgbImage& s) {
                       test::ImageFile f = test::build_png(s, {});
                       // The text chunk is added first, yet the profile's note is expected first:
                       // the order of notes does not follow the order of adding.
                       f.bytes = test::with_png_chunk(f.bytes, "tEXt", {'T', 'i', 't', 'l', 'e', 0, 'a'});
                       f.bytes = test::with_png_chunk(f.bytes, "iCCP", {'i', 'c', 'c', 0, 0, 0x78, 0x9C});
                       return f;
                     },
                     profile_note + "TOLM: note: metadata (text) is not kept\n"});
  }
  if (format_built_in(ImageFormat::jpeg)) {
    cases.push_back({"JpegBaseline", "x.jpg", [](const RgbImage& s) { return test::build_jpeg(s, {}); }});
    cases.push_back({"JpegProfileXmpComment", "meta.jpg",
                     [](const RgbImage& s) {
                       // The length is given because the text holds zero bytes, at which a plain
                       // literal would end: 11 letters, three control bytes and 7 letters make 21.
                       const std::string icc("ICC_PROFILE\0\1\1profile", 21);
                       const std::string xmp("http://ns.adobe.com/xap/1.0/\0<x/>", 33);
                       // Segment type 0xE1 carries XMP here and EXIF in the orientation tests, so
                       // the reader has to tell them apart by how the data begins. XMP and the
                       // comment share one note.
                       return test::build_jpeg(s, {.segments = {{0xE2, {icc.begin(), icc.end()}},
                                                                {0xE1, {xmp.begin(), xmp.end()}},
                                                                {0xFE, {'h', 'i'}}}});
                     },
                     profile_note + "TOLM: note: metadata (XMP, comment) is not kept\n"});
    cases.push_back(
        {"JpegProgressive", "p.jpeg", [](const RgbImage& s) { return test::build_jpeg(s, {.progressive = true}); }});
    cases.push_back(
        {"JpegGrey", "g.jpg", [](const RgbImage& s) { return test::build_jpeg(s, {.grey = true}); }, grey_note});
    // A JPEG under a .png name, as a counterpart to the PPM named .bmp.
    cases.push_back(
        {"JpegNamedPng", "camera.png", [](const RgbImage& s) { return test::build_jpeg(s, {.subsample = false}); }});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Kinds, InputKindTest, ::testing::ValuesIn(input_cases()),
                         [](const ::testing::TestParamInfo<InputCase>& tp) { return tp.param.name; });

// A JPEG file of each EXIF orientation encodes as the BMP of the pixels as
// shown, with a note; with --no-orient as the BMP of the stored pixels.
class OrientationCliTest : public CliTest, public ::testing::WithParamInterface<int> {};

TEST_P(OrientationCliTest, EncodesThePixelsAsShown) {
  if (!format_built_in(ImageFormat::jpeg)) GTEST_SKIP() << "no JPEG input";
  const int orientation = GetParam();
  // 48 x 24 turned on its side is 24 x 48. Both fit the grid, so neither way brings a crop note,
  // and the sides differ, so a missed quarter turn shows in the size.
  const test::ImageFile file = test::build_jpeg(test::make_pattern_image(48, 24, 4),
                                                {.segments = {{0xE1, test::exif_orientation_segment(orientation)}}});
  test::write_bytes((dir_ / "photo.jpg").string(), file.bytes);
  test::write_bytes((dir_ / "shown.bmp").string(), test::bmp_bytes(test::as_shown(file.pixels, orientation)));
  test::write_bytes((dir_ / "stored.bmp").string(), test::bmp_bytes(file.pixels));
  // Indexed by orientation - 2, because orientation 1 needs no turning and has no text: 2 takes
  // the first entry and 8 the seventh.
  const char* turns[] = {
      "mirrored left to right",          "rotated 180 degrees",
      "mirrored top to bottom",          "mirrored left to right and rotated 90 degrees anticlockwise",
      "rotated 90 degrees clockwise",    "mirrored left to right and rotated 90 degrees clockwise",
      "rotated 90 degrees anticlockwise"};
  const std::string exif_note = "TOLM: note: metadata (EXIF) is not kept\n";
  const std::string none = "--metadata none ";
  const std::string orientation_note =
      orientation == 1 ? ""
                       : "TOLM: note: " + std::string(turns[orientation - 2]) + " as its EXIF orientation " +
                             std::to_string(orientation) + " asks (--no-orient keeps the stored order)\n";

  const ProgramRun shown = run_tolm(dir_, "e " + none + "photo.jpg photo.tlm");
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.err, orientation_note + exif_note);
  ASSERT_EQ(run_tolm(dir_, "e shown.bmp shown.tlm").status, 0);
  EXPECT_EQ(test::read_bytes((dir_ / "photo.tlm").string()), test::read_bytes((dir_ / "shown.tlm").string()));

  // The same file again with its stored order kept: the orientation note must go, while the note
  // on the lost metadata stays.
  const ProgramRun stored = run_tolm(dir_, "e --no-orient " + none + "photo.jpg kept.tlm");
  ASSERT_EQ(stored.status, 0) << stored.err;
  EXPECT_EQ(stored.err, exif_note);
  ASSERT_EQ(run_tolm(dir_, "e stored.bmp stored.tlm").status, 0);
  EXPECT_EQ(test::read_bytes((dir_ / "kept.tlm").string()), test::read_bytes((dir_ / "stored.tlm").string()));
}

// The end of the range is not included, so this runs orientations 1 to 8, the values that EXIF
// defines.
INSTANTIATE_TEST_SUITE_P(Exif, OrientationCliTest, ::testing::Range(1, 9), [](const ::testing::TestParamInfo<int>& tp) {
  return "Orientation" + std::to_string(tp.param);
});

TEST_F(CliTest, NotesComeBeforeTheCropNoteAndTheEncode) {
  if (!format_built_in(ImageFormat::jpeg)) GTEST_SKIP() << "no JPEG input";
  // 44 x 20 stored, 20 x 44 shown: the crop is of the turned image.
  const test::ImageFile file =
      test::build_jpeg(test::make_pattern_image(44, 20, 2),
                       {.grey = true, .segments = {{0xE1, test::exif_orientation_segment(8, true)}}});
  test::write_bytes((dir_ / "p.jpg").string(), file.bytes);
  const ProgramRun r = run_tolm(dir_, "e p.jpg");
  ASSERT_EQ(r.status, 0) << r.err;
  // Run without --metadata none, so grey and metadata are reported as kept and not as lost.
  // Cropping comes after the turn: 20 x 44 keeps 16 x 40, where the stored 44 x 20 would have kept
  // 40 x 16.
  EXPECT_EQ(r.err,
            "TOLM: note: rotated 90 degrees anticlockwise as its EXIF orientation 8 asks (--no-orient keeps the "
            "stored order)\n"
            "TOLM: note: the image is grey, and kept so: PNG and PGM outputs are grey\n"
            "TOLM: note: metadata (EXIF) is kept\n"
            "TOLM: note: 20 x 44 cropped to 16 x 40 to fit 8 x 8 blocks (--keep-size keeps it whole)\n");
  std::vector<int> progress;
  Closing closing;
  EXPECT_TRUE(parse_encode_output(r.out, progress, closing)) << r.out;
}

TEST_F(CliTest, UnreadableImagesAreRefusedWithTheirReason) {
  // The start of a GIF, a real image format that is not read, so the refusal has to list the kinds
  // that are.
  test::write_bytes((dir_ / "a.gif").string(), {'G', 'I', 'F', '8', '9', 'a', 0, 0});
  ProgramRun gif = run_tolm(dir_, "e a.gif");
  EXPECT_EQ(gif.status, 1);
  EXPECT_EQ(gif.err, "TOLM: not an image file of a kind that is read: BMP, PNG, JPEG, PPM or PGM\n");
  if (format_built_in(ImageFormat::jpeg)) {
    test::write_bytes((dir_ / "cmyk.jpg").string(),
                      test::build_jpeg(test::make_pattern_image(32, 32), {.cmyk = true}).bytes);
    ProgramRun cmyk = run_tolm(dir_, "e cmyk.jpg");
    EXPECT_EQ(cmyk.status, 1);
    EXPECT_EQ(cmyk.err, "TOLM: unsupported JPEG file: CMYK images are not read; save it with RGB colours\n");
  }
  // A refusal must leave no output behind. cmyk.jpg may be listed even where JPEG is not built in
  // and the file was not written.
  EXPECT_TRUE(others({"a.gif", "cmyk.jpg"}).empty());
}

TEST_F(CliTest, DecodedPngAndPpmFilesHoldTheDecodedBmpsPixels) {
  copy_corpus("coffee.bmp");
  ASSERT_EQ(run_tolm(dir_, "e -v3 coffee.bmp c.tlm").status, 0);
  ASSERT_EQ(run_tolm(dir_, "d c.tlm c.bmp").status, 0);
  // The decoded BMP serves as the reference: the other formats store the same pixels without loss,
  // so they must match exactly.
  const RgbImage bmp = read_bmp_file((dir_ / "c.bmp").string()).value();
  for (const char* name : {"c.ppm", "c.pnm"}) {
    ProgramRun dec = run_tolm(dir_, std::string("d c.tlm ") + name);
    ASSERT_EQ(dec.status, 0) << dec.err;
    const RgbImage ppm = test::parse_ppm_reference(test::read_bytes((dir_ / name).string()));
    EXPECT_EQ(ppm.width, bmp.width);
    EXPECT_TRUE(ppm.pixels == bmp.pixels) << name;
  }
  ProgramRun png = run_tolm(dir_, "d c.tlm c.png");
  // Without PNG support the run must still fail with a clear message, and there is no file to
  // compare.
  if (!format_built_in(ImageFormat::png)) {
    EXPECT_EQ(png.status, 1);
    EXPECT_EQ(png.err, "TOLM: PNG output was not built in\n");
    return;
  }
  ASSERT_EQ(png.status, 0) << png.err;
  const RgbImage from_png = test::decode_png_reference(test::read_bytes((dir_ / "c.png").string()));
  EXPECT_EQ(from_png.height, bmp.height);
  EXPECT_TRUE(from_png.pixels == bmp.pixels);
}

// ---------------------------------------------------------------- a look inside

TEST_F(CliTest, InspectShowsTheHeaderStreamsAndBlocks) {
  copy_corpus("chelsea.bmp");
  ASSERT_EQ(run_tolm(dir_, "e chelsea.bmp c.tlm").status, 0);
  const std::vector<uint8_t> file = test::read_bytes((dir_ / "c.tlm").string());
  ProgramRun r = run_tolm(dir_, "i c.tlm");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind(banner + "file 'c.tlm': " + std::to_string(file.size()) + " bytes\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nimage: 448 x 296 pixels\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\ncolour difference planes: sampled 2 x 2"), std::string::npos);
  // Reads 32 bits with the lowest byte first. The top byte is made unsigned before the shift,
  // since a value of 128 or more would otherwise reach the sign bit of an int.
  auto get32 = [&](size_t at) {
    return file[at] | file[at + 1] << 8 | file[at + 2] << 16 | static_cast<uint32_t>(file[at + 3]) << 24;
  };
  char window[128];
  // The origin's column is read from bytes 12 and 13 of the header and its row from bytes 14 and
  // 15, so the printed line is held to what the file says.
  std::snprintf(window, sizeof window,
                "\ncodebook window: 70 x 38 blocks (landscape), origin at block column %d, row %d\n",
                file[12] | file[13] << 8, file[14] | file[15] << 8);
  EXPECT_NE(r.out.find(window), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nshifts: mean quantiser step 2 (quant_shift 1), coef_shift 2\n"), std::string::npos);
  // Every stream with its offset and length as the file holds them.
  const char* names[] = {"y_code_literals",  "y_code_runs",    "chroma_code_literals", "chroma_code_runs",
                         "y_mean_literals",  "y_mean_runs",    "cb_mean_literals",     "cb_mean_runs",
                         "cr_mean_literals", "cr_mean_runs",   "y_coef_steps",         "cb_coef_steps",
                         "cr_coef_steps",    "y_block_bytes",  "cb_block_bytes",       "cr_block_bytes",
                         "y_term_fields",    "cb_term_fields", "cr_term_fields"};
  for (int k = 0; k < 19; ++k) {
    // From byte 20 the header holds 19 offsets of four bytes, the last at byte 92. Each offset
    // leads to a stream that starts with its own length.
    const uint32_t offset = get32(20 + 4 * k), length = get32(offset);
    char line[128];
    // The column widths are part of what is checked. The share is the stream's length against the
    // whole file, so the shares need not add up to 100.
    std::snprintf(line, sizeof line, "\n%2d %-23s %10u %10u %6.2f%%\n", k, names[k], offset, length,
                  100.0 * length / static_cast<double>(file.size()));
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
  // Per plane: its blocks, then smooth, raw and coded counts that add up.
  for (auto [plane, bx, by] : {std::tuple{"Y", 112, 74}, {"Cb", 56, 37}, {"Cr", 56, 37}}) {
    const size_t at = r.out.find(std::string("\n") + plane + " ");
    ASSERT_NE(at, std::string::npos) << plane;
    // at points to the line break before the row, so the row starts one further on and its length
    // leaves that character out.
    std::istringstream row(r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1));
    std::string name, size_x, by_word, size_y;
    uint64_t smooth = 0, raw = 0, coded = 0, terms[8] = {};
    row >> name >> size_x >> by_word >> size_y >> smooth >> raw >> coded;
    for (uint64_t& t : terms) row >> t;
    ASSERT_TRUE(row) << plane;
    // The size is printed as three words, such as "112 x 74", and is joined again here. 448 x 296
    // pixels in blocks of 4 make 112 x 74, and the colour planes at half size make 56 x 37.
    EXPECT_EQ(size_x + by_word + size_y, std::to_string(bx) + "x" + std::to_string(by));
    uint64_t sum = 0;
    for (uint64_t t : terms) sum += t;
    // The eight counts split the coded blocks by their number of terms, so together they must give
    // the coded count and leave no block out.
    EXPECT_EQ(sum, coded) << plane;
    // Every block is smooth, raw or coded and is counted once: 8,288 blocks for Y and 2,072 for
    // each colour plane.
    EXPECT_EQ(smooth + raw + coded, static_cast<uint64_t>(bx) * by) << plane;
    EXPECT_GT(smooth, 0u) << plane;
    EXPECT_GT(coded, 0u) << plane;
  }
}

TEST_F(CliTest, InspectReportsADamagedFileAsADecodeDoes) {
  copy_corpus("coffee.bmp");
  ASSERT_EQ(run_tolm(dir_, "e -v4 coffee.bmp c.tlm").status, 0);
  std::vector<uint8_t> file = test::read_bytes((dir_ / "c.tlm").string());
  file.resize(file.size() / 3);
  test::write_bytes((dir_ / "c.tlm").string(), file);
  ProgramRun inspect = run_tolm(dir_, "i c.tlm");
  ProgramRun decode = run_tolm(dir_, "d c.tlm");
  EXPECT_EQ(inspect.status, 1);
  // Nothing of the listing may appear before the damage is found, so the output ends with the
  // banner.
  EXPECT_EQ(inspect.out, banner);
  EXPECT_EQ(inspect.err.rfind("TOLM: the file is truncated: ", 0), 0u) << inspect.err;
  // Both commands must give the same reason word for word, whatever stream the cut happens to hit.
  EXPECT_EQ(inspect.err, decode.err);
  EXPECT_TRUE(others({"coffee.bmp", "c.tlm"}).empty());
}

// Pinned digests of files the encoder writes and images the decoder makes:
// a change that alters them must be deliberate.
uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  // Each byte is mixed in before the multiplication, and the product wraps at 64 bits. Changing
  // either step would change every pinned value.
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

// -Q selects the rate-distortion encoder: a smaller file at about the
// default's quality, which the program decodes like any other.
TEST_F(CliTest, TheRateDistortionModeWritesSmallerFilesThatDecode) {
  copy_corpus("coffee.bmp");
  ASSERT_EQ(run_tolm(dir_, "e coffee.bmp standard.tlm").status, 0);
  const ProgramRun encoded = run_tolm(dir_, "e /Q55 coffee.bmp rd.tlm");
  ASSERT_EQ(encoded.status, 0) << encoded.err;
  std::vector<int> progress;
  Closing closing;
  ASSERT_TRUE(parse_encode_output(encoded.out, progress, closing)) << encoded.out;
  // The ratio is checked for presence, not for a value; the file sizes are compared below.
  EXPECT_GT(closing.ratio, 0) << encoded.out;
  ASSERT_EQ(run_tolm(dir_, "d standard.tlm standard.bmp").status, 0);
  ASSERT_EQ(run_tolm(dir_, "d rd.tlm rd.bmp").status, 0);
  EXPECT_LT(fs::file_size(dir_ / "rd.tlm"), fs::file_size(dir_ / "standard.tlm"));
  const RgbImage original = test::corpus_image("coffee.bmp");
  const double standard = test::psnr(original, read_bmp_file((dir_ / "standard.bmp").string()).value());
  const double rd = test::psnr(original, read_bmp_file((dir_ / "rd.bmp").string()).value());
  // Smaller size alone would be easy to reach by giving up quality, so the loss is limited to half
  // a decibel against the default encode.
  EXPECT_GT(rd, standard - 0.5) << "rate-distortion " << rd << " dB against " << standard << " dB";
}

TEST_F(CliTest, OutputBytesArePinned) {
  copy_corpus("chelsea.bmp");
  // Pairs an option text with the digests of the encoded file and of the BMP decoded from it. With
  // both, a failure shows whether the encoder's output changed or just the decoder's.
  struct Pin {
    std::string option;
    uint64_t tlm, bmp;
  };
  for (const Pin& pin : {Pin{"", 0x3cb0aee75ec51c92ull, 0x2b2140117a051e89ull},
                         Pin{"-m -v0", 0xa776df50e5f01d51ull, 0x28d775f1f4f6d0caull},
                         Pin{"-r -v3", 0x51ad6fa5635b7242ull, 0x88c7edd2ec80c7a3ull},
                         Pin{"-f", 0x344e80c978463956ull, 0xc046a974692243f0ull}}) {
    // c.tlm and c.bmp are replaced in each round, so both runs must succeed before the digests are
    // taken, or those of the round before would be read.
    ASSERT_EQ(run_tolm(dir_, "e " + pin.option + " chelsea.bmp c.tlm").status, 0);
    ASSERT_EQ(run_tolm(dir_, "d c.tlm c.bmp").status, 0);
    const uint64_t tlm = fnv1a(test::read_bytes((dir_ / "c.tlm").string()));
    const uint64_t bmp = fnv1a(test::read_bytes((dir_ / "c.bmp").string()));
    // The message prints the new digest in hexadecimal, in the form in which it is pinned above.
    EXPECT_EQ(tlm, pin.tlm) << pin.option << std::hex << ": 0x" << tlm;
    EXPECT_EQ(bmp, pin.bmp) << pin.option << std::hex << ": 0x" << bmp;
  }
}

}  // namespace
}  // namespace tolm
