// Whole-program tests: the built TOLM binary on real images.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "support/test_images.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;

struct ProgramRun {
  int status;
  std::string out, err;
};

std::string read_text(const fs::path& p) {
  std::vector<uint8_t> b = test::read_bytes(p.string());
  return std::string(b.begin(), b.end());
}

// Runs TOLM in `dir` with the given arguments (names relative to `dir`).
ProgramRun run_tolm(const fs::path& dir, const std::string& args, const std::string& prefix = "") {
  const char* binary = std::getenv("TOLM_BINARY");
  EXPECT_NE(binary, nullptr) << "TOLM_BINARY is not set";
  const std::string command = "cd '" + dir.string() + "' && " + prefix + "'" + (binary ? binary : "TOLM") + "' " +
                              args + " >stdout.txt 2>stderr.txt";
  const int raw = std::system(command.c_str());
  ProgramRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_text(dir / "stdout.txt"), read_text(dir / "stderr.txt")};
  fs::remove(dir / "stdout.txt");
  fs::remove(dir / "stderr.txt");
  return r;
}

const std::string banner = "[[ Lirren ]] version 0.00e\n";

// The seconds of a closing line "Total= S.SSSsec" (and the ratio after it for
// an encode), or -1 when the text is not exactly such a line.
struct Closing {
  double seconds = -1, ratio = -1;
};

Closing parse_closing(const std::string& line, bool with_ratio) {
  Closing c;
  char tail[8] = {};
  int used = 0;
  if (with_ratio) {
    if (std::sscanf(line.c_str(), "Total= %lfsec, Compression ratio= %lf%1[%]%n", &c.seconds, &c.ratio, tail, &used) !=
        3) {
      return {};
    }
  } else if (std::sscanf(line.c_str(), "Total= %lfsec%n", &c.seconds, &used) != 1) {
    return {};
  }
  // Three decimals, and nothing after the line but its newline.
  const std::string number = line.substr(7, line.find("sec") - 7);
  if (number.size() < 5 || number[number.size() - 4] != '.' || line.substr(used) != "\n") return {};
  return c;
}

// Splits an encode's console text into its progress values and closing line.
bool parse_encode_output(const std::string& out, std::vector<int>& progress, Closing& closing) {
  if (out.rfind(banner, 0) != 0) return false;
  size_t at = banner.size();
  while (out.size() >= at + 5 && out[at + 3] == '%' && out[at + 4] == '\r') {
    progress.push_back(std::stoi(out.substr(at, 3)));
    if (out.substr(at, 3) != (progress.back() < 10    ? "  "
                              : progress.back() < 100 ? " "
                                                      : "") +
                                 std::to_string(progress.back())) {
      return false;
    }
    at += 5;
  }
  closing = parse_closing(out.substr(at), true);
  return closing.seconds >= 0;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_.path(); }
  void copy_corpus(const std::string& name) { fs::copy_file(fs::path(TOLM_CORPUS_DIR) / name, dir_ / name); }
  // Files in the directory other than the given ones.
  std::vector<std::string> others(const std::set<std::string>& known) const {
    std::vector<std::string> extra;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (!known.count(e.path().filename().string())) extra.push_back(e.path().filename().string());
    }
    return extra;
  }
  test::TempDir temp_;
  fs::path dir_;
};

struct EncodeCase {
  std::string image, option;
};

class CorpusCliTest : public CliTest, public ::testing::WithParamInterface<EncodeCase> {};

