// SPDX-License-Identifier: BSD-3-Clause
// What image files hold beside their pixels: the notes of what a TLM file
// does not keep, and JPEG files turned as their EXIF orientation asks.
#include "imageio/metadata.h"

#include <gtest/gtest.h>

#include <functional>

#include "imageio/bmp.h"
#include "support/image_files.h"
#include "support/test_images.h"
#include "tolm/imageio.h"

namespace tolm {
namespace {

using test::Rgb;

// ASSERT_TRUE leaves this helper alone, not the test that called it, so after a failed read the
// caller still goes on to check its notes. The pixels are compared inside EXPECT_TRUE so that a
// mismatch prints one short line rather than two whole arrays.
void expect_same_image(const Result<RgbImage>& read, const RgbImage& expected) {
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(read.value().width, expected.width);
  EXPECT_EQ(read.value().height, expected.height);
  EXPECT_TRUE(read.value().pixels == expected.pixels) << "pixels differ";
}

// Copies by iterator, so zero bytes inside the text are kept and no terminator is added. A literal
// that holds a zero byte has to come as a std::string with an explicit length, or it would end at
// that byte.
std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// ---------------------------------------------------------------- orientation

// Red grows to the right and green downwards, blue along the diagonal: every
// turn and mirror of it differs from the others.
RgbImage asymmetric(int32_t w, int32_t h) {
  // Both sides must be at least 2, since the ramps divide by w - 1 and h - 1.
  return test::make_image(w, h, [&](int32_t x, int32_t y) {
    return Rgb{static_cast<uint8_t>(x * 255 / (w - 1)), static_cast<uint8_t>(y * 255 / (h - 1)),
               static_cast<uint8_t>((x + 2 * y) * 4 % 256)};
  });
}

#ifdef TOLM_TEST_HAVE_JPEG
class OrientationTest : public ::testing::TestWithParam<int> {};

// The parameter is the EXIF orientation, 1 to 8. The file's own pixels are in stored order, and
// test::as_shown derives from them what a viewer should see, so JPEG's losses do not enter the
// comparison.
TEST_P(OrientationTest, TheJpegIsShownAsItsExifOrientationAsks) {
  const int orientation = GetParam();
  // Odd sizes, and one beyond the turning's tiles on both sides.
  for (auto [w, h] : {std::pair{13, 7}, std::pair{70, 33}}) {
    for (bool big_endian : {false, true}) {
      SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) + (big_endian ? ", big-endian" : ", little-endian"));
      const test::ImageFile file = test::build_jpeg(
          asymmetric(w, h), {.segments = {{0xE1, test::exif_orientation_segment(orientation, big_endian)}}});
      ImageNotes notes;
      expect_same_image(read_jpeg(file.bytes, {}, &notes), test::as_shown(file.pixels, orientation));
      EXPECT_EQ(notes.orientation, orientation);
      // Orientation 1 is already upright: it is reported in the notes, but there is nothing to
      // apply.
      EXPECT_EQ(notes.orientation_applied, orientation != 1);
      EXPECT_EQ(notes.metadata, std::vector<std::string>{"EXIF"});

      // Asked not to, the read keeps the stored order and still tells.
      ReadOptions stored;
      // The notes still hold the first read's values here. For orientations 2 to 8
      // orientation_applied was true, so the check below also shows that a read resets it. This
      // second read goes through read_image rather than read_jpeg.
      stored.apply_orientation = false;
      expect_same_image(read_image(file.bytes, stored, &notes), file.pixels);
      EXPECT_EQ(notes.orientation, orientation);
      EXPECT_FALSE(notes.orientation_applied);
    }
  }
}

// Range leaves out its end, so this runs orientations 1 to 8.
INSTANTIATE_TEST_SUITE_P(Exif, OrientationTest, ::testing::Range(1, 9), [](const ::testing::TestParamInfo<int>& tp) {
  return "Orientation" + std::to_string(tp.param);
});

TEST(Orientation, TurningCountsItsSecondImageAgainstTheMemoryLimit) {
  // 600 x 400: 720 kB of pixels, the decoder's own needs well below twice that.
  const test::ImageFile file =
      test::build_jpeg(asymmetric(600, 400), {.segments = {{0xE1, test::exif_orientation_segment(6)}}});
  ReadOptions limited;
  // The limit lies between one image and two: 600 * 400 * 3 is 720000 bytes, and the second image
  // that orientation 6 needs brings it to 1440000.
  limited.memory_limit = 1200000;
  EXPECT_EQ(read_jpeg(file.bytes, limited).message(), "not enough memory");
  // The same file under the same limit succeeds once it is not turned, which shows that the second
  // image, not the decoding, went over the limit.
  limited.apply_orientation = false;
  expect_same_image(read_jpeg(file.bytes, limited), file.pixels);
  // Mirroring works in place.
  const test::ImageFile mirrored =
      test::build_jpeg(asymmetric(600, 400), {.segments = {{0xE1, test::exif_orientation_segment(3)}}});
  limited.apply_orientation = true;
  expect_same_image(read_jpeg(mirrored.bytes, limited), test::as_shown(mirrored.pixels, 3));
}

