// SPDX-License-Identifier: BSD-3-Clause
// The program and the extension block: what `e` keeps and says, what `d`
// gives back and says, `TOLM i`'s listing, and damaged blocks.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "e2e/program.h"
#include "format/extension.h"
#include "format/file_layout.h"
#include "io/little_endian.h"
#include "support/image_files.h"
#include "support/test_images.h"
#include "tolm/imageio.h"
#include "tolm/tolm.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;

// Each test runs the program in a temporary folder of its own and checks its exit status, its
// notes on standard error and the files it leaves, reading those back through the library. Runs
// start in that folder, so a bare name in the arguments and the same name passed to the path
// helper mean one file. The usual path is to write a source with metadata, encode it, then decode
// or list the result. Cutting a file back to its streams gives the yardstick: metadata may add a
// block after the streams but must not change them.
class MetadataCliTest : public ::testing::Test {
 protected:
  test::ProgramResult run(const std::vector<std::string>& args) { return test::run_program(dir(), args); }
  std::string dir() const { return temp_.path(); }
  std::string at(const std::string& name) const { return dir() + "/" + name; }
  std::vector<uint8_t> bytes(const std::string& name) const { return test::read_bytes(at(name)); }
  test::TempDir temp_;
};

// Cuts the file where its streams end, then rewrites the little-endian length at byte 4. Without
// the second step the header would still count the block, and the result could not equal a file
// encoded without metadata.
std::vector<uint8_t> streams_only(const std::vector<uint8_t>& file) {
  Result<FileLayout> layout = read_layout(file);
  EXPECT_TRUE(layout.ok());
  std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<ptrdiff_t>(streams_end(layout.value())));
  put_le32(&cut[4], static_cast<uint32_t>(cut.size()));
  return cut;
}

#ifdef TOLM_TEST_HAVE_JPEG
// A JPEG with a profile, EXIF of orientation 6 and XMP.
std::vector<uint8_t> photo_jpeg() {
  // The identifier with its closing zero takes 12 bytes, then come the segment's number and the
  // count of segments, 1 of 1. The 200 bytes added next are the profile itself.
  std::vector<uint8_t> icc = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
  for (int i = 0; i < 200; ++i) icc.push_back(static_cast<uint8_t>(i));
  // The explicit length 29 takes in the zero byte that ends the 28-character identifier; a plain C
  // string would stop before it.
  const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta/>";
  // Turned by orientation 6, 40 x 24 becomes 24 x 40. Both sides are multiples of 8, so no
  // cropping note joins the messages that the tests compare whole.
  return test::build_jpeg(test::make_pattern_image(40, 24, 6),
                          {.segments = {{0xE2, icc},
                                        {0xE1, test::exif_orientation_segment(6)},
                                        {0xE1, std::vector<uint8_t>(xmp.begin(), xmp.end())}}})
      .bytes;
}