TEST_P(CorpusCliTest, EncodesAndDecodesWithTheClosingLines) {
  const EncodeCase& c = GetParam();
  copy_corpus(c.image);
  ProgramRun enc = run_tolm(dir_, "e " + c.option + " " + c.image);
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_EQ(enc.err, "");
  // The banner, progress lines rising from 0, then the closing line.
  std::vector<int> progress;
  Closing closing;
  ASSERT_TRUE(parse_encode_output(enc.out, progress, closing)) << enc.out;
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_LT(progress.back(), 100);
  const std::string tlm = c.image + ".tlm";
  ASSERT_TRUE(fs::exists(dir_ / tlm));
  const double ratio = 100.0 * static_cast<double>(fs::file_size(dir_ / tlm)) / static_cast<double>(fs::file_size(dir_ / c.image));
  EXPECT_NEAR(closing.ratio, ratio, 0.0005);

  ProgramRun dec = run_tolm(dir_, "d " + tlm);
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(dec.err, "");
  EXPECT_EQ(dec.out.rfind(banner, 0), 0u);
  EXPECT_GE(parse_closing(dec.out.substr(banner.size()), false).seconds, 0) << dec.out;
  Result<RgbImage> decoded = read_bmp_file((dir_ / (tlm + ".bmp")).string());
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  const RgbImage original = test::corpus_image(c.image);
  const int32_t fy = c.option == "-r" ? 4 : 8;
  EXPECT_EQ(decoded.value().width, original.width - original.width % 8);
  EXPECT_EQ(decoded.value().height, original.height - original.height % fy);
  EXPECT_GT(test::psnr(test::crop(original, decoded.value().width, decoded.value().height), decoded.value()), 30.0);
  EXPECT_TRUE(others({c.image, tlm, tlm + ".bmp"}).empty());
}

std::vector<EncodeCase> encode_cases() {
  std::vector<EncodeCase> cases;
  for (const std::string& image : test::corpus_names()) {
    for (const char* option : {"", "-f", "-m", "-r"}) cases.push_back({image, option});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusCliTest, ::testing::ValuesIn(encode_cases()),
                         [](const ::testing::TestParamInfo<EncodeCase>& tp) {
                           std::string name = tp.param.image.substr(0, tp.param.image.find('.'));
                           name += '_';
                           name += tp.param.option.empty() ? std::string("default") : tp.param.option.substr(1);
                           return name;
                         });

TEST_F(CliTest, UsageAndUnknownCommandsExitWithTwo) {
  ProgramRun alone = run_tolm(dir_, "");
  EXPECT_EQ(alone.status, 2);
  EXPECT_EQ(alone.out.rfind(banner + "  usage: TOLM <de> [-/fmrv] <infile> [outfile]\n", 0), 0u);
  EXPECT_EQ(alone.err, "TOLM: missing arguments: give a command letter and an input file\n");
  ProgramRun wrong = run_tolm(dir_, "x a.bmp");
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.out, alone.out);
  EXPECT_EQ(wrong.err, "TOLM: unknown command 'x': use e to encode or d to decode\n");
}

TEST_F(CliTest, AMissingInputFailsWithTheSystemsReason) {
  ProgramRun enc = run_tolm(dir_, "e missing.bmp");
  EXPECT_EQ(enc.status, 1);
  EXPECT_EQ(enc.out, banner);
  EXPECT_EQ(enc.err, "TOLM: cannot open 'missing.bmp': No such file or directory\n");
  EXPECT_TRUE(others({}).empty());
}

TEST_F(CliTest, DecodingABmpSaysItIsNotATlmFileAndWritesNothing) {
  copy_corpus("chelsea.bmp");
  test::write_bytes((dir_ / "keep.bmp").string(), {1, 2, 3});
  ProgramRun dec = run_tolm(dir_, "d chelsea.bmp keep.bmp");
  EXPECT_EQ(dec.status, 1);
  EXPECT_EQ(dec.out.rfind(banner, 0), 0u);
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

  const RgbImage tiny = test::make_pattern_image(15, 100);
  test::write_bytes((dir_ / "tiny.bmp").string(), write_bmp(tiny));
  enc = run_tolm(dir_, "e tiny.bmp out.tlm");
  EXPECT_EQ(enc.status, 1);
  EXPECT_EQ(enc.err, "TOLM: image too small: 8 x 96 pixels after cropping to the block grid, the minimum is 16 x 16\n");
  EXPECT_EQ(test::read_bytes((dir_ / "out.tlm").string()), (std::vector<uint8_t>{9, 9}));
  EXPECT_TRUE(others({"not.bmp", "tiny.bmp", "out.tlm"}).empty());
}