// EXIF blocks that give no orientation: the pixels stay as stored.
struct ExifCase {
  std::string name;
  std::vector<test::JpegSegment> segments;
  int orientation;  // what the notes tell
};

class ExifBlockTest : public ::testing::TestWithParam<ExifCase> {};

TEST_P(ExifBlockTest, GivesTheOrientationItHolds) {
  const ExifCase& c = GetParam();
  const test::ImageFile file = test::build_jpeg(asymmetric(20, 12), {.segments = c.segments});
  ImageNotes notes;
  // The result is kept so that the notes can be checked before the pixels: a wrong orientation is
  // then reported as such and not just as differing pixels.
  const Result<RgbImage> read = read_jpeg(file.bytes, {}, &notes);
  EXPECT_EQ(notes.orientation, c.orientation);
  expect_same_image(read, test::as_shown(file.pixels, c.orientation));
}

// Overwrites bytes without changing the length, so at + bytes.size() must not go beyond the
// segment. Positions count from the start of the segment, with the 6 signature bytes included: the
// byte order is at 6, the number 42 at 8, the directory offset at 10 and the entry count at 14.
std::vector<uint8_t> exif_with(std::vector<uint8_t> segment, size_t at, std::vector<uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), segment.begin() + static_cast<ptrdiff_t>(at));
  return segment;
}

// A size above the present one would add zero bytes instead of cutting.
std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

// The EXIF segment of one orientation entry, little-endian: "Exif\0\0" (6),
// the TIFF header (8), the entry count (2), the entry (12), the next offset.
const std::vector<uint8_t> exif6 = test::exif_segment({{0x0112, 3, 1, 6}});

// Most cases spoil one field of a good block. A directory offset of 4 points into the 8-byte
// header. Offset 0xFFFFFFFE plus the 2 bytes of the count would wrap to 0 in 32 bits and seem to
// fit. Cut to 6 + 8 + 2 + 11 bytes, the entry lacks its last byte and is ignored; one byte more
// makes it whole, and the missing next offset does not matter. When the first EXIF block has no
// orientation, a second block is not consulted.
INSTANTIATE_TEST_SUITE_P(
    Blocks, ExifBlockTest,
    ::testing::Values(
        ExifCase{"AmongOtherTags", {{0xE1, test::exif_orientation_segment(8)}}, 8},
        ExifCase{"ZeroIsNoOrientation", {{0xE1, test::exif_segment({{0x0112, 3, 1, 0}})}}, 0},
        ExifCase{"NineIsNoOrientation", {{0xE1, test::exif_segment({{0x0112, 3, 1, 9}})}}, 0},
        ExifCase{"ALongIsNotTheTagsShort", {{0xE1, test::exif_segment({{0x0112, 4, 1, 6}})}}, 0},
        ExifCase{"TwoValuesAreNotOne", {{0xE1, test::exif_segment({{0x0112, 3, 2, 6}})}}, 0},
        ExifCase{"NoOrientationTag", {{0xE1, test::exif_segment({{0x0110, 2, 4, 0}})}}, 0},
        ExifCase{"UnknownByteOrder", {{0xE1, exif_with(exif6, 6, {'I', 'M'})}}, 0},
        ExifCase{"NotTiff", {{0xE1, exif_with(exif6, 8, {43, 0})}}, 0},
        ExifCase{"DirectoryInsideTheHeader", {{0xE1, exif_with(exif6, 10, {4, 0, 0, 0})}}, 0},
        ExifCase{"DirectoryBeyondTheBlock", {{0xE1, exif_with(exif6, 10, {0xF0, 0, 0, 0})}}, 0},
        ExifCase{"DirectoryBeyondFourGigabytes", {{0xE1, exif_with(exif6, 10, {0xFE, 0xFF, 0xFF, 0xFF})}}, 0},
        // The orientation would be the second entry, where the block ends.
        ExifCase{
            "EntryCountBeyondTheBlock", {{0xE1, exif_with(test::exif_segment({{0x0100, 3, 1, 20}}), 14, {2, 0})}}, 0},
        ExifCase{"EntryCutShort", {{0xE1, cut(exif6, 6 + 8 + 2 + 11)}}, 0},
        ExifCase{"EntryWholeWithoutTheNextOffset", {{0xE1, cut(exif6, 6 + 8 + 2 + 12)}}, 6},
        ExifCase{"SignatureMissing", {{0xE1, exif_with(exif6, 0, {'E', 'x', 'i', 'x'})}}, 0},
        ExifCase{"OnlyTheFirstExifBlockCounts",
                 {{0xE1, test::exif_segment({{0x0100, 3, 1, 20}})}, {0xE1, test::exif_orientation_segment(6)}},
                 0},
        ExifCase{
            "AfterOtherSegments",
            {{0xFE, bytes_of("made by hand")}, {0xE2, bytes_of("other")}, {0xE1, test::exif_orientation_segment(5)}},
            5}),
    [](const ::testing::TestParamInfo<ExifCase>& tp) { return tp.param.name; });

