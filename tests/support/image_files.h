// SPDX-License-Identifier: BSD-3-Clause
// Image files of the kinds other programs write, made in the tests through
// libpng and libjpeg (and by hand for PNM), each with the pixels a reader
// must give for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tolm/imageio.h"
#include "tolm/tolm.h"

namespace tolm::test {

// A file and the 8-bit RGB image it holds.
struct ImageFile {
  std::vector<uint8_t> bytes;
  RgbImage pixels;  // with the alpha a reader gives, where the builder says
};

struct PngSpec {
  int colour_type = 2;        // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGB + alpha
  int depth = 8;              // 1, 2, 4, 8 or 16 as the colour type allows
  bool interlaced = false;    // Adam7
  bool transparency = false;  // a tRNS chunk (grey, RGB and palette)
  bool opaque = false;        // alpha and tRNS values all at full instead of varied
};

// A PNG of `source`. Grey kinds keep the red channel, quantised to the depth;
// palette kinds need at most 2^depth colours; 16-bit samples are the 8-bit
// value times 257 plus a small offset that only rounding (not truncation)
// undoes; alpha and tRNS values vary over the image, and the alpha of the
// alpha kinds and of palettes with tRNS is given in `pixels`. Needs libpng.
ImageFile build_png(const RgbImage& source, const PngSpec& spec);

// The PNG file with a chunk of that type and data added after its header
// chunk, its CRC made right.
std::vector<uint8_t> with_png_chunk(const std::vector<uint8_t>& file, const char type[4],
                                    const std::vector<uint8_t>& data);

// A marker segment written after the JFIF header: APP1 0xE1, COM 0xFE, ...
struct JpegSegment {
  int marker;
  std::vector<uint8_t> data;
};

struct JpegSpec {
  bool grey = false;
  bool progressive = false;
  bool subsample = true;  // 2 x 2 colour sub-sampling, or none
  int quality = 85;
  int restart_rows = 0;   // a restart marker every that many MCU rows
  bool optimise = false;  // Huffman tables made for the image
  bool cmyk = false;      // four components, Adobe style
  bool arithmetic = false;
  std::vector<JpegSegment> segments{};
};

// The data of an APP1 EXIF segment whose first image directory holds
// `entries` of tag, type, count and value (stored as a SHORT in the entry's
// first two value bytes), in either byte order.
struct ExifEntry {
  uint16_t tag, type;
  uint32_t count, value;
};
std::vector<uint8_t> exif_segment(const std::vector<ExifEntry>& entries, bool big_endian = false);
// One with the orientation tag alone, as cameras write it among others.
std::vector<uint8_t> exif_orientation_segment(int orientation, bool big_endian = false);

// A JPEG of `source`; its pixels are what libjpeg decodes with its default
// settings (slow integer transform, fancy up-sampling), or, for CMYK files,
// nothing. Needs libjpeg.
ImageFile build_jpeg(const RgbImage& source, const JpegSpec& spec);

// Decodes a JPEG with libjpeg's default settings into RGB.
RgbImage decode_jpeg_reference(const std::vector<uint8_t>& file);

// Decodes a PNG with plain libpng into 8-bit RGB (it must be 8-bit RGB).
RgbImage decode_png_reference(const std::vector<uint8_t>& file);

struct PnmSpec {
  bool grey = false;      // P5 (from the red channel), else P6
  uint32_t maxval = 255;  // 1 to 65535; samples are scaled from 0..255 with rounding
  std::string comment{};  // a "#" line after the magic number when not empty
};

// A binary PGM or PPM file of `source`.
ImageFile build_pnm(const RgbImage& source, const PnmSpec& spec);

// Read options of these limits, the others as their defaults.
inline ReadOptions read_limits(uint64_t memory_limit, uint64_t max_pixels) {
  ReadOptions options;
  options.memory_limit = memory_limit;
  options.max_pixels = max_pixels;
  return options;
}

// Parses a binary PPM (P6, maxval 255) by hand.
RgbImage parse_ppm_reference(const std::vector<uint8_t>& file);

}  // namespace tolm::test
