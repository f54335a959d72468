// SPDX-License-Identifier: BSD-3-Clause
#include "support/image_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "support/test_images.h"

#ifdef TOLM_TEST_HAVE_PNG
#include <png.h>
#endif
#ifdef TOLM_TEST_HAVE_JPEG
#include <jpeglib.h>
#endif

namespace tolm::test {
#ifdef TOLM_TEST_HAVE_PNG
namespace {

// A small offset that varies over the image, in -120..120.
int offset_at(int32_t x, int32_t y) { return (x * 7 + y * 13) % 241 - 120; }

// Fills eight bits by repeating the n-bit field from its top bit down, so zero stays 0 and a full
// field becomes 255. With n = 2 and field 10 the result is 10101010, or 170. build_png uses it for
// the grey values expected back from depths below 8.
uint8_t repeat_bits(uint32_t field, int n) {
  uint32_t r = 0;
  for (int i = 0; i < 8; ++i) r |= ((field >> (n - 1 - i % n)) & 1) << (7 - i);
  return static_cast<uint8_t>(r);
}

// libpng's write callback: the io pointer is the output vector that write_png_rows registers, and
// each call adds its bytes at the end, so the file grows in the order libpng emits it.
void append_png(png_structp png, png_bytep data, size_t count) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + count);
}

// What build_png settles before writing. An empty palette or palette_alpha means the chunk is left
// out, and trns_colour says whether trns is to be written as a transparent colour.
struct PngHeader {
  png_uint_32 width, height;
  int depth, colour_type, interlace;
  std::vector<png_color> palette;
  std::vector<png_byte> palette_alpha;
  bool trns_colour = false;
  png_color_16 trns{};
};