TEST(JpegMetadata, ASegmentCutAnywhereIsNotReadPastItsEnd) {
  // Each prefix of the file is scanned on its own (in a buffer of its own
  // size, so that the sanitizers see any read beyond it); the orientation
  // is found only once the whole EXIF segment is there.
  const std::vector<uint8_t> icc = bytes_of(std::string("ICC_PROFILE\0\1\1", 14) + "profile");
  // The ICC segment comes first, so the prefixes pass through three states: nothing found, the
  // profile alone, then the profile and the orientation.
  const std::vector<uint8_t> file =
      test::build_jpeg(asymmetric(16, 8), {.segments = {{0xE2, icc}, {0xE1, test::exif_orientation_segment(6)}}}).bytes;
  // SOI and the JFIF segment, then the ICC and EXIF segments.
  const size_t jfif_end = 2 + 2 + (file[4] << 8 | file[5]);
  // The 4 bytes are the marker and the length field that stand before a segment's data.
  const size_t icc_end = jfif_end + 4 + icc.size();
  const size_t exif_end = icc_end + 4 + test::exif_orientation_segment(6).size();
  // The byte after the EXIF segment must start the next marker. If the sums above were off, the
  // loop would test the wrong boundaries, so the test stops here.
  ASSERT_EQ(file[exif_end], 0xFF);
  // Runs from the empty prefix to a few bytes past the EXIF segment, so both sides of each
  // boundary are covered.
  for (size_t size = 0; size <= exif_end + 4; ++size) {
    const std::vector<uint8_t> prefix(file.begin(), file.begin() + static_cast<ptrdiff_t>(size));
    ImageNotes notes;
    scan_jpeg_metadata(prefix, notes);
    // A segment counts from the very size at which its last byte is present: one byte fewer and
    // neither the profile nor the orientation may be noted.
    EXPECT_EQ(notes.icc_profile, size >= icc_end) << size;
    EXPECT_EQ(notes.orientation, size >= exif_end ? 6 : 0) << size;
  }
}

TEST(JpegMetadata, TheWalkEndsAtTheFirstScanAndAtDamage) {
  const std::vector<uint8_t> exif = test::exif_orientation_segment(6);
  // Builds one segment. The length is big-endian and counts its own two bytes but not the marker,
  // so three data bytes give FF DA 00 05 01 02 03.
  auto segment = [](uint8_t marker, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> s(4 + data.size());
    s[0] = 0xFF;
    s[1] = marker;
    s[2] = static_cast<uint8_t>((data.size() + 2) >> 8);
    s[3] = static_cast<uint8_t>(data.size() + 2);
    std::copy(data.begin(), data.end(), s.begin() + 4);
    return s;
  };
  // Puts the start-of-image marker in front, so the parts follow it directly without a JFIF
  // segment.
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out = {0xFF, 0xD8};
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The same good EXIF segment stands in each file, and what comes before it decides whether the
  // walk reaches it. Extra FF bytes before a marker are padding, and the restart marker D0 has no
  // length field, so both are stepped over. A length of 1 cannot even cover the length field
  // itself, so the walk has to stop there rather than advance by it.
  const std::pair<std::string, std::vector<uint8_t>> cases[] = {
      {"found", join({segment(0xE1, exif)})},
      {"after fill bytes and a restart marker", join({{0xFF, 0xFF, 0xFF, 0xD0}, segment(0xE1, exif)})},
      {"after the first scan", join({segment(0xDA, {1, 2, 3}), segment(0xE1, exif)})},
      {"after the end", join({{0xFF, 0xD9}, segment(0xE1, exif)})},
      {"after a byte that is no marker", join({{0x00}, segment(0xE1, exif)})},
      {"after a length below two", join({{0xFF, 0xE0, 0x00, 0x01}, segment(0xE1, exif)})},
  };
  for (const auto& [name, bytes] : cases) {
    ImageNotes notes;
    scan_jpeg_metadata(bytes, notes);
    // rfind with position 0 tests whether the name starts with that text. The first two cases
    // expect 6, the others 0.
    EXPECT_EQ(notes.orientation, name == "found" || name.rfind("after fill", 0) == 0 ? 6 : 0) << name;
  }
}

