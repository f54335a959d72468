// SPDX-License-Identifier: BSD-3-Clause
// Files: inputs that are not files, outputs that appear whole under any name
// with the old file's permissions, and the front ends' checks before work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "format/file_layout.h"
#include "imageio/bmp.h"
#include "imageio/formats.h"
#include "imageio/input_files.h"
#include "imageio/output_files.h"
#include "support/image_files.h"
#include "support/test_images.h"
#include "tolm/imageio.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;

// Runs the file handling against a real file system, from single outputs and inputs up to whole
// encodes and decodes. Outputs come first: they live under a temporary name until committed, and
// path and same-file checks decide beforehand whether writing may start. The encode_file and
// decode_file tests then check that these rules hold together, and that working piece by piece
// gives the same bytes and messages as working on the whole file in memory. Every test has its own
// TempDir, and this listing is sorted because directory iteration has no fixed order, so a
// leftover file shows up as an extra name.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the permission bits together with set-user, set-group and sticky, and drops the file type.
// The struct starts zeroed, so after a failed stat the result is 0 and not a leftover value.
mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(OutputFile, WritesUnderAShortNameBesideTheTargetUntilCommitted) {
  const test::TempDir temp;
  // With 250 of 255 characters used, a temporary name made by adding more than five characters to
  // the target's would be refused by the system.
  const std::string target = temp.path() + "/" + std::string(250, 'n');  // the system allows 255
  Result<OutputFile> out = OutputFile::create(target);
  ASSERT_TRUE(out.ok()) << out.message();
  ASSERT_TRUE(out.value().write(std::vector<uint8_t>(100000, 7)).ok());
  const std::vector<std::string> during = listing(temp.path());
  // One entry, and its name is not the target's: nobody can see a half-written target. The 15
  // characters are "tolm-" and ten more, however long the target's name is.
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].size(), 15u) << during[0];
  EXPECT_EQ(during[0].rfind("tolm-", 0), 0u) << during[0];
  EXPECT_EQ(out.value().bytes_written(), 100000u);
  ASSERT_TRUE(out.value().commit().ok());
  // Commit leaves a single entry, so the temporary name is gone once the target's name appears.
  EXPECT_EQ(listing(temp.path()), std::vector<std::string>{std::string(250, 'n')});
  EXPECT_EQ(fs::file_size(target), 100000u);
}

// A link the system gives no size (/proc/self/cwd) is followed whole,
// however long its text: a part of it would put the file somewhere else.
TEST(OutputFile, ALinkOfNoSizeIsFollowedWhole) {
  const test::TempDir temp;
  const std::string outer = temp.path() + "/" + std::string(200, 'a');
  const std::string inner = outer + "/" + std::string(200, 'b');
  fs::create_directories(inner);
  const std::string before = fs::current_path().string();
  ASSERT_EQ(::chdir(inner.c_str()), 0);
  const Status written = write_file("/proc/self/cwd/out.tlm", std::vector<uint8_t>{1, 2, 3});
  ASSERT_EQ(::chdir(before.c_str()), 0);
  EXPECT_TRUE(written.ok()) << written.message();
  EXPECT_EQ(listing(inner), std::vector<std::string>{"out.tlm"});
  EXPECT_EQ(listing(outer), std::vector<std::string>{std::string(200, 'b')});
}

// The system takes a name up to its first zero byte: a name holding one
// would be another file's, read or written unchecked.
TEST(FileNames, ANameHoldingAZeroByteNamesNoFile) {
  const test::TempDir temp;
  const std::string cut = temp.path() + "/a";
  test::write_bytes(cut, test::bmp_bytes(test::make_pattern_image(8, 8)));
  const std::string named = cut + std::string(1, '\0') + ".tlm";
  EXPECT_FALSE(write_file(named, std::vector<uint8_t>{1, 2, 3}).ok());
  EXPECT_FALSE(check_output(temp.path() + "/in.bmp", named, OutputKind::tlm).ok());
  EXPECT_FALSE(read_file(named).ok());
  EXPECT_FALSE(encode_file(named, temp.path() + "/b.tlm", {}).ok());
  EXPECT_EQ(listing(temp.path()), std::vector<std::string>{"a"});
  EXPECT_EQ(test::read_bytes(cut), test::bmp_bytes(test::make_pattern_image(8, 8)));
}

