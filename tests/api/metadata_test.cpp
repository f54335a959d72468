// SPDX-License-Identifier: BSD-3-Clause
// The extension block through the library: what an encode carries, that the
// format's own bytes stay as they are, the true size, and damage.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "format/extension.h"
#include "format/file_layout.h"
#include "io/little_endian.h"
#include "support/test_images.h"
#include "tolm/inspect.h"
#include "tolm/tolm.h"

namespace tolm {
namespace {

// Works on the string's length, not on a terminator, so zero bytes inside the text are carried
// over.
std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

Metadata sample_metadata() {
  Metadata m;
  // The length has to be given: built from the literal alone, the string would end at the first
  // zero byte and be empty. Here it is 4 bytes and 12 letters, 16 in all; the EXIF sample below is
  // 8 + 4 = 12.
  m.icc_profile = bytes_of(std::string("\0\0\2\x10lcms profile", 16));
  m.exif = bytes_of(std::string("II*\0\x08\0\0\0exif", 12));
  m.xmp = bytes_of("<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
  // A flag with no data of its own: it travels as a chunk of length 0, yet it still costs the 12
  // bytes of a chunk.
  m.grey = true;
  return m;
}

// The checks in these helpers do not end the test, since a fatal assertion cannot be used in a
// function that returns a value. A failure is recorded and the caller goes on with an empty file
// or image.
std::vector<uint8_t> encoded(const RgbImage& image, const EncodeOptions& options) {
  Result<std::vector<uint8_t>> file = encode(image, options);
  EXPECT_TRUE(file.ok()) << file.message();
  return file.ok() ? file.value() : std::vector<uint8_t>{};
}

RgbImage decoded(const std::vector<uint8_t>& file) {
  Result<RgbImage> image = decode(file);
  EXPECT_TRUE(image.ok()) << image.message();
  return image.ok() ? image.value() : RgbImage{};
}

// The file as a reader that knows no extension sees it: its streams only.
std::vector<uint8_t> without_block(const std::vector<uint8_t>& file) {
  // The size field at byte 4 is copied as it stands and still counts the block, so callers that
  // compare the result with another file patch that field first.
  Result<FileLayout> layout = read_layout(file);
  EXPECT_TRUE(layout.ok());
  return {file.begin(), file.begin() + static_cast<ptrdiff_t>(streams_end(layout.value()))};
}

// Compares the sizes and the colour bytes; alpha is left out.
bool same_pixels(const RgbImage& a, const RgbImage& b) {
  return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

TEST(Metadata, ABlockChangesNoByteOfTheFormatButTheFileSize) {
  const RgbImage image = test::make_pattern_image(64, 48, 3);
  for (const EncoderMode mode : {EncoderMode::standard, EncoderMode::rate_distortion}) {
    SCOPED_TRACE(static_cast<int>(mode));
    EncodeOptions options;
    options.mode = mode;
    const std::vector<uint8_t> plain = encoded(image, options);
    options.metadata = sample_metadata();
    const std::vector<uint8_t> extended = encoded(image, options);
    ASSERT_GT(extended.size(), plain.size());
    // The size field covers the whole file, block included, which is why it is the one field that
    // differs from the plain file.
    EXPECT_EQ(get_le32(&extended[4]), extended.size());
    EXPECT_EQ(get_le32(&plain[4]), plain.size());
    std::vector<uint8_t> cut = without_block(extended);
    // With the field set to the shortened length, what is left must be the plain file exactly.
    put_le32(&cut[4], static_cast<uint32_t>(cut.size()));
    EXPECT_EQ(cut, plain);
    EXPECT_TRUE(same_pixels(decoded(extended), decoded(plain)));
    // At most 12 bytes of block header and 12 a chunk beyond the data.
    const Metadata& m = options.metadata;
    // Four chunks: profile, EXIF, XMP and the grey flag. That is 12 + 48 = 60 bytes of framing and
    // 16 + 12 + 37 = 65 of data, 125 in all. 64 x 48 needs no padding, so no SIZE chunk is added.
    EXPECT_EQ(extended.size() - plain.size(), 12 + 4 * 12 + m.icc_profile.size() + m.exif.size() + m.xmp.size());
  }
}

TEST(Metadata, DecodesBackByteForByteAndListsItsChunks) {
  EncodeOptions options;
  options.metadata = sample_metadata();
  const std::vector<uint8_t> file = encoded(test::make_pattern_image(64, 48), options);
  Result<DecodedImage> d = decode_with_metadata(file);
  ASSERT_TRUE(d.ok()) << d.message();
  const Metadata& m = d.value().metadata.metadata;
  EXPECT_EQ(m.icc_profile, options.metadata.icc_profile);
  EXPECT_EQ(m.exif, options.metadata.exif);
  EXPECT_EQ(m.xmp, options.metadata.xmp);
  EXPECT_TRUE(m.grey);
  EXPECT_TRUE(d.value().metadata.damage.empty());
  Result<FileInfo> info = inspect(file);
  ASSERT_TRUE(info.ok());
  ASSERT_EQ(info.value().chunks.size(), 4u);
  EXPECT_EQ(info.value().chunks[0].type, "ICCP");
  // Chunk types are four characters long, so the short name is filled up with a space.
  EXPECT_EQ(info.value().chunks[2].type, "XMP ");
  EXPECT_EQ(info.value().chunks[3].length, 0u);
  EXPECT_EQ(info.value().trailing_bytes, 0u);
  // The block runs to the last byte of the file, which agrees with the trailing count of 0.
  EXPECT_EQ(info.value().extension_offset + info.value().extension_size, file.size());
}

TEST(Metadata, ChunksOfUnknownTypesAreSkippedAndListed) {
  EncodeOptions options;
  options.metadata.xmp = bytes_of("<x/>");
  std::vector<uint8_t> file = encoded(test::make_pattern_image(64, 48), options);
  const RgbImage expected = decoded(file);
  // A chunk of a later version's, whole and with its CRC, before the XMP.
  const size_t block = without_block(file).size();
  // The unknown chunk goes first, so the XMP can be found only by stepping over it by its length.
  const std::vector<ExtensionChunk> chunks{{chunk_type("LATR"), bytes_of("later")}, {chunk_xmp, bytes_of("<x/>")}};
  // Drops the block that the encode wrote, so that the file ends with its streams and the new
  // block takes the same place.
  file.resize(block);
  ASSERT_TRUE(append_extension(file, chunks));
  Result<DecodedImage> d = decode_with_metadata(file);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(same_pixels(d.value().image, expected));
  EXPECT_TRUE(d.value().metadata.damage.empty());
  EXPECT_EQ(d.value().metadata.metadata.xmp, bytes_of("<x/>"));
  ASSERT_EQ(d.value().metadata.chunks.size(), 2u);
  EXPECT_EQ(d.value().metadata.chunks[0].type, "LATR");
  // intact and known are separate: the chunk's data is whole even though the reader has no use for
  // its type.
  EXPECT_TRUE(d.value().metadata.chunks[0].intact);
  EXPECT_FALSE(d.value().metadata.chunks[0].known);
}

TEST(Metadata, NothingToCarryWritesNoBlock) {
  const RgbImage on_grid = test::make_pattern_image(64, 48);
  const std::vector<uint8_t> plain = encoded(on_grid, {});
  EncodeOptions keep;
  keep.keep_size = true;  // already whole coding units: nothing to record
  EXPECT_EQ(encoded(on_grid, keep), plain);
  Result<FileMetadata> m = read_metadata(plain);
  ASSERT_TRUE(m.ok());
  // Offset 0 stands for no block; a real one comes after the streams and cannot start there.
  EXPECT_EQ(m.value().extension_offset, 0u);
  EXPECT_TRUE(m.value().chunks.empty());
}

TEST(TrueSize, KeepSizePadsByRepeatingTheLastColumnAndRowAndDecodesAtTheTrueSize) {
  const RgbImage image = test::make_pattern_image(451, 300, 5);
  EncodeOptions keep;
  keep.keep_size = true;
  const std::vector<uint8_t> file = encoded(image, keep);
  // The streams are those of the image padded by hand.
  RgbImage padded = test::make_image(
      456, 304, [&](int32_t x, int32_t y) { return test::pixel(image, std::min(x, 450), std::min(y, 299)); });
  // 451 x 300 is padded up to multiples of 8, 456 x 304. In the image padded by hand, columns 451
  // to 455 repeat column 450 and rows 300 to 303 repeat row 299.
  std::vector<uint8_t> cut = without_block(file);
  std::vector<uint8_t> by_hand = encoded(padded, {});
  // cut still has the size of the file with its block, so the field is cleared in both before they
  // are compared.
  put_le32(&cut[4], 0);
  put_le32(&by_hand[4], 0);
  EXPECT_EQ(cut, by_hand);

  // Without the block nothing tells the true size, so the decode gives all 456 x 304 coded pixels.
  // The decode of the whole file must be their crop and not a different picture.
  const RgbImage full = decoded(without_block(file));
  ASSERT_EQ(full.width, 456);
  const RgbImage whole = decoded(file);
  EXPECT_TRUE(same_pixels(whole, test::crop(full, 451, 300)));

  Result<ImageInfo> info = probe(file);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value().width, 451);
  EXPECT_EQ(info.value().height, 300);
  EXPECT_EQ(info.value().coded_width, 456);
  EXPECT_EQ(info.value().coded_height, 304);
  ASSERT_EQ(info.value().chunks.size(), 1u);
  EXPECT_EQ(info.value().chunks[0].type, "SIZE");

  // Every decode call gives the true size, with the same pixels.
  std::vector<uint8_t> buffer(451 * 300 * 3 + 5, 0xCD);
  ASSERT_TRUE(decode_into(file, PixelBuffer{buffer.data(), 451, 300, 451 * 3, PixelLayout::rgb}).ok());
  // Compares the 451 x 300 x 3 = 405900 bytes of the image; the 5 spare bytes behind them are
  // there to show a write past the end.
  EXPECT_TRUE(std::equal(whole.pixels.begin(), whole.pixels.end(), buffer.begin()));
  EXPECT_EQ(buffer.back(), 0xCD);
  for (const bool bottom_up : {false, true}) {
    SCOPED_TRACE(bottom_up);
    RgbImage rows{451, 300, std::vector<uint8_t>(451 * 300 * 3)};
    RowSink sink;
    sink.row_alignment = 4;
    sink.bottom_up = bottom_up;
    int32_t started_width = 0;
    // The sink has to be told 451, the true width, and not the coded 456, since it sizes its rows
    // by it.
    sink.start = [&](int32_t w, int32_t) {
      started_width = w;
      return Status();
    };
    sink.band = [&](int32_t first, int32_t count, const uint8_t* pixels, size_t stride) {
      EXPECT_EQ(stride, 1356u);  // 451 x 3 rounded up to 4
      for (int32_t i = 0; i < count; ++i) {
        // Bottom up, the first row in the band's memory is its lowest: for 8 rows from row 8, i =
        // 0 is image row 15.
        const int32_t y = bottom_up ? first + count - 1 - i : first + i;
        // Copies the 451 x 3 = 1353 bytes of pixels and leaves out the 3 bytes that the alignment
        // adds to each row.
        std::memcpy(&rows.pixels[static_cast<size_t>(y) * 1353], pixels + static_cast<size_t>(i) * stride, 1353);
      }
      return Status();
    };
    ASSERT_TRUE(decode_rows(file, sink).ok());
    EXPECT_EQ(started_width, 451);
    EXPECT_TRUE(same_pixels(rows, whole));
  }
}

TEST(TrueSize, EveryInputKindPadsAlike) {
  const RgbImage image = test::make_pattern_image(45, 30, 9);
  EncodeOptions keep;
  keep.keep_size = true;
  keep.metadata.xmp = bytes_of("<x/>");
  const std::vector<uint8_t> from_image = encoded(image, keep);
  Result<std::vector<uint8_t>> from_view = encode(view_of(image), keep);
  ASSERT_TRUE(from_view.ok());
  EXPECT_EQ(from_view.value(), from_image);
  RowSource source;
  source.width = 45;
  source.height = 30;
  source.row_bytes = 45 * 3;
  source.read = [&](int32_t first, int32_t rows, uint8_t* buffer, ImageView& view) {
    // There is no clamping here, so the encoder must ask only for rows the image has, 0 to 29, and
    // do the padding itself. Asking for row 30 would read past the pixels.
    std::memcpy(buffer, &image.pixels[static_cast<size_t>(first) * 135], static_cast<size_t>(rows) * 135);
    view = {buffer, 45, rows, 135, PixelLayout::rgb};
    return Status();
  };
  Result<std::vector<uint8_t>> from_rows = encode(source, keep);
  ASSERT_TRUE(from_rows.ok()) << from_rows.message();
  EXPECT_EQ(from_rows.value(), from_image);
  const RgbImage back = decoded(from_image);
  EXPECT_EQ(back.width, 45);
  EXPECT_EQ(back.height, 30);
}

TEST(TrueSize, APaddedSizePastTheSizeFieldsIsRefused) {
  // Padding to a multiple of 8 gives 65536, one more than 16 bits can hold. The message must name
  // the padded size, not the 65529 that was given.
  const RgbImage wide = test::make_pattern_image(65529, 16);
  EncodeOptions keep;
  keep.keep_size = true;
  Result<std::vector<uint8_t>> file = encode(wide, keep);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.code(), StatusCode::unsupported);
  EXPECT_NE(file.message().find("65536 x 16"), std::string::npos) << file.message();
}

// A target's search makes the files it would give: each with its block, so
// that a size counts the whole file, and a PSNR is measured at the true size
// against the image given, not the padded one.
TEST(TrueSize, ATargetCountsTheBlockAndMeasuresAtTheTrueSize) {
  const RgbImage image = test::make_pattern_image(91, 70, 4);
  EncodeOptions carry;
  carry.keep_size = true;
  carry.metadata = sample_metadata();
  carry.metadata.xmp.resize(600, ' ');  // a block large enough to tip a size
  EncodeOptions at = carry;
  at.mode = EncoderMode::rate_distortion;
  // Sets the quality in the shared options and encodes without a target, which gives the reference
  // for what the search should find.
  const auto encode_at = [&](int quality) {
    at.rd_quality = quality;
    return encoded(image, at);
  };
  // Taken from a real encode at quality 60, so the goal can be met, and the search has no reason
  // to settle for a lower quality.
  const uint64_t goal = encode_at(60).size();
  for (const EncodeTarget& target : {EncodeTarget{EncodeTarget::Kind::bytes, static_cast<double>(goal), true},
                                     EncodeTarget{EncodeTarget::Kind::psnr_y, 30.0, true}}) {
    SCOPED_TRACE(static_cast<int>(target.kind));
    EncodeOptions o = carry;
    TargetReport report;
    o.target = target;
    o.target_report = &report;
    // report is filled in through the pointer during this call, so it has to outlive the encode.
    const std::vector<uint8_t> file = encoded(image, o);
    ASSERT_TRUE(report.met);
    // o never sets a mode, while encode_at uses rate_distortion: a file made for a target is the
    // one that mode gives at the reported quality, block included.
    EXPECT_EQ(file, encode_at(report.quality));
    EXPECT_EQ(report.bytes, file.size());
    if (target.kind == EncodeTarget::Kind::bytes) {
      EXPECT_LE(file.size(), goal);
      EXPECT_GE(report.quality, 60);
    } else {
      const RgbImage back = decoded(file);
      ASSERT_EQ(back.width, 91);
      ASSERT_EQ(back.height, 70);
      const Result<Fidelity> f = measure_fidelity(view_of(image), view_of(back));
      ASSERT_TRUE(f.ok());
      // Exact equality of floating-point values is meant: the report must come from the same
      // comparison of 91 x 70 pixels. Measuring with the padded columns and rows would give
      // another value.
      EXPECT_EQ(report.fidelity.psnr_y, f.value().psnr_y);
      EXPECT_GE(report.fidelity.psnr_y, 30.0);
    }
    const Result<FileMetadata> m = read_metadata(file);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m.value().metadata.xmp, carry.metadata.xmp);
    EXPECT_TRUE(m.value().true_size);
  }
}
// Damage of every kind in the block: the image decodes with the same
// pixels, the damage is reported, and only the touched chunks are lost.
TEST(Metadata, ADamagedBlockNeverStopsTheImage) {
  EncodeOptions options;
  options.keep_size = true;
  options.metadata = sample_metadata();
  // 61 x 45 is padded to 64 x 48, so the two decodes below differ in size: expected is what a
  // readable SIZE chunk gives, coded is what remains without it.
  const std::vector<uint8_t> file = encoded(test::make_pattern_image(61, 45, 2), options);
  const RgbImage expected = decoded(file);
  const RgbImage coded = decoded(without_block(file));
  Result<FileMetadata> sound = read_metadata(file);
  ASSERT_TRUE(sound.ok());
  const std::vector<ChunkInfo> chunks = sound.value().chunks;  // ICCP EXIF XMP GREY SIZE
  ASSERT_EQ(chunks.size(), 5u);
  // A chunk's data starts 8 bytes after its offset, and its CRC follows the data. Together they
  // make the 12 bytes that a chunk costs beyond its data.
  const auto data_at = [&](int chunk) { return static_cast<size_t>(chunks[chunk].offset) + 8; };
  // The flags say what must survive the damage, not what is lost.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    bool icc, exif, xmp, grey, true_size;
  };
  // A changed byte in a chunk's data or CRC costs that chunk alone. A cut costs the chunk it falls
  // in and those behind it: in the XMP it takes the grey flag and the size along. A bad signature
  // or version costs the whole block.
  const std::vector<Case> cases{
      {"the profile's data", [&](auto& f) { f[data_at(0)] ^= 4; }, false, true, true, true, true},
      {"the EXIF CRC", [&](auto& f) { f[data_at(1) + chunks[1].length] ^= 1; }, true, false, true, true, true},
      {"cut in the XMP", [&](auto& f) { f.resize(data_at(2) + 3); }, true, true, false, false, false},
      {"the signature", [&](auto& f) { f[sound.value().extension_offset] = 'x'; }, false, false, false, false, false},
      {"the version", [&](auto& f) { f[sound.value().extension_offset + 4] = 9; }, false, false, false, false, false},
      {"a size too small",
       [&](auto& f) {
         put_le32(&f[data_at(4)], 50);  // more than a coding unit inside 64
         put_le32(&f[data_at(4) + 8], 0);
       },
       true, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> damaged = file;
    c.damage(damaged);
    Result<DecodedImage> d = decode_with_metadata(damaged);
    ASSERT_TRUE(d.ok()) << d.message();
    const FileMetadata& m = d.value().metadata;
    // When the true size is lost, the image comes back at the coded 64 x 48; the pixels are the
    // same but for the padding left on.
    EXPECT_TRUE(same_pixels(d.value().image, c.true_size ? expected : coded));
    EXPECT_EQ(!m.metadata.icc_profile.empty(), c.icc);
    EXPECT_EQ(!m.metadata.exif.empty(), c.exif);
    EXPECT_EQ(!m.metadata.xmp.empty(), c.xmp);
    EXPECT_EQ(m.metadata.grey, c.grey);
    EXPECT_EQ(m.true_size, c.true_size);
    // A damaged signature makes the block trailing bytes, which are no damage.
    EXPECT_EQ(m.damage.empty(), std::string(c.what) == "the signature");
  }
  // Cut anywhere in the block: always an image, never more than the sound file's.
  for (size_t end = static_cast<size_t>(sound.value().extension_offset); end < file.size(); ++end) {
    // The first round cuts right before the block and the last leaves off a single byte, so both
    // an absent block and a nearly whole one are tried.
    const std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<ptrdiff_t>(end));
    Result<DecodedImage> d = decode_with_metadata(cut);
    ASSERT_TRUE(d.ok()) << end;
    ASSERT_TRUE(same_pixels(d.value().image, coded)) << end;  // the SIZE chunk is last: lost with any cut
  }
}

}  // namespace
}  // namespace tolm