TEST(ExifBlock, EveryCutOfTheBlockIsReadWithinIt) {
  // Big-endian this time; the entry is the second of three.
  const std::vector<uint8_t> segment = test::exif_orientation_segment(7, true);
  // exif_orientation takes the TIFF block alone, so the 6 bytes of "Exif\0\0" are dropped.
  const std::vector<uint8_t> tiff(segment.begin() + 6, segment.end());
  // 8 header bytes, 2 for the count and two entries of 12 make 34. From there on the orientation
  // is found, although the third entry the count promises is still cut off: entries that are whole
  // are used even when later ones are not.
  const size_t entry_end = 8 + 2 + 2 * 12;
  for (size_t size = 0; size <= tiff.size(); ++size) {
    const std::vector<uint8_t> block(tiff.begin(), tiff.begin() + static_cast<ptrdiff_t>(size));
    EXPECT_EQ(exif_orientation(block), size >= entry_end ? 7 : 0) << size;
  }
}
#endif

// ---------------------------------------------------------------- notes

// What the notes tell, beside pixels that stay what the reader always gave.
struct NotesCase {
  std::string name;
  std::function<test::ImageFile()> file;
  bool alpha = false, icc_profile = false, greyscale = false;
  std::vector<std::string> metadata{};
};

class NotesTest : public ::testing::TestWithParam<NotesCase> {};

TEST_P(NotesTest, TellWhatTheFileHeldBesideItsPixels) {
  const NotesCase& c = GetParam();
  const test::ImageFile file = c.file();
  // The png and jpeg builders below return an empty file when their format is not built in.
  if (file.bytes.empty()) GTEST_SKIP() << "not built in";
  ImageNotes notes;
  notes.metadata = {"left over"};  // a read starts afresh
  notes.orientation = 3;
  expect_same_image(read_image(file.bytes, {}, &notes), file.pixels);
  EXPECT_EQ(notes.alpha, c.alpha);
  EXPECT_EQ(notes.icc_profile, c.icc_profile);
  EXPECT_EQ(notes.greyscale, c.greyscale);
  EXPECT_EQ(notes.metadata, c.metadata);
  // This holds for the PNG case with an EXIF chunk too: its block says orientation 1, yet the
  // notes report none for a PNG.
  EXPECT_EQ(notes.orientation, 0);
  EXPECT_FALSE(notes.orientation_applied);
}

// A width of 37 gives 24-bit rows of 111 bytes, which a BMP has to pad to 112.
RgbImage picture() { return test::make_pattern_image(37, 21, 5); }

// A picture of 110 colours, for palettes; `white` adds a white pixel.
RgbImage few_colours(bool white = false) {
  // x / 4 takes 10 values and y / 2 takes 11, which makes the 110 colours; they fit a palette of
  // 256. Blue stays at 90, so none of them can be white by chance.
  RgbImage image = test::make_image(37, 21, [](int32_t x, int32_t y) {
    return Rgb{static_cast<uint8_t>(x / 4 * 20), static_cast<uint8_t>(y / 2 * 20), 90};
  });
  // Sets the three bytes of the pixel at x 3, y 2. The transparent-colour cases differ in this
  // pixel: with it alpha is noted, without it the file names a transparent colour that no pixel
  // has.
  if (white) std::fill_n(image.pixels.begin() + (2 * 37 + 3) * 3, 3, uint8_t{255});
  return image;
}

// The expected pixels come from the layout as well as the source, because a field of 5 bits, for
// one, cannot hold an 8-bit value whole.
test::ImageFile bmp(test::BmpLayoutSpec layout, const RgbImage& source = picture()) {
  return {test::build_bmp(source, layout), test::bmp_pixels(source, layout)};
}

test::ImageFile png(test::PngSpec spec, const RgbImage& source = picture()) {
  if (!format_built_in(ImageFormat::png)) return {};
  return test::build_png(source, spec);
}

test::ImageFile png_with(std::vector<std::pair<std::string, std::string>> chunks) {
  test::ImageFile file = png({});
  // Without PNG support there is no file to put chunks into; the empty one is passed on so that
  // the test skips.
  if (file.bytes.empty()) return file;
  // Added one after the other behind the header: the last comes first.
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
    file.bytes = test::with_png_chunk(file.bytes, it->first.c_str(), bytes_of(it->second));
  }
  return file;
}

test::ImageFile jpeg(test::JpegSpec spec) {
  if (!format_built_in(ImageFormat::jpeg)) return {};
  return test::build_jpeg(picture(), spec);
}

// A PNG's eXIf chunk holds the TIFF block without the "Exif\0\0" that precedes it in a JPEG
// segment, so those 6 bytes are left off.
std::string exif_tiff() {
  const std::vector<uint8_t> s = test::exif_orientation_segment(1);
  return std::string(s.begin() + 6, s.end());
}

using Alpha = test::BmpLayoutSpec::Alpha;
// The length of 18 takes in the zero byte that ends the keyword.
const std::string xmp_keyword("XML:com.adobe.xmp\0", 18);

