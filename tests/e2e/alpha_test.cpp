// SPDX-License-Identifier: BSD-3-Clause
// Whole-program tests of transparency: every kind of input with alpha goes
// through an encode and comes back out of a decode with its alpha exact;
// the outputs that cannot hold it say so, and a damaged alpha chunk leaves
// the colour image with a note.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e/program.h"
#include "support/image_files.h"
#include "support/test_images.h"
#include "tolm/imageio.h"
#include "tolm/tolm.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;

// Runs the command line program in a temporary directory on generated images with alpha and
// compares what comes back with the alpha they were built with. A builder returns the file's bytes
// together with the pixels expected from them, so a test writes the bytes, encodes, decodes and
// reads the output back against those pixels. The parameterised test takes its cases from a list
// that depends on the formats built in. The other tests start from a PAM input and compare encoded
// files byte for byte, or damage one and check that the colour survives.
struct AlphaInput {
  // The name ends up in the test's name and so must be unique; the file is what the input is
  // written as in the test's directory.
  std::string name, file;
  std::function<test::ImageFile(const RgbImage&)> build;  // its pixels carry the alpha expected back
};

// A PAM file of the image and this alpha, RGB_ALPHA or GRAYSCALE_ALPHA.
test::ImageFile pam(const RgbImage& source, bool grey) {
  // The expected pixels start as a copy of the source, and the loop then appends one alpha value
  // per pixel, so the source should come without alpha of its own.
  test::ImageFile f{{}, source};
  const std::string header = "P7\nWIDTH " + std::to_string(source.width) + "\nHEIGHT " + std::to_string(source.height) +
                             "\nDEPTH " + (grey ? "2" : "4") + "\nMAXVAL 255\nTUPLTYPE " +
                             (grey ? "GRAYSCALE_ALPHA" : "RGB_ALPHA") + "\nENDHDR\n";
  f.bytes.assign(header.begin(), header.end());
  for (int32_t y = 0; y < source.height; ++y) {
    for (int32_t x = 0; x < source.width; ++x) {
      const size_t i = static_cast<size_t>(y * source.width + x);
      // The ten leftmost columns are fully transparent but keep their colour in the file, which
      // gives the tests hidden colour to work with. Elsewhere the value wraps at 256: x = 20, y =
      // 0 gives 260 % 256 = 4.
      const auto a = static_cast<uint8_t>(x < 10 ? 0 : (x * 13 + y * 7) % 256);
      f.pixels.alpha.push_back(a);
      // This points into the expected pixels, not the source, so the grey step below changes the
      // expectation along with the bytes written.
      uint8_t* p = &f.pixels.pixels[3 * i];
      // Grey takes the red value for the three channels; the file then gets that one byte and the
      // alpha, matching DEPTH 2.
      if (grey) p[1] = p[2] = p[0];
      f.bytes.insert(f.bytes.end(), p, p + (grey ? 1 : 3));
      f.bytes.push_back(a);
    }
  }
  return f;
}

// A 32-bit BMP with an alpha field (a v4 header and bit fields).
test::ImageFile bmp_with_alpha(const RgbImage& source) {
  const test::BmpLayoutSpec layout{.bits = 32,
                                   .header_size = 108,
                                   .compression = 3,
                                   .masks = test::masks_8888,
                                   .alpha = test::BmpLayoutSpec::Alpha::varied};
  test::ImageFile f{test::build_bmp(source, layout), test::bmp_pixels(source, layout)};
  for (int32_t y = 0; y < source.height; ++y) {
    // The alpha is worked out here a second time, so this formula has to stay equal to the one
    // build_bmp uses for varied alpha. The cast keeps the low eight bits: x = 9, y = 0 gives 279,
    // stored as 23.
    for (int32_t x = 0; x < source.width; ++x) f.pixels.alpha.push_back(static_cast<uint8_t>(x * 31 + y * 17));
  }
  return f;
}