TEST_F(MetadataCliTest, KeepsWhatItSaysAndNoneWritesTodaysBytes) {
  test::write_bytes(at("p.jpg"), photo_jpeg());
  const test::ProgramResult all = run({"e", "p.jpg", "all.tlm"});
  ASSERT_EQ(all.status, 0) << all.err;
  // Compared whole, so the order of the notes and the absence of others are checked too.
  EXPECT_EQ(all.err,
            "TOLM: note: rotated 90 degrees clockwise as its EXIF orientation 6 asks (--no-orient keeps the stored "
            "order)\n"
            "TOLM: note: the ICC profile is kept\n"
            "TOLM: note: metadata (EXIF, XMP) is kept\n");
  const test::ProgramResult none = run({"e", "--metadata", "none", "p.jpg", "none.tlm"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.err,
            "TOLM: note: rotated 90 degrees clockwise as its EXIF orientation 6 asks (--no-orient keeps the stored "
            "order)\n"
            "TOLM: note: the ICC profile is not kept\n"
            "TOLM: note: metadata (EXIF, XMP) is not kept\n");
  // With the block cut off, the two files must match byte for byte: the choice of metadata may not
  // touch the coded image.
  EXPECT_EQ(streams_only(bytes("all.tlm")), bytes("none.tlm"));
  Result<FileMetadata> m = read_metadata(bytes("all.tlm"));
  ASSERT_TRUE(m.ok());
  // Only the profile's 200 bytes count; the 14 bytes before them in the JPEG segment are not part
  // of it.
  EXPECT_EQ(m.value().metadata.icc_profile.size(), 200u);
  EXPECT_FALSE(m.value().metadata.exif.empty());
  EXPECT_EQ(std::string(m.value().metadata.xmp.begin(), m.value().metadata.xmp.end()), "<x:xmpmeta/>");

  // Also covers the form with an equals sign, and a list in another order than the notes use.
  const test::ProgramResult some = run({"e", "--metadata=xmp,icc", "p.jpg", "some.tlm"});
  ASSERT_EQ(some.status, 0) << some.err;
  EXPECT_NE(some.err.find("metadata (XMP) is kept\nTOLM: note: metadata (EXIF) is not kept\n"), std::string::npos)
      << some.err;
  m = read_metadata(bytes("some.tlm"));
  EXPECT_TRUE(m.value().metadata.exif.empty());
  // One chunk for the profile and one for the XMP.
  EXPECT_EQ(m.value().chunks.size(), 2u);

  // An unknown word, an empty item after a comma, an empty value, and "all" mixed into a list are
  // each usage errors, found before an output exists.
  for (const char* wrong : {"colour", "icc,", "", "all,exif"}) {
    const test::ProgramResult bad = run({"e", "--metadata", wrong, "p.jpg", "bad.tlm"});
    EXPECT_EQ(bad.status, 2) << wrong;
    EXPECT_NE(bad.err.find("--metadata takes all, none or a list of icc, exif, xmp and grey"), std::string::npos)
        << bad.err;
    EXPECT_FALSE(fs::exists(at("bad.tlm")));
  }
}

TEST_F(MetadataCliTest, DecodingSaysWhatABmpCannotCarryAndListsTheChunks) {
  test::write_bytes(at("p.jpg"), photo_jpeg());
  ASSERT_EQ(run({"e", "p.jpg", "p.tlm"}).status, 0);
  const test::ProgramResult bmp = run({"d", "p.tlm", "p.bmp"});
  ASSERT_EQ(bmp.status, 0) << bmp.err;
  EXPECT_EQ(bmp.err, "TOLM: note: a BMP file cannot carry the ICC profile, EXIF and XMP (a .png name keeps them)\n");
  const test::ProgramResult png = run({"d", "p.tlm", "p.png"});
  ASSERT_EQ(png.status, 0) << png.err;
  // A PNG carries all three kinds, so there is nothing to note.
  EXPECT_EQ(png.err, "");

  const test::ProgramResult inspect = run({"i", "p.tlm"});
  ASSERT_EQ(inspect.status, 0) << inspect.err;
  const FileInfo info = inspect_file(at("p.tlm")).value();
  // The block's line gives its offset.
  std::istringstream lines(inspect.out);
  std::string offset = std::to_string(info.extension_offset);
  // The spaces on both sides make the number match as a whole word: 120 must not be found inside
  // 1204.
  offset.insert(offset.begin(), ' ');
  offset.push_back(' ');
  bool listed = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("   extension block ", 0) == 0) listed = line.find(offset) != std::string::npos;
  }
  EXPECT_TRUE(listed) << inspect.out;
  // Chunk names are four characters wide, hence the space after XMP.
  for (const char* chunk : {"chunk 'ICCP'", "chunk 'EXIF'", "chunk 'XMP '"}) {
    EXPECT_NE(inspect.out.find(chunk), std::string::npos) << chunk;
  }
  // A block that is understood must not be reported as stray data as well.
  EXPECT_EQ(inspect.out.find("trailing bytes"), std::string::npos);
}
#endif