// After the file come the expected alpha, icc_profile, greyscale and metadata. Alpha follows the
// values and not the mere presence of a channel: an opaque channel is not noted, while a fourth
// byte of 0x77 throughout is. The BMP profile cases need the 124-byte header; the same colour
// space in the 108-byte one is not taken for a profile.
INSTANTIATE_TEST_SUITE_P(
    Files, NotesTest,
    ::testing::Values(
        NotesCase{"Bmp24", [] { return bmp({.bits = 24}); }},
        NotesCase{"BmpOpaqueAlphaField",
                  [] { return bmp({.bits = 32, .header_size = 108, .compression = 3, .masks = test::masks_8888}); }},
        NotesCase{"BmpVariedAlphaField",
                  [] {
                    // The same layout as the case before it except for the alpha values, so the
                    // differing result comes from them alone.
                    return bmp({.bits = 32,
                                .header_size = 108,
                                .compression = 3,
                                .masks = test::masks_8888,
                                .alpha = Alpha::varied});
                  },
                  true},
        NotesCase{"BmpOneBitAlphaAfterTheInfoHeader",
                  [] { return bmp({.bits = 16, .compression = 6, .masks = test::masks_1555, .alpha = Alpha::varied}); },
                  true},
        NotesCase{
            "BmpAlphaZeroEverywhereIsNotFilledIn",
            [] {
              // Zero in the alpha field of every pixel counts as no alpha, although zero is not
              // opaque. The colours must come out as stored.
              return bmp(
                  {.bits = 32, .header_size = 124, .compression = 3, .masks = test::masks_8888, .alpha = Alpha::zero});
            }},
        // The fourth byte of a 32-bit pixel is alpha (here 0x77 everywhere),
        // with or without a mask in the header.
        NotesCase{"Bmp32FourthByteIsAlpha",
                  [] { return bmp({.bits = 32, .header_size = 124, .masks = test::masks_8888}); }, true},
        NotesCase{"BmpEmbeddedProfile",
                  [] { return bmp({.bits = 24, .header_size = 124, .colour_space = 0x4D424544}); }, false, true},
        NotesCase{"BmpLinkedProfile",
                  [] { return bmp({.bits = 8, .header_size = 124, .colour_space = 0x4C494E4B}, few_colours()); }, false,
                  true},
        NotesCase{"BmpProfileTypeInTheSmallerHeader",
                  [] { return bmp({.bits = 24, .header_size = 108, .colour_space = 0x4D424544}); }},
        NotesCase{"BmpRunLengthProfile",
                  [] {
                    // The run-length pixels use 8-bit palette indices, so the source has to be the
                    // picture with few colours.
                    return bmp({.bits = 8, .header_size = 124, .compression = 1, .colour_space = 0x4D424544},
                               few_colours());
                  },
                  false, true},
        NotesCase{"PngRgb", [] { return png({}); }},
        NotesCase{"PngGrey", [] { return png({.colour_type = 0, .depth = 4}); }, false, false, true},
        NotesCase{"PngGreyAlpha", [] { return png({.colour_type = 4}); }, true, false, true},
        NotesCase{"PngRgbaVaried", [] { return png({.colour_type = 6}); }, true},
        NotesCase{"PngRgbaVaried16", [] { return png({.colour_type = 6, .depth = 16}); }, true},
        NotesCase{"PngRgbaOpaque16", [] { return png({.colour_type = 6, .depth = 16, .opaque = true}); }},
        NotesCase{"PngRgbaVariedInterlaced", [] { return png({.colour_type = 6, .interlaced = true}); }, true},
        NotesCase{"PngGreyAlphaOpaqueInterlaced",
                  [] { return png({.colour_type = 4, .depth = 16, .interlaced = true, .opaque = true}); }, false, false,
                  true},
        NotesCase{"PngPaletteTransparency",
                  [] { return png({.colour_type = 3, .transparency = true}, few_colours(false)); }, true},
        NotesCase{"PngPaletteOpaqueTransparency",
                  [] { return png({.colour_type = 3, .transparency = true, .opaque = true}, few_colours(false)); }},
        NotesCase{"PngTransparentColourPresent",
                  [] { return png({.colour_type = 2, .transparency = true}, few_colours(true)); }, true},
        NotesCase{"PngTransparentColourAbsent",
                  [] { return png({.colour_type = 2, .transparency = true}, few_colours(false)); }},
        NotesCase{"PngTransparentGreyInterlaced",
                  [] { return png({.colour_type = 0, .interlaced = true, .transparency = true}, few_colours(true)); },
                  true, false, true},
        NotesCase{"PngProfile",
                  [] {
                    // The chunk holds a name, its zero byte and the compression method 0. The "xx"
                    // after them is no compressed profile, yet the note is expected: it tells that
                    // the chunk is there, not that the profile can be used.
                    return png_with({{"iCCP", std::string("icc\0\0", 5) + "xx"}});
                  },
                  false, true},
        NotesCase{"PngChunksInTheirOrder",
                  [] {
                    // Each kind is listed once, where it first appears. The tEXt chunk gives
                    // "text", so the zTXt chunk and the last iTXt chunk add nothing. The four zero
                    // bytes after the XMP keyword are the compression flag, the method and the
                    // ends of an empty language tag and an empty translated keyword.
                    return png_with({{"eXIf", exif_tiff()},
                                     {"tEXt", std::string("Comment\0hello", 13)},
                                     {"iTXt", xmp_keyword + std::string("\0\0\0\0<x/>", 8)},
                                     {"zTXt", std::string("Title\0\0", 7)},
                                     {"iTXt", std::string("Author\0\0\0\0\0me", 13)}});
                  },
                  false, false, false, std::vector<std::string>{"EXIF", "text", "XMP"}},
        NotesCase{"PngShortITxtIsText",
                  [] {
                    // These 7 bytes are a beginning of the 18-byte XMP keyword. The comparison
                    // must not run past the chunk's end, and a partial match is plain text.
                    return png_with({{"iTXt", "XML:com"}});
                  },
                  false, false, false, std::vector<std::string>{"text"}},
        NotesCase{"PngOtherChunksAreNoMetadata",
                  [] {
                    return png_with({{"pHYs", std::string(9, '\1')}});
                  }},
        NotesCase{"JpegPlain", [] { return jpeg({}); }},
        NotesCase{"JpegGrey", [] { return jpeg({.grey = true}); }, false, false, true},
        NotesCase{"JpegProfile",
                  [] {
                    return jpeg({.segments = {{0xE2, bytes_of(std::string("ICC_PROFILE\0\1\1", 14) + "x")}}});
                  },
                  false, true},
        NotesCase{"JpegSegmentsInTheirOrder",
                  [] {
                    // The second comment is not listed again. The EXIF block holds a tag other
                    // than orientation, so "EXIF" is noted while the orientation stays 0.
                    return jpeg({.segments = {{0xFE, bytes_of("a comment")},
                                              {0xE1, bytes_of(std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 33))},
                                              {0xED, bytes_of(std::string("Photoshop 3.0\0"
                                                                          "8BIM",
                                                                          18))},
                                              {0xE1, test::exif_segment({{0x010F, 2, 4, 0}})},
                                              {0xFE, bytes_of("another")}}});
                  },
                  false, false, false, std::vector<std::string>{"comment", "XMP", "IPTC", "EXIF"}},
        NotesCase{"JpegUnknownApplicationSegments",
                  [] {
                    // The first three are cut just short of a full signature: "Exif" lacks its two
                    // zero bytes, for instance. A marker number alone is not enough for a note, so
                    // nothing is expected from any of the four.
                    return jpeg({.segments = {{0xE1, bytes_of("Exif")},
                                              {0xE2, bytes_of("ICC_PROFILE")},
                                              {0xE1, bytes_of("http://ns.adobe.com/xap/1.0")},
                                              {0xEC, bytes_of("Ducky")}}});
                  }},
        NotesCase{"Ppm", [] { return test::build_pnm(picture(), {}); }},
        NotesCase{"Pgm", [] { return test::build_pnm(picture(), {.grey = true}); }, false, false, true},
        NotesCase{"PpmComment", [] { return test::build_pnm(picture(), {.maxval = 1000, .comment = "made here"}); },
                  false, false, false, std::vector<std::string>{"comment"}}),
    [](const ::testing::TestParamInfo<NotesCase>& tp) { return tp.param.name; });