// Without PNG support the list holds only the PAM and BMP cases, so the suite is never empty.
std::vector<AlphaInput> alpha_inputs() {
  std::vector<AlphaInput> cases = {
      {"PamRgbAlpha", "x.pam", [](const RgbImage& s) { return pam(s, false); }},
      {"PamGreyAlpha", "g.pam", [](const RgbImage& s) { return pam(s, true); }},
      {"BmpAlphaField", "a.bmp", bmp_with_alpha},
  };
  if (format_built_in(ImageFormat::png)) {
    cases.push_back({"PngRgba", "rgba.png", [](const RgbImage& s) { return test::build_png(s, {.colour_type = 6}); }});
    cases.push_back({"PngRgba16Interlaced", "rgba16.png", [](const RgbImage& s) {
                       return test::build_png(s, {.colour_type = 6, .depth = 16, .interlaced = true});
                     }});
    cases.push_back(
        {"PngGreyAlpha", "la.png", [](const RgbImage& s) { return test::build_png(s, {.colour_type = 4}); }});
    cases.push_back({"PngPaletteTransparency", "p.png", [](const RgbImage& s) {
                       // A palette of at most 256 colours: the image's grey levels.
                       RgbImage few = test::make_image(s.width, s.height, [&](int32_t x, int32_t y) {
                         // Rounding green down to a multiple of 16 leaves at most 16 levels, and
                         // the other channels follow from the level or are fixed, so the palette
                         // cannot overflow. A green of 200 gives 192 and the colour (192, 63, 40).
                         const uint8_t v = static_cast<uint8_t>(test::pixel(s, x, y).g / 16 * 16);
                         return test::Rgb{v, static_cast<uint8_t>(255 - v), 40};
                       });
                       return test::build_png(few, {.colour_type = 3, .transparency = true});
                     }});
  }
  return cases;
}

class AlphaCliTest : public ::testing::TestWithParam<AlphaInput> {
 protected:
  // Must be declared before dir_, whose initialiser reads its path.
  test::TempDir temp_;
  fs::path dir_ = temp_.path();
  // The program runs with dir_ as its directory, so tests pass bare file names here but full paths
  // to the helpers that read and write files.
  test::ProgramResult run(const std::vector<std::string>& args) { return test::run_program(dir_.string(), args); }
};

TEST_P(AlphaCliTest, ComesBackExactFromPngAndPamOutputs) {
  const AlphaInput& c = GetParam();
  const test::ImageFile file = c.build(test::make_pattern_image(72, 40, 5));
  // An input without alpha would let the comparison below pass on two empty vectors.
  ASSERT_FALSE(file.pixels.alpha.empty());
  test::write_bytes((dir_ / c.file).string(), file.bytes);
  const test::ProgramResult e = run({"e", c.file, "x.tlm"});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.err.find("alpha"), std::string::npos) << e.err;
  for (const std::string out : {"out.png", "out.pam"}) {
    if (out == "out.png" && !format_built_in(ImageFormat::png)) continue;
    const test::ProgramResult d = run({"d", "x.tlm", out});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.err, "") << out;
    const Result<RgbImage> back = read_image_file((dir_ / out).string());
    ASSERT_TRUE(back.ok()) << back.message();
    // Only the alpha is compared, as it must be exact; the colour is not checked here.
    EXPECT_EQ(back.value().alpha, file.pixels.alpha) << out;
  }
  // A BMP keeps the colour and says what it leaves out; --no-alpha asks for
  // the colour alone and hears nothing of it.
  const test::ProgramResult bmp = run({"d", "x.tlm", "out.bmp"});
  ASSERT_EQ(bmp.status, 0);
  EXPECT_NE(
      bmp.err.find("TOLM: note: the transparency is not kept in this kind of file: name the output .png or .pam\n"),
      std::string::npos)
      << bmp.err;
  // PAM can hold alpha, so an empty alpha in this output comes from the option and not from the
  // format.
  const test::ProgramResult opaque = run({"d", "--no-alpha", "x.tlm", "opaque.pam"});
  ASSERT_EQ(opaque.status, 0);
  EXPECT_EQ(opaque.err, "");
  EXPECT_TRUE(read_image_file((dir_ / "opaque.pam").string()).value().alpha.empty());
}

INSTANTIATE_TEST_SUITE_P(Inputs, AlphaCliTest, ::testing::ValuesIn(alpha_inputs()),
                         [](const ::testing::TestParamInfo<AlphaInput>& tp) { return tp.param.name; });

// Reuses the directory and run() for tests written with TEST_F. These have no parameter, so
// GetParam() must not be called in them.
class AlphaFileTest : public AlphaCliTest {};

TEST_F(AlphaFileTest, ExactKeepsTheHiddenColourAndNoAlphaKeepsTodaysBytes) {
  const test::ImageFile file = pam(test::make_pattern_image(64, 32, 2), false);
  test::write_bytes((dir_ / "x.pam").string(), file.bytes);
  RgbImage colour = file.pixels;
  // The BMP gets the same colours as the PAM, hidden ones included, but no alpha, which makes its
  // encode the reference for the other three.
  colour.alpha = {};
  test::write_bytes((dir_ / "x.bmp").string(), test::bmp_bytes(colour));
  ASSERT_EQ(run({"e", "x.bmp", "colour.tlm"}).status, 0);
  ASSERT_EQ(run({"e", "--no-alpha", "x.pam", "dropped.tlm"}).status, 0);
  ASSERT_EQ(run({"e", "x.pam", "filled.tlm"}).status, 0);
  ASSERT_EQ(run({"e", "--exact", "x.pam", "exact.tlm"}).status, 0);
  const std::vector<uint8_t> plain = test::read_bytes((dir_ / "colour.tlm").string());
  EXPECT_EQ(test::read_bytes((dir_ / "dropped.tlm").string()), plain);
  // With --exact the streams are the colour image's as it was; the default
  // fill changes them.
  const std::vector<uint8_t> exact = test::read_bytes((dir_ / "exact.tlm").string());
  const std::vector<uint8_t> filled = test::read_bytes((dir_ / "filled.tlm").string());
  // Besides showing that alpha adds bytes, this keeps the comparison below within exact's range.
  ASSERT_GT(exact.size(), plain.size());
  // The first 8 bytes may differ and are skipped. The rest of the plain file must appear at the
  // same offsets, so what the alpha adds comes after it.
  EXPECT_TRUE(std::equal(plain.begin() + 8, plain.end(), exact.begin() + 8));
  EXPECT_FALSE(std::equal(plain.begin() + 8, plain.end(), filled.begin() + 8));
}