// /dev/fd/N names a descriptor the caller has open: one that is not open
// is no file to make, and must not become, by the time the output is
// written, the input the encoder itself has opened there.
TEST(FrontEnds, ADescriptorThatIsNotOpenIsNoOutput) {
  const test::TempDir temp;
  const std::string input = temp.path() + "/in.bmp";
  const std::vector<uint8_t> original = test::bmp_bytes(test::make_pattern_image(32, 32));
  test::write_bytes(input, original);
  const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // the number the input will get
  ASSERT_GE(next, 0);
  ::close(next);
  const std::string output = "/dev/fd/" + std::to_string(next);
  EXPECT_EQ(check_output_path(output).message(), "cannot write '" + output + "': No such file or directory");
  EXPECT_FALSE(encode_file(input, output, {}).ok());
  EXPECT_EQ(test::read_bytes(input), original);
}

TEST(OutputFile, AReplacedFileKeepsItsPermissions) {
  const test::TempDir temp;
  // 0444 is the telling case: an ordinary user cannot open such a file for writing, so it can only
  // be replaced through its folder. The mode goes into the name in decimal, so 0600 becomes
  // "out384".
  for (mode_t mode : {0600, 0640, 0444, 0755}) {
    const std::string target = temp.path() + "/out" + std::to_string(mode);
    test::write_bytes(target, {1});
    // Set with chmod because the mode given when a file is created would be narrowed by the
    // process's mask.
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    ASSERT_TRUE(write_file(target, std::vector<uint8_t>{1, 2, 3}).ok());
    EXPECT_EQ(test::read_bytes(target), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(mode_of(target), mode) << std::oct << mode;
  }
  // A new file gets what the process's file-creation mask leaves of 0666.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_TRUE(write_file(temp.path() + "/new", std::vector<uint8_t>{1}).ok());
  // With a mask of 022 this is 0644. A file left with the private mode 0600 would fail here.
  EXPECT_EQ(mode_of(temp.path() + "/new"), 0666 & ~mask);
}

TEST(OutputFile, RemovingTemporaryFilesClearsOutputsStillBeingWritten) {
  const test::TempDir temp;
  Result<OutputFile> a = OutputFile::create(temp.path() + "/a");
  Result<OutputFile> b = OutputFile::create(temp.path() + "/b");
  ASSERT_TRUE(a.ok() && b.ok());
  // This output is already committed, so the clean-up below must leave it alone.
  ASSERT_TRUE(write_file(temp.path() + "/done", std::vector<uint8_t>{5}).ok());
  EXPECT_EQ(listing(temp.path()).size(), 3u);
  // The call takes no argument, so it has to find the uncommitted outputs of the whole process by
  // itself. Both a and b are still in scope here and are destroyed only after their files are
  // gone.
  remove_temporary_files();
  EXPECT_EQ(listing(temp.path()), std::vector<std::string>{"done"});
}

TEST(InputFiles, APipeIsRefusedAtOnceNotWaitedOn) {
  const test::TempDir temp;
  const std::string pipe = temp.path() + "/p";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Without a writer, an ordinary open would never return.
  Result<std::vector<uint8_t>> read = read_file(pipe);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.message(), "cannot open '" + pipe + "': not a regular file");
  // The image reader must pass on the same refusal and not go on to judge the content.
  EXPECT_EQ(read_image_file(pipe).message(), "cannot open '" + pipe + "': not a regular file");
}