TEST_F(MetadataCliTest, KeepSizeGivesTheTrueSizeBackThroughEveryOutput) {
  const RgbImage image = test::make_pattern_image(45, 30, 7);
  test::write_bytes(at("odd.bmp"), test::bmp_bytes(image));
  const test::ProgramResult e = run({"e", "--keep-size", "odd.bmp", "odd.tlm"});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.err, "");  // nothing is cropped
  for (const char* out : {"odd.bmp.out.bmp", "odd.ppm", "odd.png"}) {
    SCOPED_TRACE(out);
    // A build without PNG support skips this output alone.
    if (std::string(out) == "odd.png" && !format_built_in(ImageFormat::png)) continue;
    ASSERT_EQ(run({"d", "odd.tlm", out}).status, 0);
    Result<RgbImage> back = read_image_file(at(out));
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(back.value().width, 45);
    EXPECT_EQ(back.value().height, 30);
  }
  const test::ProgramResult inspect = run({"i", "odd.tlm"});
  // The stored size is rounded up to multiples of 8, 45 to 48 and 30 to 32, and the true size is
  // kept beside it.
  EXPECT_NE(inspect.out.find("image: 48 x 32 pixels\ntrue size: 45 x 30 pixels"), std::string::npos) << inspect.out;
  // Without the option: today's crop, with the note naming it.
  const test::ProgramResult cropped = run({"e", "odd.bmp", "crop.tlm"});
  EXPECT_EQ(cropped.err, "TOLM: note: 45 x 30 cropped to 40 x 24 to fit 8 x 8 blocks (--keep-size keeps it whole)\n");
}

#ifdef TOLM_TEST_HAVE_PNG
// A PNG chunk, its CRC made right, put before the file's IEND.
std::vector<uint8_t> with_chunk_at_end(std::vector<uint8_t> png, const char (&type)[5], const std::string& data) {
  std::vector<uint8_t> chunk(8);
  for (int i = 0; i < 4; ++i) chunk[static_cast<size_t>(i)] = static_cast<uint8_t>(data.size() >> (24 - 8 * i));
  // The type goes in after the four length bytes and pushes the four unused ones back; the resize
  // then drops those, leaving length and type.
  chunk.insert(chunk.begin() + 4, type, type + 4);
  chunk.resize(8);
  chunk.insert(chunk.end(), data.begin(), data.end());
  // A PNG chunk's CRC covers its type and data but not its length.
  const uint32_t crc = crc32({chunk.data() + 4, chunk.size() - 4});
  for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<uint8_t>(crc >> (24 - 8 * i)));
  // An IEND chunk is 12 bytes: length, type and CRC of four each, and no data. The file must end
  // with it for this position to be right.
  png.insert(png.end() - 12, chunk.begin(), chunk.end());
  return png;
}

