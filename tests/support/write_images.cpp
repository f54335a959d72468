// SPDX-License-Identifier: BSD-3-Clause
// Writes small image files of every kind TOLM reads into a folder: BMP files
// of the later headers, bit fields and run-length coding, PNG files of every
// colour type and depth, JPEG files of several kinds, PGM and PPM files.
// The mutation check damages them; the fuzzers start from them.
//
//   write_images OUT_DIR
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/image_files.h"
#include "support/test_images.h"

namespace {

using namespace tolm;
using test::BmpLayoutSpec;

// A picture of few colours (for palettes) or of many.
RgbImage picture(int32_t w, int32_t h, int colours) {
  // The seed comes from the size alone, 24 x 20 giving 24 * 31 + 20 = 764, so each size starts
  // from the same seed on every run and the two sizes of a fixture differ in more than their crop.
  const RgbImage full = test::make_pattern_image(w, h, static_cast<uint32_t>(w * 31 + h));
  // Zero asks for the full picture; returning here also keeps zero out of the modulo below.
  if (colours == 0) return full;
  return test::make_image(w, h, [&](int32_t x, int32_t y) {
    const test::Rgb c = test::pixel(full, x, y);
    // Red and green are cut to four levels each and x adds a step every five columns, so areas of
    // equal index form runs. With r = 200, g = 130, x = 12 and 12 colours: 3 + 2 * 2 + 2 = 9.
    const int i = (c.r / 64 + c.g / 64 * 2 + x / 5) % colours;
    // The colour depends on the index alone, so a picture has at most `colours` distinct ones and
    // fits its palette. Index 9 of 12 becomes (191, 119, 77).
    return test::Rgb{static_cast<uint8_t>(i * 255 / colours), static_cast<uint8_t>(200 - i * 9),
                     static_cast<uint8_t>(i * 37 % 256)};
  });
}

// Takes a std::string so that text built with an explicit length keeps its embedded zero bytes.
std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// An empty vector is skipped, so it leaves no zero-length file among the samples.
void save(const std::filesystem::path& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) test::write_bytes((dir / name).string(), bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_images OUT_DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  // Missing parents are made too, and a folder that exists already is accepted; a failure throws
  // and ends the program.
  std::filesystem::create_directories(dir);

  struct Bmp {
    const char* name;
    // The designated initialisers in the table must follow the member order of BmpLayoutSpec, so
    // `compression` comes before `masks`.
    BmpLayoutSpec layout;
    // Zero for the depths without a palette; otherwise it must not exceed 1 << bits, as with 12
    // colours in the 16 entries of a 4-bit file.
    int colours;
  };
  const Bmp bmps[] = {
      {"v5_24bit", {.bits = 24, .header_size = 124, .masks = test::masks_888}, 0},
      {"v4_32bit_fields", {.bits = 32, .header_size = 108, .compression = 3, .masks = test::masks_8888}, 0},
      {"v5_565", {.bits = 16, .header_size = 124, .compression = 3, .masks = test::masks_565}, 0},
      {"info_565", {.bits = 16, .compression = 3, .masks = test::masks_565}, 0},
      {"info_1555_alpha", {.bits = 16, .compression = 6, .masks = test::masks_1555}, 0},
      {"v4_555", {.bits = 16, .header_size = 108, .compression = 3, .masks = test::masks_555}, 0},
      {"rle8", {.bits = 8, .compression = 1}, 40},
      {"rle4", {.bits = 4, .compression = 2}, 12},
      {"v5_rle8", {.bits = 8, .header_size = 124, .compression = 1}, 100},
      {"v5_32bit_alpha_profile",
       {.bits = 32,
        .header_size = 124,
        .compression = 3,
        .masks = test::masks_8888,
        .alpha = BmpLayoutSpec::Alpha::varied,
        .colour_space = 0x4D424544},
       0},
      {"v5_palette8_topdown", {.bits = 8, .header_size = 124, .top_down = true}, 60},
  };
  for (const Bmp& b : bmps) {
    // The two widths differ in row padding: at 24 bits a row of 24 pixels is 72 bytes and needs
    // none, while 33 pixels make 99 bytes, padded to 100.
    for (auto [w, h] : {std::pair{24, 20}, std::pair{33, 17}}) {
      save(dir, std::string(b.name) + "_" + std::to_string(w) + "x" + std::to_string(h) + ".bmp",
           test::build_bmp(picture(w, h, b.colours), b.layout));
    }
  }

#ifdef TOLM_TEST_HAVE_PNG
  struct Png {
    int colour_type, depth;
    int colours;
  };
  // The fifteen pairs of colour type and depth that PNG allows. Type 3 is the palette type, so its
  // colour counts stay within 1 << depth.
  const Png pngs[] = {{0, 1, 0}, {0, 2, 0},  {0, 4, 0},  {0, 8, 0}, {0, 16, 0}, {2, 8, 0}, {2, 16, 0}, {3, 1, 2},
                      {3, 2, 4}, {3, 4, 16}, {3, 8, 90}, {4, 8, 0}, {4, 16, 0}, {6, 8, 0}, {6, 16, 0}};
  for (const Png& p : pngs) {
    for (bool interlaced : {false, true}) {
      // Types 4 and 6 carry an alpha channel and may not have a transparency chunk. The other
      // types get one in their interlaced variant, so the plain variant covers the case without
      // it.
      const bool trns = p.colour_type == 3 || p.colour_type == 0 || p.colour_type == 2;
      test::PngSpec spec{
          .colour_type = p.colour_type, .depth = p.depth, .interlaced = interlaced, .transparency = trns && interlaced};
      const std::string name = "type" + std::to_string(p.colour_type) + "_depth" + std::to_string(p.depth) +
                               (interlaced ? "_interlaced" : "") + ".png";
      save(dir, name, test::build_png(picture(23, 19, p.colours), spec).bytes);
    }
  }
  // What a TLM file does not keep: a profile, text and XMP.
  std::vector<uint8_t> noted = test::build_png(picture(23, 19, 0), {.colour_type = 6}).bytes;
  // The lengths count the embedded zeros, at which a bare literal would end: 7 + 1 + 7 = 15 for
  // the text, 17 + 5 + 4 = 26 for the XMP.
  const std::string text("Comment\0written", 15), xmp("XML:com.adobe.xmp\0\0\0\0\0<x/>", 26);
  // Each call takes the previous result, so the chunks add up in one file.
  noted = test::with_png_chunk(noted, "tEXt", {text.begin(), text.end()});
  noted = test::with_png_chunk(noted, "iTXt", {xmp.begin(), xmp.end()});
  noted = test::with_png_chunk(noted, "iCCP", {'i', 'c', 'c', 0, 0, 0x78, 0x9C});
  save(dir, "metadata.png", noted);
#endif

#ifdef TOLM_TEST_HAVE_JPEG
  struct Jpeg {
    const char* name;
    test::JpegSpec spec;
  };
  // An empty spec keeps the defaults of JpegSpec. Segments pair a marker byte with its payload,
  // and the explicit string lengths again count the zeros: 11 + 1 + 2 = 14 before the profile
  // bytes.
  const Jpeg jpegs[] = {
      {"baseline_420", {}},
      {"baseline_444", {.subsample = false, .quality = 95}},
      {"grey", {.grey = true}},
      {"progressive_420", {.progressive = true}},
      {"progressive_grey", {.grey = true, .progressive = true}},
      {"restarts", {.restart_rows = 1}},
      {"optimised", {.quality = 60, .optimise = true}},
      {"cmyk", {.cmyk = true}},
      {"exif_orientation_6", {.segments = {{0xE1, test::exif_orientation_segment(6)}}}},
      {"metadata_progressive",
       {.progressive = true,
        .segments = {{0xE2, bytes_of(std::string("ICC_PROFILE\0\1\1", 14) + "profile")},
                     {0xE1, test::exif_orientation_segment(7, true)},
                     {0xE1, bytes_of(std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 33))},
                     {0xFE, bytes_of("a comment")}}}},
  };
  // Neither 37 nor 21 is a multiple of 8, so the blocks at the right and bottom edges are partly
  // filled.
  for (const Jpeg& j : jpegs)
    save(dir, std::string(j.name) + ".jpg", test::build_jpeg(picture(37, 21, 0), j.spec).bytes);
#endif

  struct Pnm {
    const char* name;
    test::PnmSpec spec;
  };
  // Names include the extension here because grey and colour files differ in it. A maxval above
  // 255 makes each sample two bytes, which 1000, 4095 and 65535 all do.
  const Pnm pnms[] = {
      {"rgb.ppm", {}},
      {"rgb16.ppm", {.maxval = 65535}},
      {"rgb1000.ppm", {.maxval = 1000, .comment = "made by write_images"}},
      {"grey.pgm", {.grey = true}},
      {"grey16.pgm", {.grey = true, .maxval = 4095}},
  };
  for (const Pnm& p : pnms) save(dir, p.name, test::build_pnm(picture(21, 18, 0), p.spec).bytes);
  return 0;
}