// One row of the path table. The name becomes part of the GoogleTest test name, so it must be
// unique and hold only letters, digits and underscores.
struct OutputPathCase {
  std::string name;
  std::string output;  // relative to the test's folder
  std::string reason;  // after "cannot write '<path>': ", or "" when it may be written
};

class OutputPathTest : public ::testing::TestWithParam<OutputPathCase> {};

TEST_P(OutputPathTest, IsCheckedBeforeAnyWork) {
  const test::TempDir temp;
  test::write_bytes(temp.path() + "/file", {1});
  fs::create_directory(temp.path() + "/folder");
  ASSERT_EQ(::mkfifo((temp.path() + "/pipe").c_str(), 0600), 0);
  fs::create_symlink("folder", temp.path() + "/folder-link");
  fs::create_symlink("no/where", temp.path() + "/lost-link");
  fs::create_symlink("loop", temp.path() + "/loop");
  fs::create_symlink("y.png/", temp.path() + "/slash-link");
  const std::string path = temp.path() + "/" + GetParam().output;
  Status status = check_output_path(path);
  if (GetParam().reason.empty()) {
    EXPECT_TRUE(status.ok()) << status.message();
  } else {
    EXPECT_EQ(status.message(), "cannot write '" + path + "': " + GetParam().reason);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputPathTest,
    ::testing::Values(OutputPathCase{"NewFile", "x.tlm", ""}, OutputPathCase{"ExistingFile", "file", ""},
                      OutputPathCase{"InAFolder", "folder/x.tlm", ""},
                      OutputPathCase{"MissingFolder", "no/x.tlm", "No such file or directory"},
                      OutputPathCase{"FolderIsAFile", "file/x.tlm", "Not a directory"},
                      OutputPathCase{"IsAFolder", "folder", "Is a directory"},
                      OutputPathCase{"NullDevice", "../../../dev/null", ""},
                      OutputPathCase{"APipe", "pipe", "not a regular file"},
                      OutputPathCase{"ALinkToAFolder", "folder-link", "Is a directory"},
                      OutputPathCase{"ALinkIntoAMissingFolder", "lost-link", "No such file or directory"},
                      OutputPathCase{"ALinkToItself", "loop", "Too many levels of symbolic links"},
                      // A name ending in "/" is a folder's, as the kernel has it.
                      OutputPathCase{"ANewNameEndingInASlash", "x.jpg/", "Is a directory"},
                      OutputPathCase{"AFileNamedAsAFolder", "file/", "Not a directory"},
                      OutputPathCase{"ALinkToANameEndingInASlash", "slash-link", "Is a directory"}),
    [](const ::testing::TestParamInfo<OutputPathCase>& tp) { return tp.param.name; });

TEST(OutputPath, AFolderThatMayNotBeWrittenIsRefused) {
  // Permission bits do not stop the superuser, so the check would rightly succeed and the expected
  // message would not come.
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser may write any folder";
  const test::TempDir temp;
  const std::string dir = temp.path() + "/locked";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0555);
  EXPECT_EQ(check_output_path(dir + "/x").message(), "cannot write '" + dir + "/x': Permission denied");
  ::chmod(dir.c_str(), 0755);
}