// Chunks after the pixels are kept too, though the encode takes its
// metadata before it reads the rows.
TEST_F(MetadataCliTest, PngMetadataAfterThePixelsIsKept) {
  // A big-endian TIFF header pointing at offset 8, where a directory of no entries stands. The
  // length 10 keeps the zero bytes.
  const std::string exif("MM\0*\0\0\0\x08\0\0", 10);
  // The 17-character keyword is followed by five zero bytes: its end, the compression flag and
  // method, and the ends of an empty language tag and an empty translated keyword.
  const std::string xmp = std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + "<x:xmpmeta/>";
  std::vector<uint8_t> png = test::build_png(test::make_pattern_image(40, 24, 2), {}).bytes;
  png = with_chunk_at_end(with_chunk_at_end(png, "eXIf", exif), "iTXt", xmp);
  test::write_bytes(at("late.png"), png);
  const test::ProgramResult e = run({"e", "late.png", "late.tlm"});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.err, "TOLM: note: metadata (EXIF, XMP) is kept\n");
  const Result<FileMetadata> m = read_metadata(bytes("late.tlm"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(std::string(m.value().metadata.exif.begin(), m.value().metadata.exif.end()), exif);
  EXPECT_EQ(std::string(m.value().metadata.xmp.begin(), m.value().metadata.xmp.end()), "<x:xmpmeta/>");
  // The streams are those of the same pixels without metadata.
  ASSERT_EQ(run({"e", "--metadata", "none", "late.png", "none.tlm"}).status, 0);
  EXPECT_EQ(streams_only(bytes("late.tlm")), bytes("none.tlm"));
}

TEST_F(MetadataCliTest, AGreySourceComesBackGrey) {
  test::write_bytes(at("g.png"), test::build_png(test::make_pattern_image(32, 24, 3), {.colour_type = 0}).bytes);
  ASSERT_EQ(run({"e", "g.png", "g.tlm"}).status, 0);
  ASSERT_EQ(run({"d", "g.tlm", "g.pgm"}).status, 0);
  const std::vector<uint8_t> pgm = bytes("g.pgm");
  // The header is 3 + 6 + 4 = 13 bytes; one byte per pixel follows, 768 in all.
  EXPECT_EQ(std::string(pgm.begin(), pgm.begin() + 13), "P5\n32 24\n255\n");
  EXPECT_EQ(pgm.size(), 13u + 32 * 24);
  const test::ProgramResult bmp = run({"d", "g.tlm", "g.bmp"});
  EXPECT_EQ(bmp.err,
            "TOLM: note: the image is grey; a BMP file stores it as colour (a .png or .pgm name keeps it grey)\n");
  // This replaces the source PNG, so the picture read next is the decoded one.
  ASSERT_EQ(run({"d", "g.tlm", "g.png"}).status, 0);
  ImageNotes notes;
  Result<RgbImage> png = read_image_file(at("g.png"), {}, &notes);
  ASSERT_TRUE(png.ok());
  EXPECT_TRUE(notes.greyscale);
  // The PGM's samples are the PNG's.
  for (size_t i = 0; i < 32 * 24; ++i) ASSERT_EQ(pgm[13 + i], png.value().pixels[3 * i]) << i;
}
#endif

// Damage of each kind in the block: `d` still writes the image, with the
// pixels of the file without its block, and notes what it left out.
TEST_F(MetadataCliTest, ADamagedBlockStillDecodesWithANote) {
  EncodeOptions options;
  options.metadata.xmp = {'<', 'x', '/', '>'};
  options.metadata.exif = {'I', 'I', '*', 0, 8, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> file = encode(test::make_pattern_image(48, 32, 4), options).value();
  const std::vector<uint8_t> plain = streams_only(file);
  test::write_bytes(at("plain.tlm"), plain);
  ASSERT_EQ(run({"d", "plain.tlm", "plain.bmp"}).status, 0);
  // The block starts where the streams end, so the damage below is placed relative to this offset.
  const size_t block = plain.size();
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* note;  // "" for none
  };
  // The block's header takes 12 bytes, with the version at byte 4. The first chunk follows: four
  // bytes of type, four of length, then data, so 12 + 8 + 2 hits the third byte of the EXIF. A
  // changed type shows up as a CRC mismatch. Without its signature the block is not taken for one,
  // so no damage is noted.
  const Case cases[] = {
      {"a flipped byte of the EXIF", [&](auto& f) { f[block + 12 + 8 + 2] ^= 1; }, "its CRC does not match"},
      {"cut inside the XMP", [&](auto& f) { f.erase(f.end() - 6, f.end()); }, "runs past the end of the block"},
      {"cut inside the header", [&](auto& f) { f.erase(f.begin() + static_cast<ptrdiff_t>(block) + 6, f.end()); },
       "cut short in its header"},
      {"a length past the end", [&](auto& f) { put_le32(&f[block + 12 + 4], 0x7FFFFFFF); }, "runs past"},
      {"an unknown version", [&](auto& f) { f[block + 4] = 7; }, "version 7"},
      {"an unknown chunk", [&](auto& f) { f[block + 12] = 'e'; }, "CRC"},
      {"no signature", [&](auto& f) { f[block] = 'X'; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> damaged = file;
    c.damage(damaged);
    test::write_bytes(at("d.tlm"), damaged);
    const test::ProgramResult d = run({"d", "d.tlm", "d.bmp"});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(bytes("d.bmp"), bytes("plain.bmp"));
    if (*c.note) {
      // Finding the text at position 0 means the damage note comes first; the reason may stand
      // anywhere after it.
      EXPECT_EQ(d.err.rfind("TOLM: note: damaged metadata left out: ", 0), 0u) << d.err;
      EXPECT_NE(d.err.find(c.note), std::string::npos) << d.err;
    } else {
      EXPECT_EQ(d.err.find("damaged"), std::string::npos) << d.err;
    }
    const test::ProgramResult i = run({"i", "d.tlm"});
    EXPECT_EQ(i.status, 0) << i.err;
    // Both sides are truth values: the listing must report damage exactly when the decode is
    // expected to note it.
    EXPECT_EQ(i.out.find("extension block damage: ") != std::string::npos, *c.note != 0) << i.out;
  }
}

}  // namespace
}  // namespace tolm