// An encode that is measured, or searched for a target, keeps the alpha and
// writes the bytes of the plain encode it settles on.
TEST_F(AlphaFileTest, AMeasuredOrTargetedEncodeKeepsTheAlpha) {
  const test::ImageFile file = pam(test::make_pattern_image(64, 48, 3), false);
  test::write_bytes((dir_ / "x.pam").string(), file.bytes);
  ASSERT_EQ(run({"e", "x.pam", "plain.tlm"}).status, 0);
  const std::vector<uint8_t> plain = test::read_bytes((dir_ / "plain.tlm").string());
  // The size target is the plain encode's own length, a size known to be reachable.
  const std::vector<std::vector<std::string>> cases = {
      {"--psnr"}, {"--verbose"}, {"--size", std::to_string(plain.size())}, {"--target-psnr", "30"}};
  for (const std::vector<std::string>& options : cases) {
    SCOPED_TRACE(options.front());
    std::vector<std::string> args = {"e"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"x.pam", "x.tlm"});
    const test::ProgramResult e = run(args);
    ASSERT_EQ(e.status, 0) << e.err;
    const std::vector<uint8_t> made = test::read_bytes((dir_ / "x.tlm").string());
    // A run that prints no quality must have written the plain bytes. Otherwise the printed
    // number, which starts 9 characters on, just after the label, is used for a direct encode that
    // must give the same file.
    const size_t at = e.out.find("Quality= ");
    if (at == std::string::npos) {
      EXPECT_EQ(made, plain);
    } else {
      const std::string quality = std::to_string(std::stoi(e.out.substr(at + 9)));
      ASSERT_EQ(run({"e", "-Q" + quality, "x.pam", "at.tlm"}).status, 0);
      EXPECT_EQ(made, test::read_bytes((dir_ / "at.tlm").string()));
    }
    ASSERT_EQ(run({"d", "x.tlm", "out.pam"}).status, 0);
    EXPECT_EQ(read_image_file((dir_ / "out.pam").string()).value().alpha, file.pixels.alpha);
  }
}

TEST_F(AlphaFileTest, ADamagedAlphaChunkDecodesTheColourWithANote) {
  const test::ImageFile file = pam(test::make_pattern_image(64, 32, 2), false);
  test::write_bytes((dir_ / "x.pam").string(), file.bytes);
  ASSERT_EQ(run({"e", "x.pam", "x.tlm"}).status, 0);
  std::vector<uint8_t> bytes = test::read_bytes((dir_ / "x.tlm").string());
  const Result<FileMetadata> m = read_metadata(bytes);
  ASSERT_TRUE(m.ok() && m.value().alpha);
  const ChunkInfo& alph = m.value().chunks.front();
  ASSERT_EQ(alph.type, "ALPH");
  // Half the length past the 8 bytes at the chunk's start lands in the middle of its data, so one
  // bit of the content changes while type and length stay intact. With a length of 100 it is byte
  // 58 of the chunk.
  bytes[alph.offset + 8 + alph.length / 2] ^= 0x40;
  test::write_bytes((dir_ / "bad.tlm").string(), bytes);
  // The undamaged file is decoded too, as the reference for the colour.
  ASSERT_EQ(run({"d", "x.tlm", "good.pam"}).status, 0);
  const test::ProgramResult d = run({"d", "bad.tlm", "bad.pam"});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.err.find("chunk ALPH at byte " + std::to_string(alph.offset)), std::string::npos) << d.err;
  const RgbImage good = read_image_file((dir_ / "good.pam").string()).value();
  const RgbImage bad = read_image_file((dir_ / "bad.pam").string()).value();
  // The damaged alpha is dropped as a whole rather than returned in part, and the colour must
  // match the good decode exactly.
  EXPECT_TRUE(bad.alpha.empty());
  EXPECT_EQ(bad.pixels, good.pixels);
}

}  // namespace
}  // namespace tolm