TEST(SameFile, ComparesFilesNotSpellings) {
  const test::TempDir temp;
  const std::string a = temp.path() + "/a", b = temp.path() + "/b";
  test::write_bytes(a, {1});
  // The same content as a, so a comparison by content would wrongly call the two files one.
  test::write_bytes(b, {1});
  // A hard link is a second name of equal rank: resolving the path cannot reveal it, only the
  // identity of the file can.
  ASSERT_EQ(::link(a.c_str(), (temp.path() + "/hard").c_str()), 0);
  fs::create_symlink(a, temp.path() + "/soft");
  EXPECT_TRUE(same_file(a, a));
  EXPECT_TRUE(same_file(a, temp.path() + "/./a"));
  // Leaves the folder and enters it again by name, so the text of the path differs while the file
  // is the same.
  EXPECT_TRUE(same_file(a, temp.path() + "/../" + fs::path(temp.path()).filename().string() + "/a"));
  EXPECT_TRUE(same_file(a, temp.path() + "/hard"));
  EXPECT_TRUE(same_file(a, temp.path() + "/soft"));
  EXPECT_FALSE(same_file(a, b));
  EXPECT_FALSE(same_file(a, temp.path() + "/missing"));
  // A missing file is not the same as anything, not even under an identical path.
  EXPECT_FALSE(same_file(temp.path() + "/missing", temp.path() + "/missing"));
}

TEST(FrontEnds, RefuseToReplaceTheInputAndCheckTheOutputBeforeReading) {
  const test::TempDir temp;
  const std::string bmp = temp.path() + "/in.bmp";
  const std::vector<uint8_t> original = test::bmp_bytes(test::make_pattern_image(32, 32));
  test::write_bytes(bmp, original);
  EXPECT_EQ(encode_file(bmp, bmp, {}).message(), "the output would replace the input");
  EXPECT_EQ(
      encode_file(bmp, temp.path() + "/../" + fs::path(temp.path()).filename().string() + "/in.bmp", {}).message(),
      "the output would replace the input");
  // The input is a BMP and no TLM file, yet the message is about replacing it: the paths are
  // compared before the content is judged.
  EXPECT_EQ(decode_file(bmp, bmp).message(), "the output would replace the input");
  EXPECT_EQ(test::read_bytes(bmp), original);
  // The output's folder is looked at first: a missing input is not even opened.
  EXPECT_EQ(encode_file(temp.path() + "/missing.bmp", temp.path() + "/no/x.tlm", {}).message(),
            "cannot write '" + temp.path() + "/no/x.tlm': No such file or directory");
  EXPECT_EQ(decode_file(temp.path() + "/missing.tlm", temp.path() + "/no/x.bmp").message(),
            "cannot write '" + temp.path() + "/no/x.bmp': No such file or directory");
}

TEST(FrontEnds, EncodeReportsTheImageBeforeEncodingAndTheSizesAfter) {
  const test::TempDir temp;
  const std::string in = temp.path() + "/in.ppm", out = temp.path() + "/out.tlm";
  test::write_bytes(in, test::ppm_bytes(test::make_pattern_image(45, 37)));
  EncodeFileReport report;
  // The expectations inside the callback run only if it is called, so the count proves that they
  // ran, and ran once.
  int calls = 0;
  report.image_read = [&](int32_t w, int32_t h) {
    ++calls;
    EXPECT_EQ(w, 45);
    EXPECT_EQ(h, 37);
    // The output's name must not exist yet when the size of the image is reported.
    EXPECT_FALSE(fs::exists(out));
  };
  ASSERT_TRUE(encode_file(in, out, {}, &report).ok());
  EXPECT_EQ(calls, 1);
  // The sizes are compared with what the file system says, not with another count by the library.
  EXPECT_EQ(report.input_bytes, fs::file_size(in));
  EXPECT_EQ(report.output_bytes, fs::file_size(out));
}