TEST(BmpNotes, ATranslucentPixelInAnyBandOfAThreadedReadIsNoted) {
  // 1024 x 600 pixels of 32 bits: several bands of rows on four threads. One
  // pixel of the file's last row, the image's top row, is made translucent.
  const RgbImage source = test::make_pattern_image(1024, 600, 2);
  const test::BmpLayoutSpec layout{.bits = 32, .header_size = 108, .compression = 3, .masks = test::masks_8888};
  std::vector<uint8_t> file = test::build_bmp(source, layout);
  // The opaque round has to come first, since the changed byte is not put back.
  for (bool translucent : {false, true}) {
    // Pixels take 4 bytes and the file ends with the last row, so this is the alpha byte of the
    // 500th pixel from the end, at x = 1024 - 500 = 524 in the top row.
    if (translucent) file[file.size() - 4 * 500 + 3] = 0x80;
    ChunkReader in(file);
    ImageNotes notes;
    // With 4 threads the rows are split into bands, and the one translucent pixel lies in just one
    // of them. The note is right only if the findings of the bands are combined.
    const Result<RgbImage> read = read_bmp(in, {}, 4, &notes);
    expect_same_image(read, test::bmp_pixels(source, layout));
    EXPECT_EQ(notes.alpha, translucent);
  }
}

