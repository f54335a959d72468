// SPDX-License-Identifier: BSD-3-Clause
// The rule for outputs through the file front ends: every common kind of
// image spared by its content and by its name, and a batch's outputs
// compared as files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/image_files.h"
#include "support/test_images.h"
#include "tolm/imageio.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The first bytes of a file of each kind, as short as each kind is told by.
struct KindCase {
  const char* kind;  // image_kind's answer, or null for none
  std::vector<uint8_t> head;
};

std::vector<KindCase> kind_cases() {
  return {
      {"BMP", bytes_of("BM\x36\0\0\0")},
      {"PNG", bytes_of(std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16))},
      {"JPEG", bytes_of("\xFF\xD8\xFF\xE0\0\x10JFIF")},
      {"PNM", bytes_of("P6\n1 1\n255\n")},
      {"PNM", bytes_of("P7\nWIDTH 1\n")},
      {"PNM", bytes_of("P4\n8 1\n\x80")},
      {"PNM", bytes_of("P5\n1 1\n255\n\x80")},
      {"GIF", bytes_of("GIF89a\1\0\1\0")},
      {"GIF", bytes_of("GIF87a\1\0\1\0")},
      {"WebP", bytes_of(std::string("RIFF\x24\0\0\0WEBPVP8 ", 16))},
      {"TIFF", bytes_of(std::string("II*\0\x08\0\0\0", 8))},
      {"TIFF", bytes_of(std::string("MM\0*\0\0\0\x08", 8))},
      {"HEIF", bytes_of(std::string("\0\0\0\x18"
                                    "ftypheic\0\0\0\0mif1heic",
                                    24))},
      {"HEIF", bytes_of(std::string("\0\0\0\x18"
                                    "ftypmif1\0\0\0\0mif1miaf",
                                    24))},
      {"AVIF", bytes_of(std::string("\0\0\0\x1C"
                                    "ftypavif\0\0\0\0avifmif1miaf",
                                    28))},
      {"AVIF", bytes_of(std::string("\0\0\0\x18"
                                    "ftypmiaf\0\0\0\0mif1avif",
                                    24))},  // a compatible brand
      {"JPEG XL", bytes_of("\xFF\x0A\xFA\x1F")},
      {"JPEG XL", bytes_of(std::string("\0\0\0\x0CJXL \r\n\x87\n", 12))},
      {"JPEG 2000", bytes_of(std::string("\0\0\0\x0CjP  \r\n\x87\n", 12))},
      {"JPEG 2000", bytes_of("\xFF\x4F\xFF\x51\0\x2F")},
      {"ICO", bytes_of(std::string("\0\0\1\0\1\0\x10\x10", 8))},
      {"CUR", bytes_of(std::string("\0\0\2\0\1\0\x20\x20", 8))},
      {"PSD", bytes_of(std::string("8BPS\0\1\0\0", 8))},
      {"QOI", bytes_of(std::string("qoif\0\0\0\1", 8))},
      {"OpenEXR", bytes_of(std::string("\x76\x2F\x31\x01\2\0\0\0", 8))},
      {"SVG", bytes_of("<svg xmlns=\"http://www.w3.org/2000/svg\"/>")},
      {"SVG", bytes_of("\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- made by hand -->\n<!DOCTYPE svg>\n<svg>")},
      // A document type with declarations of its own, as drawing programs
      // write them, the ">" of each inside it.
      {"SVG",
       bytes_of("<?xml version=\"1.0\"?>\n<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"svg11.dtd\" [\n"
                "  <!ENTITY ns_a \"http://example.org/a>b\">\n  <!-- a ] and a > -->\n]>\n<svg version=\"1.1\">")},
      // Near misses: other files of the same containers, and plain text.
      {nullptr, bytes_of(std::string("RIFF\x24\0\0\0WAVEfmt ", 16))},
      {nullptr, bytes_of(std::string("\0\0\0\x18"
                                     "ftypmp42\0\0\0\0isommp42",
                                     24))},
      {nullptr, bytes_of("<?xml version=\"1.0\"?><svgish/>")},
      {nullptr, bytes_of("<html><svg></svg></html>")},
      {nullptr, bytes_of(std::string("\0\0\1\0\0\0", 6))},  // an icon directory of no images
      {nullptr, bytes_of("GIF90a")},
      {nullptr, bytes_of("notes")},
  };
}

class OutputRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    test::write_bytes(dir_ + "/in.bmp", test::bmp_bytes(test::make_pattern_image(32, 32)));
    test::write_bytes(dir_ + "/in.tlm", encode(test::make_pattern_image(32, 32), {}).value());
  }
  test::TempDir temp_;
  std::string dir_;
};

TEST_F(OutputRuleTest, EveryCommonKindOfImageIsSparedByItsContent) {
  for (const KindCase& c : kind_cases()) {
    const std::string label = c.kind ? c.kind : "none";
    EXPECT_STREQ(image_kind(c.head), c.kind) << label;
    const std::string victim = dir_ + "/victim";
    test::write_bytes(victim, c.head);
    EXPECT_STREQ(image_kind_of_file(victim), c.kind) << label;
    const Status decoded_over = check_output(dir_ + "/in.tlm", victim, OutputKind::image);
    const Status encoded = encode_file(dir_ + "/in.bmp", victim, {});
    if (!c.kind) {
      EXPECT_TRUE(encoded.ok()) << label << ": " << encoded.message();
      EXPECT_TRUE(decoded_over.ok()) << label;
      continue;
    }
    EXPECT_EQ(encoded.code(), StatusCode::invalid_argument) << label;
    EXPECT_EQ(encoded.message(), "'" + victim + "' is an image; not replacing it with a TLM file") << label;
    EXPECT_EQ(test::read_bytes(victim), c.head) << label;
    // A decode replaces only the kinds it writes: of the PNM files, the
    // PPM, PGM and PAM ones, not the bitmaps (PBM).
    std::string kind = c.kind;
    if (kind == "PNM" && (c.head[1] == '1' || c.head[1] == '4')) kind = "PBM";
    const Status decoded = decode_file(dir_ + "/in.tlm", victim);
    if (kind == "BMP" || kind == "PNG" || kind == "PNM") {
      EXPECT_TRUE(decoded.ok()) << label << ": " << decoded.message();
    } else {
      EXPECT_EQ(decoded.code(), StatusCode::invalid_argument) << label;
      EXPECT_EQ(decoded.message(),
                "'" + victim + "' is an image (" + kind + ") of a kind not written here; not replacing it");
      EXPECT_EQ(test::read_bytes(victim), c.head) << label;
    }
  }
}

TEST_F(OutputRuleTest, AnImagesNameIsNeverGivenToAnotherKindOfFile) {
  struct NameCase {
    const char* extension;
    const char* kind;
    bool decode_writes;  // a decode writes this kind under the name
  };
  const NameCase cases[] = {
      {".jpg", "JPEG", false},  {".JPEG", "JPEG", false},   {".png", "PNG", true},      {".gif", "GIF", false},
      {".webp", "WebP", false}, {".tif", "TIFF", false},    {".tiff", "TIFF", false},   {".heic", "HEIF", false},
      {".HEIF", "HEIF", false}, {".avif", "AVIF", false},   {".jxl", "JPEG XL", false}, {".jp2", "JPEG 2000", false},
      {".bmp", "BMP", true},    {".ppm", "PPM", true},      {".pgm", "PGM", true},      {".pnm", "PNM", true},
      {".pam", "PAM", true},    {".ico", "ICO", false},     {".cur", "CUR", false},     {".psd", "PSD", false},
      {".qoi", "QOI", false},   {".exr", "OpenEXR", false}, {".svg", "SVG", false}};
  for (const NameCase& c : cases) {
    const std::string output = dir_ + "/new" + c.extension;
    EXPECT_STREQ(image_kind_by_name(output), c.kind) << c.extension;
    const Status encoded = encode_file(dir_ + "/in.bmp", output, {});
    EXPECT_EQ(encoded.code(), StatusCode::invalid_argument) << c.extension;
    EXPECT_EQ(encoded.message(), "'" + output + "' is named as an image (" + c.kind + "); name the output .tlm");
    const Status decoded = decode_file(dir_ + "/in.tlm", output);
    if (c.decode_writes) {
      EXPECT_TRUE(decoded.ok()) << c.extension << ": " << decoded.message();
    } else {
      EXPECT_EQ(decoded.message(),
                std::string("cannot write ") + c.kind + " files; name the output .bmp, .png, .ppm or .pam");
      EXPECT_FALSE(fs::exists(output)) << c.extension;
    }
  }
  // Only the extension counts: a name that is nothing but one, or holds one
  // further in, is no image's.
  for (const char* name : {"/.png", "/x.png.tlm", "/png", "/x.jpg/"})
    EXPECT_EQ(image_kind_by_name(dir_ + name), nullptr) << name;
}