TEST(FrontEnds, DecodeWritesTheFormatTheOutputNameAsksFor) {
  const test::TempDir temp;
  const std::string tlm = temp.path() + "/c.tlm";
  test::write_bytes(tlm, encode(test::make_pattern_image(48, 40), {}).value());
  ASSERT_TRUE(decode_file(tlm, temp.path() + "/c.bmp").ok());
  const RgbImage decoded = read_bmp_file(temp.path() + "/c.bmp").value();
  ASSERT_TRUE(decode_file(tlm, temp.path() + "/c.PPM").ok());
  // A separate reference parser reads the file, so an error shared by the library's PPM writer and
  // reader could not hide. BMP and PPM both store the pixels without loss, so they must agree
  // exactly.
  EXPECT_TRUE(test::parse_ppm_reference(test::read_bytes(temp.path() + "/c.PPM")).pixels == decoded.pixels);
  ASSERT_TRUE(decode_file(tlm, temp.path() + "/c.pnm").ok());
  EXPECT_EQ(test::read_bytes(temp.path() + "/c.pnm"), test::read_bytes(temp.path() + "/c.PPM"));
  Status png = decode_file(tlm, temp.path() + "/c.png");
  // Without PNG support the decode must say so and not fall back to another format; the pixel
  // checks below then have nothing to read.
  if (!format_built_in(ImageFormat::png)) {
    EXPECT_EQ(png.message(), "PNG output was not built in");
    return;
  }
  ASSERT_TRUE(png.ok()) << png.message();
  const RgbImage from_png = test::decode_png_reference(test::read_bytes(temp.path() + "/c.png"));
  EXPECT_EQ(from_png.width, decoded.width);
  EXPECT_TRUE(from_png.pixels == decoded.pixels);
}

// A PGM or PPM file whose samples the encode reads as it goes is refused as
// a whole read refuses it: the first sample above the maxval in the file's
// order, one in the rows the crop leaves out too.
TEST(FrontEnds, AStreamedPnmFileIsRefusedAsAWholeReadRefusesIt) {
  const test::TempDir temp;
  // The crop drops columns 200 to 202 and rows 136 to 140, so a sample can be damaged outside the
  // encoded area.
  const RgbImage image = test::make_pattern_image(203, 141, 8);  // cropped to 200 x 136
  // One file has a single byte per sample and the other has two, since a maxval above 255 needs 16
  // bits.
  for (const test::PnmSpec& spec : {test::PnmSpec{.grey = true, .maxval = 200}, test::PnmSpec{.maxval = 1000}}) {
    const test::ImageFile made = test::build_pnm(image, spec);
    // A row is 203 x 1 x 1 = 203 bytes in the grey file and 203 x 3 x 2 = 1218 in the colour one.
    const size_t sample = spec.maxval < 256 ? 1 : 2, row = 203 * (spec.grey ? 1 : 3) * sample;
    // The samples are the end of the file, so their start is found by counting back from the end,
    // without parsing the header.
    const size_t samples_at = made.bytes.size() - row * 141;
    // x counts samples, not pixels. Two-byte samples are stored high byte first, so the byte
    // written is the high one: 0xFF makes a sample at least 65280, above 1000, or exactly 255,
    // above 200.
    auto bad_at = [&](std::vector<uint8_t>& bytes, size_t y, size_t x, uint8_t high) {
      bytes[samples_at + y * row + x * sample] = high;
    };
    std::vector<std::vector<uint8_t>> cases(2, made.bytes);
    bad_at(cases[0], 139, 7, 0xFF);  // past the crop
    // Two samples are bad with different values, and the later one is 0xFE. As the message names
    // the value, a check that met row 100 before row 20 would give a different text.
    bad_at(cases[1], 100, 5, 0xFE);
    bad_at(cases[1], 20, 9, 0xFF);  // the first in the file's order
    for (const std::vector<uint8_t>& bytes : cases) {
      const std::string path = temp.path() + "/bad.pnm";
      test::write_bytes(path, bytes);
      const Result<RgbImage> whole = read_image(bytes);
      ASSERT_FALSE(whole.ok());
      EXPECT_EQ(encode_file(path, temp.path() + "/bad.tlm", {}).message(), whole.message());
    }
    const std::string good = temp.path() + "/good.pnm";
    test::write_bytes(good, made.bytes);
    ASSERT_TRUE(encode_file(good, temp.path() + "/good.tlm", {}).ok());
    // An undamaged file must also encode to the very bytes that come from reading it whole first.
    EXPECT_EQ(test::read_bytes(temp.path() + "/good.tlm"), encode(read_image(made.bytes).value(), {}).value());
  }
  // An image too small to encode is refused for a damaged sample first, as
  // the whole read refuses it before the encode sees its size.
  std::vector<uint8_t> tiny = test::build_pnm(test::make_pattern_image(10, 10, 3), {.maxval = 1000}).bytes;
  tiny[tiny.size() - 2] = 0xFF;  // the last sample: 65280 and more
  const std::string path = temp.path() + "/tiny.pnm";
  test::write_bytes(path, tiny);
  const Result<RgbImage> whole = read_image(tiny);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(encode_file(path, temp.path() + "/tiny.tlm", {}).message(), whole.message());
}