TEST(Notes, FileReadsTellThemToo) {
  const test::TempDir temp;
  const std::string path = temp.path() + "/a.bmp";
  test::write_bytes(path, bmp({.bits = 32, .compression = 6, .masks = test::masks_8888, .alpha = Alpha::varied}).bytes);
  ImageNotes notes;
  ASSERT_TRUE(read_image_file(path, {}, &notes).ok());
  EXPECT_TRUE(notes.alpha);
  // Cleared so that the alpha checked next must come from read_bmp_file and not from the read
  // before it.
  notes = {};
  ASSERT_TRUE(read_bmp_file(path, {}, &notes).ok());
  EXPECT_TRUE(notes.alpha);
  const std::string pgm = temp.path() + "/a.pgm";
  test::write_bytes(pgm, test::build_pnm(picture(), {.grey = true}).bytes);
  ASSERT_TRUE(read_image_file(pgm, {}, &notes).ok());
  EXPECT_TRUE(notes.greyscale);
  // The notes were not cleared before this read, so alpha is still true from the BMP unless the
  // read resets it.
  EXPECT_FALSE(notes.alpha);
}

// ---------------------------------------------------------------- kept bytes

#ifdef TOLM_TEST_HAVE_JPEG
std::vector<uint8_t> icc_part(int number, int count, const std::string& data) {
  return bytes_of(std::string("ICC_PROFILE\0", 12) + static_cast<char>(number) + static_cast<char>(count) + data);
}