// A name that ends in "/" names a folder: no file is made, or replaced,
// under the name without it, where the name's checks would not see it.
TEST_F(OutputRuleTest, ANameEndingInASlashWritesNoFile) {
  const std::vector<uint8_t> png = bytes_of(std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16));
  test::write_bytes(dir_ + "/p.png", png);
  EXPECT_FALSE(encode_file(dir_ + "/in.bmp", dir_ + "/new.jpg/", {}).ok());
  EXPECT_FALSE(decode_file(dir_ + "/in.tlm", dir_ + "/new.heic/").ok());
  EXPECT_FALSE(decode_file(dir_ + "/in.tlm", dir_ + "/p.png/").ok());
  EXPECT_FALSE(fs::exists(dir_ + "/new.jpg"));
  EXPECT_FALSE(fs::exists(dir_ + "/new.heic"));
  EXPECT_EQ(test::read_bytes(dir_ + "/p.png"), png);
}

TEST_F(OutputRuleTest, ADecodeNeverReplacesACompressedFile) {
  const std::string held = dir_ + "/old.bmp";
  const std::vector<uint8_t> tlm = test::read_bytes(dir_ + "/in.tlm");
  test::write_bytes(held, tlm);
  const Status decoded = decode_file(dir_ + "/in.tlm", held);
  EXPECT_EQ(decoded.message(), "'" + held + "' is a TLM file; not replacing it with an image");
  EXPECT_EQ(test::read_bytes(held), tlm);
}

TEST_F(OutputRuleTest, ABatchsOutputsAreComparedAsFiles) {
  const std::string out = dir_ + "/out";
  fs::create_directory(out);
  test::write_bytes(dir_ + "/p.bmp", test::bmp_bytes(test::make_pattern_image(32, 32, 2)));
  test::write_bytes(dir_ + "/q.bmp", test::bmp_bytes(test::make_pattern_image(32, 32, 3)));
  const std::vector<std::string> inputs = {dir_ + "/p.bmp", dir_ + "/q.bmp"};
  const auto both = [&](const std::string& p_output, const std::string& q_output) {
    return check_outputs(inputs, {p_output, q_output}, OutputKind::tlm);
  };
  EXPECT_TRUE(both(out + "/p.bmp.tlm", out + "/q.bmp.tlm").ok());
  const std::string collision = "'" + inputs[0] + "' and '" + inputs[1] + "' would both be written to '";
  // By name, under two spellings.
  EXPECT_EQ(both(out + "/q.bmp.tlm", out + "/./q.bmp.tlm").message(), collision + out + "/./q.bmp.tlm'");
  // By a link, dangling as yet: both would make out/q.bmp.tlm.
  fs::create_symlink("q.bmp.tlm", out + "/p.bmp.tlm");
  EXPECT_EQ(both(out + "/p.bmp.tlm", out + "/q.bmp.tlm").message(), collision + out + "/q.bmp.tlm'");
  // And once the file is there, by a link or a second name of it.
  test::write_bytes(out + "/q.bmp.tlm", {1});
  EXPECT_EQ(both(out + "/p.bmp.tlm", out + "/q.bmp.tlm").message(), collision + out + "/q.bmp.tlm'");
  fs::remove(out + "/p.bmp.tlm");
  ASSERT_EQ(::link((out + "/q.bmp.tlm").c_str(), (out + "/p.bmp.tlm").c_str()), 0);
  EXPECT_EQ(both(out + "/p.bmp.tlm", out + "/q.bmp.tlm").message(), collision + out + "/q.bmp.tlm'");
  // One file's output that is another's input (of any content: it would
  // be gone before it is read).
  test::write_bytes(dir_ + "/r.dat", bytes_of("notes"));
  EXPECT_EQ(check_outputs({inputs[0], dir_ + "/r.dat"}, {dir_ + "/r.dat", out + "/r.tlm"}, OutputKind::tlm).message(),
            "the output '" + dir_ + "/r.dat' would replace the input '" + dir_ + "/r.dat'");
  EXPECT_EQ(both(inputs[0], out + "/x.tlm").message(), "the output '" + inputs[0] + "' would replace the input");
}

}  // namespace
}  // namespace tolm