// The offsets of a PNG file's IDAT chunks.
std::vector<size_t> idat_chunks(const std::vector<uint8_t>& png) {
  std::vector<size_t> found;
  for (size_t at = 8; at + 8 <= png.size();) {
    const size_t length = size_t{png[at]} << 24 | size_t{png[at + 1]} << 16 | size_t{png[at + 2]} << 8 | png[at + 3];
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) found.push_back(at);
    at += 12 + length;
  }
  return found;
}

// A PNG file of whole rows is encoded as libpng gives its rows, in order,
// without the file or the image held whole; interlaced files and files with
// alpha to look at are read whole. Either way the bytes are those of the
// image read whole, on any thread count, and a damaged file is refused as
// the whole read refuses it, in the rows the crop leaves out too.
TEST(FrontEnds, APngFileIsEncodedFromItsRowsAsFromTheWholeImage) {
  if (!format_built_in(ImageFormat::png)) GTEST_SKIP() << "PNG input was not built in";
  const test::TempDir temp;
  const RgbImage image = test::make_pattern_image(203, 141, 8);  // cropped to 200 x 136
  struct Case {
    test::PngSpec spec;
    bool rows;  // read row by row
  };
  const Case cases[] = {
      {{}, true},
      {{.colour_type = 0, .depth = 8}, true},
      {{.colour_type = 0, .depth = 2}, true},
      {{.colour_type = 3, .depth = 4}, true},
      {{.depth = 16}, true},
      {{.interlaced = true}, false},
      {{.colour_type = 6}, false},
      {{.colour_type = 2, .transparency = true}, false},
  };
  const std::string path = temp.path() + "/in.png", out = temp.path() + "/out.tlm";
  for (const Case& c : cases) {
    SCOPED_TRACE("colour type " + std::to_string(c.spec.colour_type) + ", depth " + std::to_string(c.spec.depth));
    // A palette of four bits holds 16 colours.
    const RgbImage sixteen = test::make_image(203, 141, [](int32_t x, int32_t y) {
      return test::Rgb{static_cast<uint8_t>(x / 13 % 4 * 60), static_cast<uint8_t>(y / 9 % 4 * 60), 90};
    });
    const test::ImageFile made = test::build_png(c.spec.colour_type == 3 ? sixteen : image, c.spec);
    test::write_bytes(path, made.bytes);
    {
      std::FILE* file = std::fopen(path.c_str(), "rb");
      ASSERT_NE(file, nullptr);
      ChunkReader in(file, made.bytes.size());
      RowSource source;
      ASSERT_TRUE(open_png_rows(in, {}, nullptr, source).ok());
      EXPECT_EQ(static_cast<bool>(source.read), c.rows);
      std::fclose(file);
    }
    const std::vector<uint8_t> expected = encode(read_image(made.bytes).value(), {}).value();
    for (int threads : {1, 3}) {
      EncodeOptions options;
      options.threads = threads;
      ASSERT_TRUE(encode_file(path, out, options).ok());
      EXPECT_TRUE(test::read_bytes(out) == expected) << threads << " threads";
    }
  }
  const std::vector<uint8_t> good = test::build_png(image, {}).bytes;
  const std::vector<size_t> idat = idat_chunks(good);
  ASSERT_GE(idat.size(), 3u) << "the damage below wants several IDAT chunks";
  std::vector<std::vector<uint8_t>> damaged(4, good);
  damaged[0][idat.back() + 9] ^= 0x40;        // the last rows': a CRC error past the crop
  damaged[1][idat[1] + 20] ^= 0x40;           // early in the rows
  damaged[2].resize(idat[1] + 100);           // cut off in the rows
  damaged[3].resize(damaged[3].size() - 12);  // no IEND chunk
  for (const std::vector<uint8_t>& bytes : damaged) {
    test::write_bytes(path, bytes);
    const Result<RgbImage> whole = read_image(bytes);
    ASSERT_FALSE(whole.ok());
    for (int threads : {1, 3}) {
      EncodeOptions options;
      options.threads = threads;
      EXPECT_EQ(encode_file(path, out, options).message(), whole.message()) << threads << " threads";
    }
  }
}