TEST_F(CliTest, AnOutputThatCannotBeWrittenIsReported) {
  copy_corpus("chelsea.bmp");
  ProgramRun enc = run_tolm(dir_, "e chelsea.bmp no/such/dir/out.tlm");
  EXPECT_EQ(enc.status, 1);
  EXPECT_EQ(enc.err, "TOLM: cannot write 'no/such/dir/out.tlm': No such file or directory\n");
  EXPECT_EQ(enc.out.find("Total="), std::string::npos);
}

TEST_F(CliTest, AFullDiskFailsTheWriteAndLeavesNoFile) {
  copy_corpus("chelsea.bmp");
  ASSERT_EQ(run_tolm(dir_, "e chelsea.bmp c.tlm").status, 0);
  // A file-size limit of 64 KiB stops the 400 KB BMP part-way.
  ProgramRun dec = run_tolm(dir_, "d c.tlm c.bmp", "ulimit -f 64; trap '' XFSZ; ");
  EXPECT_EQ(dec.status, 1);
  EXPECT_EQ(dec.err, "TOLM: cannot write 'c.bmp': File too large\n");
  EXPECT_TRUE(others({"chelsea.bmp", "c.tlm"}).empty());
}

TEST_F(CliTest, ATruncatedFileIsCorrupt) {
  copy_corpus("coffee.bmp");
  ASSERT_EQ(run_tolm(dir_, "e -v4 coffee.bmp c.tlm").status, 0);
  std::vector<uint8_t> file = test::read_bytes((dir_ / "c.tlm").string());
  file.resize(file.size() / 2);
  test::write_bytes((dir_ / "c.tlm").string(), file);
  ProgramRun dec = run_tolm(dir_, "d c.tlm");
  EXPECT_EQ(dec.status, 1);
  EXPECT_EQ(dec.err.rfind("TOLM: corrupt TLM file: stream ", 0), 0u) << dec.err;
  EXPECT_TRUE(others({"coffee.bmp", "c.tlm"}).empty());
}

// Pinned digests of files the encoder writes and images the decoder makes:
// a change that alters them must be deliberate.
uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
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
  EXPECT_GT(parse_closing(encoded.out.substr(encoded.out.rfind('\r') + 1), true).ratio, 0) << encoded.out;
  ASSERT_EQ(run_tolm(dir_, "d standard.tlm standard.bmp").status, 0);
  ASSERT_EQ(run_tolm(dir_, "d rd.tlm rd.bmp").status, 0);
  EXPECT_LT(fs::file_size(dir_ / "rd.tlm"), fs::file_size(dir_ / "standard.tlm"));
  const RgbImage original = test::corpus_image("coffee.bmp");
  const double standard = test::psnr(original, read_bmp_file((dir_ / "standard.bmp").string()).value());
  const double rd = test::psnr(original, read_bmp_file((dir_ / "rd.bmp").string()).value());
  EXPECT_GT(rd, standard - 0.5) << "rate-distortion " << rd << " dB against " << standard << " dB";
}

TEST_F(CliTest, OutputBytesArePinned) {
  copy_corpus("chelsea.bmp");
  struct Pin {
    std::string option;
    uint64_t tlm, bmp;
  };
  for (const Pin& pin : {Pin{"", 0x3cb0aee75ec51c92ull, 0x2b2140117a051e89ull},
                         Pin{"-m -v0", 0xa776df50e5f01d51ull, 0x28d775f1f4f6d0caull},
                         Pin{"-r -v3", 0x51ad6fa5635b7242ull, 0x88c7edd2ec80c7a3ull},
                         Pin{"-f", 0x344e80c978463956ull, 0xc046a974692243f0ull}}) {
    ASSERT_EQ(run_tolm(dir_, "e " + pin.option + " chelsea.bmp c.tlm").status, 0);
    ASSERT_EQ(run_tolm(dir_, "d c.tlm c.bmp").status, 0);
    const uint64_t tlm = fnv1a(test::read_bytes((dir_ / "c.tlm").string()));
    const uint64_t bmp = fnv1a(test::read_bytes((dir_ / "c.bmp").string()));
    EXPECT_EQ(tlm, pin.tlm) << pin.option << std::hex << ": 0x" << tlm;
    EXPECT_EQ(bmp, pin.bmp) << pin.option << std::hex << ": 0x" << bmp;
  }
}

}  // namespace
}  // namespace tolm