TEST(KeptMetadata, AJpegProfileInSegmentsIsJoinedInOrderAndLeftOutWhenOneIsAmiss) {
  struct Case {
    const char* what;
    std::vector<test::JpegSegment> segments;
    std::string profile;
  };
  // The numbers decide the order, not the places in the file, so 3, 1, 2 still joins to "abcdef".
  // A gap, a repeated number, counts that disagree or a number of 0 drop the whole profile, since
  // part of one would be of no use.
  const Case cases[] = {
      {"one segment", {{0xE2, icc_part(1, 1, "whole")}}, "whole"},
      {"three in order",
       {{0xE2, icc_part(1, 3, "ab")}, {0xE2, icc_part(2, 3, "cd")}, {0xE2, icc_part(3, 3, "ef")}},
       "abcdef"},
      {"three out of order",
       {{0xE2, icc_part(3, 3, "ef")}, {0xE2, icc_part(1, 3, "ab")}, {0xE2, icc_part(2, 3, "cd")}},
       "abcdef"},
      {"one missing", {{0xE2, icc_part(1, 3, "ab")}, {0xE2, icc_part(3, 3, "ef")}}, ""},
      {"one twice", {{0xE2, icc_part(1, 2, "ab")}, {0xE2, icc_part(1, 2, "ab")}, {0xE2, icc_part(2, 2, "cd")}}, ""},
      {"counts that differ", {{0xE2, icc_part(1, 2, "ab")}, {0xE2, icc_part(2, 3, "cd")}}, ""},
      {"number 0", {{0xE2, icc_part(0, 1, "ab")}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::ImageFile file = test::build_jpeg(asymmetric(16, 16), {.segments = c.segments});
    ImageNotes notes;
    ASSERT_TRUE(read_jpeg(file.bytes, {}, &notes).ok());
    // True for the spoiled profiles as well: the flag tells that the file had one, while
    // carried.icc_profile tells what could be kept.
    EXPECT_TRUE(notes.icc_profile);
    EXPECT_EQ(std::string(notes.carried.icc_profile.begin(), notes.carried.icc_profile.end()), c.profile);
  }
}

TEST(KeptMetadata, JpegExifAndXmpAreKeptWithTheOrientationOneOverTurnedPixels) {
  const std::vector<uint8_t> xmp = bytes_of("<x:xmpmeta/>");
  std::vector<uint8_t> xmp_segment = bytes_of(std::string("http://ns.adobe.com/xap/1.0/\0", 29));
  xmp_segment.insert(xmp_segment.end(), xmp.begin(), xmp.end());
  for (const bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian);
    const std::vector<uint8_t> segment = test::exif_orientation_segment(6, big_endian);
    const std::vector<uint8_t> stored(segment.begin() + 6, segment.end());
    const test::ImageFile file =
        test::build_jpeg(asymmetric(24, 16), {.grey = true, .segments = {{0xE1, segment}, {0xE1, xmp_segment}}});
    ImageNotes notes;
    ASSERT_TRUE(read_jpeg(file.bytes, {}, &notes).ok());
    EXPECT_EQ(notes.carried.xmp, xmp);
    EXPECT_TRUE(notes.carried.grey);
    ASSERT_EQ(notes.carried.exif.size(), stored.size());
    // The pixels were already turned, so the block carried along must say 1. With the old 6 in it,
    // a viewer of the written file would turn them a second time.
    EXPECT_EQ(exif_orientation(notes.carried.exif), 1);
    // Nothing but the orientation's value changed.
    std::vector<uint8_t> turned_back = notes.carried.exif;
    // Putting the 6 back has to give the stored block byte for byte, in either byte order.
    set_exif_orientation(turned_back, 6);
    EXPECT_EQ(turned_back, stored);
    ReadOptions as_stored;
    as_stored.apply_orientation = false;
    ASSERT_TRUE(read_jpeg(file.bytes, as_stored, &notes).ok());
    // Here the pixels were left in stored order, so the block must keep its 6 for a later viewer
    // to act on.
    EXPECT_EQ(notes.carried.exif, stored);
  }
}
#endif

#ifdef TOLM_TEST_HAVE_PNG
// The profile's way through PNG files is tested with a real profile in the
// Python suite: libpng refuses the small made-up ones a test could hold.
TEST(KeptMetadata, PngOutputCarriesWhatPngInputGives) {
  Metadata m;
  m.exif = test::exif_orientation_segment(3);
  // Metadata holds the bare TIFF block, as the notes carry it, so the 6 signature bytes are
  // removed.
  m.exif.erase(m.exif.begin(), m.exif.begin() + 6);
  m.xmp = bytes_of("<x:xmpmeta>text</x:xmpmeta>");
  const RgbImage image = asymmetric(20, 12);
  for (const bool grey : {false, true}) {
    SCOPED_TRACE(grey);
    m.grey = grey;
    Result<std::vector<uint8_t>> png = write_png(image, m);
    ASSERT_TRUE(png.ok()) << png.message();
    ImageNotes notes;
    Result<RgbImage> read = read_png(png.value(), {}, &notes);
    ASSERT_TRUE(read.ok());
    // The orientation 3 in the block passes through unchanged, and in the colour round the pixels
    // come back unturned: the PNG read does not act on it.
    EXPECT_EQ(notes.carried.exif, m.exif);
    EXPECT_EQ(notes.carried.xmp, m.xmp);
    EXPECT_EQ(notes.carried.grey, grey);
    if (grey) {
      // The codec's grey of each colour, repeated into the three.
      const test::Rgb c = test::pixel(image, 7, 5), g = test::pixel(read.value(), 7, 5);
      // The weights 19, 38 and 7 add up to 64, so adding 32 and shifting by 6 divides with
      // rounding. This pixel is (93, 115, 68): 1767 + 4370 + 476 + 32 = 6645, which gives 103.
      EXPECT_EQ(g.r, (19 * c.r + 38 * c.g + 7 * c.b + 32) >> 6);
      EXPECT_TRUE(g.r == g.g && g.g == g.b);
    } else {
      EXPECT_EQ(read.value().pixels, image.pixels);
    }
  }
  // Nothing to carry: the plain writer's bytes.
  EXPECT_EQ(write_png(image, Metadata{}).value(), write_png(image).value());
}
#endif

TEST(KeptMetadata, ABmpEmbeddedProfileIsKeptWhenItLiesWholeInTheFile) {
  std::vector<uint8_t> file = bmp({.bits = 24, .header_size = 124, .colour_space = 0x4D424544}).bytes;
  // The profile is appended behind the pixels, so its last byte is also the file's last.
  const size_t at = file.size();
  const std::string profile = "an embedded profile";
  file.insert(file.end(), profile.begin(), profile.end());
  // Writes a little-endian 32-bit value over the header in place; it does not extend the file.
  const auto put32 = [&file](size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) file[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(14 + 112, static_cast<uint32_t>(at - 14));  // from the start of the info header
  // The profile has 19 bytes, so a size of 20 reaches one byte beyond the file. Added to the
  // profile's offset in 32 bits, 0xFFFFFFFF would wrap to one less than that offset and seem to
  // lie inside the file.
  const struct {
    uint32_t size;
    std::string kept;
  } cases[] = {{static_cast<uint32_t>(profile.size()), profile},
               {static_cast<uint32_t>(profile.size() + 1), ""},
               {0xFFFFFFFFu, ""},
               {0, ""}};
  for (const auto& c : cases) {
    put32(14 + 116, c.size);
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(std::to_string(c.size) + (streamed ? " streamed" : " whole"));
      ChunkReader in(file);
      ImageNotes notes;
      if (streamed) {
        RowSource source;
        // No row is taken before the checks below, so opening the file must already have filled in
        // the profile.
        ASSERT_TRUE(open_bmp_rows(in, {}, &notes, source).ok());
      } else {
        ASSERT_TRUE(read_bmp(in, {}, 1, &notes).ok());
      }
      // The flag follows the colour space in the header, so it stays true when the size is wrong
      // and no bytes are kept.
      EXPECT_TRUE(notes.icc_profile);
      EXPECT_EQ(std::string(notes.carried.icc_profile.begin(), notes.carried.icc_profile.end()), c.kept);
    }
  }
}

}  // namespace
}  // namespace tolm