// A JPEG file is encoded as libjpeg gives its rows, in order; one whose
// orientation is applied is read whole. The bytes are those of the image
// read whole, and damage is refused as the whole read refuses it, in the
// rows the crop leaves out too.
TEST(FrontEnds, AJpegFileIsEncodedFromItsRowsAsFromTheWholeImage) {
  if (!format_built_in(ImageFormat::jpeg)) GTEST_SKIP() << "JPEG input was not built in";
  const test::TempDir temp;
  const RgbImage image = test::make_pattern_image(203, 141, 9);  // cropped to 200 x 136
  struct Case {
    test::JpegSpec spec;
    bool turned;  // its EXIF orientation applied
  };
  const Case cases[] = {
      {{}, false},
      {{.grey = true}, false},
      {{.progressive = true}, false},
      {{.subsample = false, .restart_rows = 2}, false},
      {{.segments = {{0xE1, test::exif_orientation_segment(6)}}}, false},
      {{.segments = {{0xE1, test::exif_orientation_segment(6)}}}, true},
  };
  const std::string path = temp.path() + "/in.jpg", out = temp.path() + "/out.tlm";
  for (const Case& c : cases) {
    const test::ImageFile made = test::build_jpeg(image, c.spec);
    test::write_bytes(path, made.bytes);
    {
      std::FILE* file = std::fopen(path.c_str(), "rb");
      ASSERT_NE(file, nullptr);
      ChunkReader in(file, made.bytes.size());
      RowSource source;
      ReadOptions read;
      read.apply_orientation = c.turned;
      ASSERT_TRUE(open_jpeg_rows(in, read, nullptr, source).ok());
      EXPECT_EQ(static_cast<bool>(source.read), !c.turned);
      std::fclose(file);
    }
    ReadOptions read;
    read.apply_orientation = c.turned;
    const std::vector<uint8_t> expected = encode(read_image(made.bytes, read).value(), {}).value();
    for (int threads : {1, 3}) {
      EncodeOptions options;
      options.threads = threads;
      EncodeFileReport report;
      report.apply_orientation = c.turned;
      ASSERT_TRUE(encode_file(path, out, options, &report).ok());
      EXPECT_TRUE(test::read_bytes(out) == expected) << threads << " threads";
      EXPECT_EQ(report.notes.orientation_applied, c.turned);
    }
  }
  const std::vector<uint8_t> good = test::build_jpeg(image, {}).bytes;
  std::vector<std::vector<uint8_t>> damaged(3, good);
  // Without sub-sampling the last row of blocks (8 rows) is past the crop.
  damaged[0] = test::build_jpeg(image, {.subsample = false}).bytes;
  damaged[0].resize(damaged[0].size() - 40);  // the last rows cut off
  damaged[1].resize(good.size() / 2);         // cut off in the rows
  damaged[2][good.size() / 2] = 0xFF;         // a marker in the middle of the data
  damaged[2][good.size() / 2 + 1] = 0xD3;
  for (const std::vector<uint8_t>& bytes : damaged) {
    test::write_bytes(path, bytes);
    const Result<RgbImage> whole = read_image(bytes);
    ASSERT_FALSE(whole.ok());
    for (int threads : {1, 3}) {
      EncodeOptions options;
      options.threads = threads;
      EXPECT_EQ(encode_file(path, out, options).message(), whole.message()) << threads << " threads";
    }
  }
}