// Plain C-style: nothing with a destructor lives in this frame across libpng calls.
bool write_png_rows(const PngHeader& h, std::vector<png_bytep>& rows, std::vector<uint8_t>& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // A libpng error jumps back here, for instance when png_set_IHDR refuses a width of zero. The
  // vectors belong to the caller, so they outlive the jump, and `out` keeps the bytes already
  // appended.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, append_png, nullptr);
  png_set_IHDR(png, info, h.width, h.height, h.depth, h.colour_type, h.interlace, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The palette and transparency must be set before png_write_info, which writes their chunks
  // ahead of the image data.
  if (!h.palette.empty()) png_set_PLTE(png, info, h.palette.data(), static_cast<int>(h.palette.size()));
  if (!h.palette_alpha.empty()) {
    png_set_tRNS(png, info, h.palette_alpha.data(), static_cast<int>(h.palette_alpha.size()), nullptr);
  }
  if (h.trns_colour) png_set_tRNS(png, info, nullptr, 0, &h.trns);
  png_write_info(png, info);
  if (h.interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  // No packing or byte-swapping transform is set, so the rows must already be in PNG's own form:
  // samples packed from the top bit down, and 16-bit ones big-endian. For Adam7, libpng picks each
  // pass's pixels out of these full rows.
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

// Packs the samples by hand in one pass over the image and, in the same pass, turns a copy of the
// source into the pixels expected back. The palette is collected along the way, so its size check
// and its alpha table have to wait until the loop is done.
ImageFile build_png(const RgbImage& source, const PngSpec& spec) {
  PngHeader h{};
  h.width = static_cast<png_uint_32>(source.width);
  h.height = static_cast<png_uint_32>(source.height);
  h.depth = spec.depth;
  h.colour_type = spec.colour_type;
  h.interlace = spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE;
  // The colour type is a set of bits: 1 palette, 2 colour, 4 alpha. Type 3 has the colour bit too,
  // so the palette case must be tested first wherever samples are counted or written.
  const bool grey = !(spec.colour_type & 2);
  const bool alpha = spec.colour_type & 4;
  const bool palette = spec.colour_type == 3;
  const int samples = palette ? 1 : (grey ? 1 : 3) + (alpha ? 1 : 0);
  // Rounded up to whole bytes: five 1-bit samples take (5 + 7) / 8 = 1 byte, five 16-bit RGB
  // pixels (240 + 7) / 8 = 30.
  const size_t row_bytes = (static_cast<size_t>(source.width) * samples * spec.depth + 7) / 8;

  ImageFile file;
  file.pixels = source;
  // The source's own alpha is not written to the file, so it must not stay in the expected pixels.
  // The field stays empty for opaque files and for grey or RGB files with a transparent colour.
  file.pixels.alpha = {};
  // The alpha a reader gives back: the alpha samples, or the palette's.
  const bool translucent = !spec.opaque && (alpha || (palette && spec.transparency));
  if (translucent) file.pixels.alpha.resize(static_cast<size_t>(source.width) * static_cast<size_t>(source.height));
  std::map<uint32_t, int> index_of;
  // The rows must start at zero, because samples below 16 bits are OR-ed into them.
  std::vector<std::vector<uint8_t>> rows(source.height, std::vector<uint8_t>(row_bytes, 0));
  for (int32_t y = 0; y < source.height; ++y) {
    uint8_t* row = rows[y].data();
    size_t bit = 0;
    auto put = [&](uint32_t value) {  // one sample of `depth` bits, big-endian
      if (spec.depth == 16) {
        row[bit / 8] = static_cast<uint8_t>(value >> 8);
        row[bit / 8 + 1] = static_cast<uint8_t>(value);
      } else {
        // At depth 2 the second sample starts at bit 2 and is shifted left by 8 - 2 - 2 = 4.
        // Depths 1, 2, 4 and 8 divide a byte, so no sample straddles two; the value must fit in
        // the depth or it would spill over its neighbour.
        row[bit / 8] |= static_cast<uint8_t>(value << (8 - spec.depth - bit % 8));
      }
      bit += spec.depth;
    };
    auto sample = [&](uint8_t v, int32_t x) -> uint32_t {
      // Value 100 with offset -120 is stored as 25580: its high byte is 99, while 25580 / 257
      // rounds to 100. Offsets stay within 120, less than half of 257, so rounding gives back the
      // value; the clamp holds 0 and 255 inside the 16-bit range.
      if (spec.depth == 16) return static_cast<uint32_t>(std::clamp(v * 257 + offset_at(x, y), 0, 65535));
      return v >> (8 - std::min(spec.depth, 8));
    };
    for (int32_t x = 0; x < source.width; ++x) {
      const Rgb c = pixel(source, x, y);
      uint8_t* kept = &file.pixels.pixels[(static_cast<size_t>(y) * source.width + x) * 3];
      if (palette) {
        const uint32_t key = c.r << 16 | c.g << 8 | c.b;
        auto found = index_of.find(key);
        // A colour gets the next free index when it first appears, so index and palette position
        // agree.
        if (found == index_of.end()) {
          found = index_of.emplace(key, static_cast<int>(h.palette.size())).first;
          h.palette.push_back({c.r, c.g, c.b});
        }
        put(static_cast<uint32_t>(found->second));
        if (translucent) {
          // Must stay the same formula as the palette_alpha table below. It wraps at 256: index 1
          // gives 37, index 7 gives 259 - 256 = 3.
          file.pixels.alpha[static_cast<size_t>(y) * source.width + x] = static_cast<uint8_t>(found->second * 37);
        }
      } else if (grey) {
        put(sample(c.r, x));
        // The low bits dropped by the shift are lost to a reader, so the expected grey is the kept
        // bits widened again: at depth 4, 100 is stored as 6 and comes back as 102.
        const uint8_t g = spec.depth < 8 ? repeat_bits(c.r >> (8 - spec.depth), spec.depth) : c.r;
        kept[0] = kept[1] = kept[2] = g;
      } else {
        put(sample(c.r, x));
        put(sample(c.g, x));
        put(sample(c.b, x));
      }
      if (alpha) {
        // The alpha at (1, 1) is 31 + 17 = 48, wrapping at 256 further on. At depth 16 it gets the
        // same offset as the colours, and the expected alpha is the 8-bit value before that.
        put(spec.opaque ? (spec.depth == 16 ? 65535u : 255u) : sample(static_cast<uint8_t>(x * 31 + y * 17), x));
        if (translucent)
          file.pixels.alpha[static_cast<size_t>(y) * source.width + x] = static_cast<uint8_t>(x * 31 + y * 17);
      }
    }
  }
  if (palette) {
    // Too many colours fail the test here but do not stop the build.
    EXPECT_LE(h.palette.size(), size_t{1} << spec.depth) << "too many colours for a palette PNG";
    if (spec.transparency) {
      for (size_t i = 0; i < h.palette.size(); ++i)
        h.palette_alpha.push_back(spec.opaque ? png_byte{255} : static_cast<png_byte>(i * 37));
    }
  } else if (spec.transparency && !alpha) {
    // The transparent colour is the highest sample value in every channel, such as 15 at depth 4.
    // Both the grey and the RGB fields are filled, and libpng writes those that suit the colour
    // type.
    h.trns_colour = true;
    const uint32_t top = spec.depth == 16 ? 65535 : (1u << spec.depth) - 1;
    h.trns.gray = h.trns.red = h.trns.green = h.trns.blue = static_cast<png_uint_16>(top);
  }
  std::vector<png_bytep> pointers;
  for (auto& row : rows) pointers.push_back(row.data());
  EXPECT_TRUE(write_png_rows(h, pointers, file.bytes));
  return file;
}

// Builds length, type, data and CRC, then inserts them into a copy of the file. `type` is read as
// exactly four characters and needs no terminator; the file must hold at least its signature and
// header chunk.
std::vector<uint8_t> with_png_chunk(const std::vector<uint8_t>& file, const char type[4],
                                    const std::vector<uint8_t>& data) {
  std::vector<uint8_t> chunk;
  const uint32_t length = static_cast<uint32_t>(data.size());
  for (int i = 3; i >= 0; --i) chunk.push_back(static_cast<uint8_t>(length >> (8 * i)));
  chunk.insert(chunk.end(), type, type + 4);
  chunk.insert(chunk.end(), data.begin(), data.end());
  uint32_t crc = 0xFFFFFFFFu;
  // The CRC covers type and data but not the length, hence the start at byte 4. The mask is all
  // ones when the low bit is set, so the polynomial is applied without a branch.
  for (size_t i = 4; i < chunk.size(); ++i) {
    crc ^= chunk[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  crc = ~crc;
  for (int i = 3; i >= 0; --i) chunk.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  std::vector<uint8_t> out = file;
  // The signature is 8 bytes, a chunk's length, type and CRC together 12, and the header chunk's
  // data 13, so the new chunk starts at byte 33.
  const ptrdiff_t after_header = 8 + 12 + 13;
  out.insert(out.begin() + after_header, chunk.begin(), chunk.end());
  return out;
}

RgbImage decode_png_reference(const std::vector<uint8_t>& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  RgbImage out;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
    ADD_FAILURE() << "libpng: " << image.message;
    return out;
  }
  EXPECT_EQ(image.format & PNG_FORMAT_FLAG_LINEAR, 0u) << "not an 8-bit PNG";
  // Set between the two read calls: PNG_IMAGE_SIZE below and the final read both go by this
  // format, which asks for three packed bytes per pixel.
  image.format = PNG_FORMAT_RGB;
  out.width = static_cast<int32_t>(image.width);
  out.height = static_cast<int32_t>(image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    ADD_FAILURE() << "libpng: " << image.message;
    return {};
  }
  return out;
}

#else

// Without libpng these stand-alone versions fail the calling test and return empty results, so
// suites still link.
ImageFile build_png(const RgbImage&, const PngSpec&) {
  ADD_FAILURE() << "built without libpng";
  return {};
}
RgbImage decode_png_reference(const std::vector<uint8_t>&) {
  ADD_FAILURE() << "built without libpng";
  return {};
}
std::vector<uint8_t> with_png_chunk(const std::vector<uint8_t>&, const char*, const std::vector<uint8_t>&) {
  ADD_FAILURE() << "built without libpng";
  return {};
}

#endif

#ifdef TOLM_TEST_HAVE_JPEG
namespace {

// `manager` must stay the first member: libjpeg knows just its address, and jump_on_error casts
// that back to the whole struct to reach `jump`.
struct TestJpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// libjpeg's error_exit must not return, and its default ends the process. This one prints the
// message and jumps to the setjmp in compress or decompress, which then returns false.
void jump_on_error(j_common_ptr cinfo) {
  char message[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, message);
  std::fprintf(stderr, "libjpeg: %s\n", message);
  std::longjmp(reinterpret_cast<TestJpegErrors*>(cinfo->err)->jump, 1);
}

// Samples are interleaved, `components` bytes per pixel with no row padding. `spec` is borrowed
// and must outlive the call to compress.
struct JpegInput {
  int width, height, components;
  J_COLOR_SPACE space;
  const JpegSpec* spec;
  std::vector<uint8_t> samples;
};

bool compress(const JpegInput& in, unsigned char** buffer, unsigned long* size) {
  jpeg_compress_struct cinfo;
  TestJpegErrors errors;
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jump_on_error;
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buffer, size);
  cinfo.image_width = static_cast<JDIMENSION>(in.width);
  cinfo.image_height = static_cast<JDIMENSION>(in.height);
  cinfo.input_components = in.components;
  cinfo.in_color_space = in.space;
  // The defaults depend on the input colour space, so that is set first; they overwrite the coding
  // settings, so everything taken from the spec comes after.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, in.spec->quality, TRUE);
  if (!in.spec->subsample && in.components == 3) {
    // The defaults give luma factors of 2 x 2 against 1 x 1 for chroma; lowering luma to 1 x 1
    // puts all three at the same resolution.
    cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 1;
  }
  if (in.spec->progressive) jpeg_simple_progression(&cinfo);
  cinfo.restart_in_rows = in.spec->restart_rows;
  cinfo.optimize_coding = in.spec->optimise ? TRUE : FALSE;
  cinfo.arith_code = in.spec->arithmetic ? TRUE : FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  // Markers are accepted only between jpeg_start_compress and the first scanline.
  for (const JpegSegment& segment : in.spec->segments) {
    jpeg_write_marker(&cinfo, segment.marker, segment.data.data(), static_cast<unsigned int>(segment.data.size()));
  }
  const size_t stride = static_cast<size_t>(in.width) * in.components;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(in.samples.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

bool decompress(const std::vector<uint8_t>& file, RgbImage& out) {
  jpeg_decompress_struct cinfo;
  TestJpegErrors errors;
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jump_on_error;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Reading the header picks a default output space, so the override belongs after it and before
  // the start; the output size is read once decompression has started.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int32_t>(cinfo.output_width);
  out.height = static_cast<int32_t>(cinfo.output_height);
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.pixels.data() + static_cast<size_t>(cinfo.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

ImageFile build_jpeg(const RgbImage& source, const JpegSpec& spec) {
  JpegInput in{source.width, source.height, 3, JCS_RGB, &spec, {}};
  if (spec.grey) {
    in.components = 1;
    in.space = JCS_GRAYSCALE;
    // Three bytes per pixel are stepped over and the red one kept. If both `grey` and `cmyk` are
    // set, grey wins.
    for (size_t i = 0; i < source.pixels.size(); i += 3) in.samples.push_back(source.pixels[i]);
  } else if (spec.cmyk) {
    in.components = 4;
    in.space = JCS_CMYK;
    for (size_t i = 0; i < source.pixels.size(); i += 3) {
      // Plain complements with no black: red (255, 0, 0) becomes (0, 255, 255, 0).
      for (int c = 0; c < 3; ++c) in.samples.push_back(static_cast<uint8_t>(255 - source.pixels[i + c]));
      in.samples.push_back(0);
    }
  } else {
    in.samples = source.pixels;
  }
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ImageFile file;
  EXPECT_TRUE(compress(in, &buffer, &size));
  if (buffer) file.bytes.assign(buffer, buffer + size);
  std::free(buffer);
  // JPEG loses detail, so the expected pixels come from decoding the finished file rather than
  // from the source. CMYK is left out because libjpeg has no conversion from it to RGB and
  // decompress would fail.
  if (!spec.cmyk && !file.bytes.empty()) file.pixels = decode_jpeg_reference(file.bytes);
  return file;
}

RgbImage decode_jpeg_reference(const std::vector<uint8_t>& file) {
  RgbImage out;
  EXPECT_TRUE(decompress(file, out));
  return out;
}

#else

ImageFile build_jpeg(const RgbImage&, const JpegSpec&) {
  ADD_FAILURE() << "built without libjpeg";
  return {};
}
RgbImage decode_jpeg_reference(const std::vector<uint8_t>&) {
  ADD_FAILURE() << "built without libjpeg";
  return {};
}

#endif

// Writes the six-byte Exif mark, an 8-byte TIFF header, then a directory of 12-byte entries: n
// entries make 6 + 8 + 2 + 12n + 4 bytes. Entries keep the caller's order, and TIFF wants them by
// ascending tag.
std::vector<uint8_t> exif_segment(const std::vector<ExifEntry>& entries, bool big_endian) {
  std::vector<uint8_t> out = {'E', 'x', 'i', 'f', 0, 0};
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      const int shift = big_endian ? 8 * (bytes - 1 - i) : 8 * i;
      out.push_back(static_cast<uint8_t>(v >> shift));
    }
  };
  out.push_back(big_endian ? 'M' : 'I');
  out.push_back(big_endian ? 'M' : 'I');
  put(42, 2);
  // Offsets count from the byte-order letters, not from the Exif mark: 2 + 2 + 4 = 8.
  put(8, 4);  // the first directory right after the header
  put(static_cast<uint32_t>(entries.size()), 2);
  for (const ExifEntry& e : entries) {
    put(e.tag, 2);
    put(e.type, 2);
    put(e.count, 4);
    // A SHORT sits in the first two of the four value bytes in either byte order, so 6 is 00 06 00
    // 00 big-endian and 06 00 00 00 little-endian. Higher bits of `value` are dropped.
    put(e.value, 2);
    put(0, 2);
  }
  put(0, 4);  // no further directory
  return out;
}

std::vector<uint8_t> exif_orientation_segment(int orientation, bool big_endian) {
  // Make, orientation, resolution unit: the orientation among other tags.
  return exif_segment({{0x010F, 2, 4, 0}, {0x0112, 3, 1, static_cast<uint32_t>(orientation)}, {0x0128, 3, 1, 2}},
                      big_endian);
}

ImageFile build_pnm(const RgbImage& source, const PnmSpec& spec) {
  ImageFile file;
  std::string header = spec.grey ? "P5\n" : "P6\n";
  // The comment must hold no line break, or its rest would be read as header fields.
  if (!spec.comment.empty()) header += "# " + spec.comment + "\n";
  header +=
      std::to_string(source.width) + " " + std::to_string(source.height) + "\n" + std::to_string(spec.maxval) + "\n";
  file.bytes.assign(header.begin(), header.end());
  file.pixels = source;
  const double m = spec.maxval;
  for (size_t i = 0; i < source.pixels.size(); i += 3) {
    for (int c = 0; c < (spec.grey ? 1 : 3); ++c) {
      // At maxval 15 a sample of 100 is stored as 6 (from 5.88) and read back as 102; the expected
      // pixels take that second value.
      const uint32_t stored = static_cast<uint32_t>(std::lround(source.pixels[i + c] * m / 255.0));
      // Above 255 a sample takes two bytes, high byte first: at maxval 1000, 100 is stored as 392,
      // bytes 01 88.
      if (spec.maxval > 255) file.bytes.push_back(static_cast<uint8_t>(stored >> 8));
      file.bytes.push_back(static_cast<uint8_t>(stored));
      const uint8_t back = static_cast<uint8_t>(std::lround(stored * 255.0 / m));
      if (spec.grey) {
        file.pixels.pixels[i] = file.pixels.pixels[i + 1] = file.pixels.pixels[i + 2] = back;
      } else {
        file.pixels.pixels[i + c] = back;
      }
    }
  }
  return file;
}

RgbImage parse_ppm_reference(const std::vector<uint8_t>& file) {
  RgbImage out;
  int width = 0, height = 0, maxval = 0, used = 0;
  // The copy gives sscanf a terminated string. The header has to fit in these 64 bytes and hold no
  // comment line, which the format would not match.
  const std::string text(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(file.size(), 64)));
  if (std::sscanf(text.c_str(), "P6 %d %d %d%n", &width, &height, &maxval, &used) != 3 || maxval != 255) {
    ADD_FAILURE() << "not a P6 file of maxval 255";
    return out;
  }
  // `used` ends right after the maxval, and one whitespace byte separates it from the pixels. For
  // "P6", "16 16" and "255" on lines of their own it is 12, so the pixels start at byte 13.
  const size_t start = static_cast<size_t>(used) + 1;
  EXPECT_EQ(file.size(), start + static_cast<size_t>(width) * height * 3);
  out.width = width;
  out.height = height;
  out.pixels.assign(file.begin() + static_cast<std::ptrdiff_t>(start), file.end());
  return out;
}

}  // namespace tolm::test