// A BMP output is written band by band into its place in the file: the bytes
// are the library's BMP of the image, on any thread count.
TEST(FrontEnds, ADecodedBmpFileIsTheBmpOfTheDecodedImage) {
  const test::TempDir temp;
  const std::string tlm = temp.path() + "/wide.tlm";
  EncodeOptions fast;
  fast.search_mode = SearchMode::fast;
  const std::vector<uint8_t> file = encode(test::make_pattern_image(1200, 1760, 5), fast).value();
  test::write_bytes(tlm, file);
  const std::vector<uint8_t> expected = decode_to_bmp_bytes(file, {}).value();
  // Each round writes to the same path, so the second and third also replace an existing output.
  for (int threads : {1, 3, 0}) {
    DecodeOptions options;
    options.threads = threads;
    ASSERT_TRUE(decode_file(tlm, temp.path() + "/wide.bmp", options).ok());
    // Compared inside EXPECT_TRUE so that a failure does not print two files of 6,336,054 bytes.
    EXPECT_TRUE(test::read_bytes(temp.path() + "/wide.bmp") == expected) << threads << " threads";
  }
}

// A stream that runs out only late in the block walk, after bands were
// written: the decode fails and leaves neither the output nor its temporary
// file, and an existing output stays as it was.
TEST(FrontEnds, ADecodeThatFailsInTheWalkLeavesNoFile) {
  const test::TempDir temp;
  std::vector<uint8_t> file = encode(test::make_pattern_image(640, 480, 6), {}).value();
  Result<FileLayout> layout = read_layout(file);
  ASSERT_TRUE(layout.ok());
  // The stream starts with its own length in four little-endian bytes. Writing a length smaller by
  // 2 there makes the stream run out early, while every byte after it, and so every offset, stays
  // in place.
  const uint32_t at = layout.value().header.stream_offset[y_coef_steps];
  const uint32_t shorter = layout.value().streams[y_coef_steps].length - 2;
  for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(shorter >> (8 * i));
  int bands = 0;
  RowSink sink;
  sink.band = [&bands](int32_t, int32_t, const uint8_t*, size_t) {
    ++bands;
    return Status();
  };
  // One thread is used both here and in the decode_file call below whose message is compared with
  // this one.
  DecodeOptions one;
  one.threads = 1;
  const Status walked = decode_rows(file, sink, one);
  EXPECT_EQ(walked.message(), "corrupt TLM file: stream y_coef_steps ends early");
  // If the damage were noticed before any rows came out, the test would pass without touching the
  // case of a partly written file.
  ASSERT_GT(bands, 0) << "refused before the walk: the case this test is for did not arise";
  const std::string tlm = temp.path() + "/cut.tlm";
  test::write_bytes(tlm, file);
  EXPECT_EQ(decode_file(tlm, temp.path() + "/new.bmp", one).message(), walked.message());
  // The second decode has a target that already exists: its three bytes must survive, and the
  // listing must show neither new.bmp nor a temporary file.
  test::write_bytes(temp.path() + "/old.bmp", {1, 2, 3});
  EXPECT_FALSE(decode_file(tlm, temp.path() + "/old.bmp").ok());
  EXPECT_EQ(listing(temp.path()), (std::vector<std::string>{"cut.tlm", "old.bmp"}));
  EXPECT_EQ(test::read_bytes(temp.path() + "/old.bmp"), (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace tolm
