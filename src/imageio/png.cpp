// SPDX-License-Identifier: BSD-3-Clause
// PNG files through libpng. libpng reports errors by longjmp; every call into
// it runs in a function whose own frame holds no object with a destructor,
// and everything allocated lives in the caller's frame, so a jump leaks
// nothing.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imageio/formats.h"
#include "imageio/image_limits.h"
#include "imageio/metadata.h"
#include "io/memory.h"

#ifdef TOLM_HAVE_PNG
#include <png.h>

#include <csetjmp>
#include <cstdio>

#include "imageio/image_libraries.h"
#endif

namespace tolm {

#ifdef TOLM_HAVE_PNG
namespace {

struct PngSource {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  bool truncated = false;
  char message[256] = {};
};

void on_png_error(png_structp png, png_const_charp text) {
  auto* context = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(context->message, sizeof context->message, "%s", text ? text : "unknown error");
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}  // nothing in the library prints

void read_png_bytes(png_structp png, png_bytep out, size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (count > source->size - source->pos) {
    source->truncated = true;
    png_error(png, "the file ends early");
  }
  std::memcpy(out, source->data + source->pos, count);
  source->pos += count;
}

// Everything a read needs that outlives a jump out of libpng.
struct PngRead {
  PngSource source;
  Status refusal;  // a refusal of our own, decided between libpng calls
  RgbImage image;
  std::vector<png_bytep> rows;
  std::vector<uint8_t> rgba;  // the rows of a file with alpha, before it is split off
  bool greyscale = false;
  bool translucent = false;  // some pixel's alpha below full
  Metadata carried;
};

// The profile, EXIF and XMP libpng has read, as a TLM file carries them.
void keep_metadata(png_structp png, png_infop info, Metadata& carried) {
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profile_size = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_size) && profile && profile_size) {
    carried.icc_profile.assign(profile, profile + profile_size);
  }
  png_bytep exif = nullptr;
  png_uint_32 exif_size = 0;
  if (png_get_eXIf_1(png, info, &exif_size, &exif) && exif && exif_size) carried.exif.assign(exif, exif + exif_size);
  png_textp texts = nullptr;
  int count = 0;
  png_get_text(png, info, &texts, &count);
  for (int i = 0; i < count && texts; ++i) {
    const png_text& t = texts[i];
    const size_t length = t.itxt_length ? t.itxt_length : t.text_length;
    if (t.key && std::strcmp(t.key, "XML:com.adobe.xmp") == 0 && t.text && length) {
      carried.xmp.assign(t.text, t.text + length);
      break;
    }
  }
}

// False when libpng reported an error; a refusal of our own is left in
// `read.refusal` with true.
bool run_png_read(png_structp png, png_infop info, const ReadOptions& options, PngRead& read) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &read.source, read_png_bytes);
  // The ancillary chunks the reader ignores (text, profiles) are not worth
  // more than a megabyte decompressed.
  png_set_chunk_malloc_max(png, static_cast<png_alloc_size_t>(read.source.size) + (size_t{1} << 20));
  png_read_info(png, info);
  const uint64_t width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  const int depth = png_get_bit_depth(png, info), colour = png_get_color_type(png, info);
  read.refusal = check_image_size("PNG", static_cast<int64_t>(width), static_cast<int64_t>(height), options);
  if (!read.refusal.ok()) return true;
  // A deflate stream expands at most 1032 times, so a file too short for
  // its declared pixels is refused before they are allocated.
  const uint64_t pixel_bits = width * height * png_get_channels(png, info) * static_cast<uint64_t>(depth);
  if (pixel_bits / 8 > 1032 * static_cast<uint64_t>(read.source.size) + 1024) {
    read.refusal =
        Status::error(StatusCode::corrupt_data, "truncated PNG file: it is too short to hold " + std::to_string(width) +
                                                    " x " + std::to_string(height) + " pixels");
    return true;
  }
  // Alpha, and transparency made alpha, is read as a fourth sample and then
  // split off (whole images, so that interlaced files need nothing more).
  const bool alpha = (colour & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS);
  const uint64_t channels = alpha ? 4 : 3;
  read.refusal =
      check_memory(width * height * (alpha ? 8 : 3) + width * 8 + height * sizeof(png_bytep), options.memory_limit);
  if (!read.refusal.ok()) return true;

  // Any kind of PNG becomes 8-bit RGB: palettes and grey expanded, 16-bit
  // samples scaled to 8 bits with rounding, and its alpha kept beside.
  read.greyscale = !(colour & PNG_COLOR_MASK_COLOR);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (depth == 16) png_set_scale_16(png);
  if (alpha) png_set_tRNS_to_alpha(png);
  if (read.greyscale) png_set_gray_to_rgb(png);
  (void)png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != width * channels) {
    read.refusal = Status::error(StatusCode::unsupported, "unsupported PNG file: its rows do not become 8-bit RGB");
    return true;
  }
  read.image.width = static_cast<int32_t>(width);
  read.image.height = static_cast<int32_t>(height);
  std::vector<uint8_t>& rgba = read.rgba;
  uint8_t* pixels = nullptr;
  if (alpha) {
    rgba.resize(static_cast<size_t>(width * height * 4));
    pixels = rgba.data();
  } else {
    read.image.pixels.resize(static_cast<size_t>(width * height * 3));
    pixels = read.image.pixels.data();
  }
  read.rows.resize(static_cast<size_t>(height));
  for (size_t y = 0; y < height; ++y) read.rows[y] = pixels + y * width * channels;
  png_read_image(png, read.rows.data());
  // The chunks after the pixels (EXIF and XMP may stand there) go into the
  // same info.
  png_read_end(png, info);
  keep_metadata(png, info, read.carried);
  if (alpha) {
    const size_t n = static_cast<size_t>(width * height);
    read.image.pixels.resize(n * 3);
    read.image.alpha.resize(n);
    uint8_t all = 0xFF;
    for (size_t i = 0; i < n; ++i) {
      read.image.pixels[3 * i] = rgba[4 * i];
      read.image.pixels[3 * i + 1] = rgba[4 * i + 1];
      read.image.pixels[3 * i + 2] = rgba[4 * i + 2];
      read.image.alpha[i] = rgba[4 * i + 3];
      all &= rgba[4 * i + 3];
    }
    read.translucent = all != 0xFF;
    // An alpha that is full everywhere is no alpha: the image is opaque.
    if (!read.translucent) read.image.alpha = {};
  }
  return true;
}

struct PngWrite {
  const RgbImage* image = nullptr;
  std::vector<uint8_t> row;            // a row put together: RGBA, grey, grey and alpha
  const Metadata* metadata = nullptr;  // may be null
  std::string xmp;                     // the XMP packet, ending in a zero byte
  const ByteSink* sink = nullptr;
  Status failure;  // of the sink
  char message[256] = {};
};

void on_png_write_error(png_structp png, png_const_charp text) {
  auto* context = static_cast<PngWrite*>(png_get_error_ptr(png));
  std::snprintf(context->message, sizeof context->message, "%s", text ? text : "unknown error");
  png_longjmp(png, 1);
}

void write_png_bytes(png_structp png, png_bytep data, size_t count) {
  auto* context = static_cast<PngWrite*>(png_get_io_ptr(png));
  bool failed = false;
  try {
    Status status = (*context->sink)(std::span<const uint8_t>(data, count));
    if (!status.ok()) {
      context->failure = std::move(status);
      failed = true;
    }
  } catch (const std::bad_alloc&) {
    context->failure = Status::error(StatusCode::out_of_memory, "not enough memory");
    failed = true;
  }
  if (failed) png_error(png, "the output failed");
}

void flush_png(png_structp) {}

bool run_png_write(png_structp png, png_infop info, PngWrite& write) {
  if (setjmp(png_jmpbuf(png))) return false;
  const RgbImage& image = *write.image;
  png_set_write_fn(png, &write, write_png_bytes, flush_png);
  const Metadata* m = write.metadata;
  const bool grey = m && m->grey;
  // An image with alpha is written with it (RGBA, or grey and alpha), each
  // row put together as it goes.
  const bool alpha = !image.alpha.empty();
  const int type = grey ? (alpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY)
                        : (alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8, type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // A profile libpng finds fault with (one for another colour space, say)
  // is left out with a warning rather than failing the image.
  png_set_benign_errors(png, 1);
  if (m && !m->icc_profile.empty() && m->icc_profile.size() <= UINT32_MAX) {
    png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, m->icc_profile.data(),
                 static_cast<png_uint_32>(m->icc_profile.size()));
  }
  if (m && !m->exif.empty() && m->exif.size() <= UINT32_MAX) {
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(m->exif.size()), const_cast<png_bytep>(m->exif.data()));
  }
  png_text xmp{};
  if (m && !m->xmp.empty()) {
    // libpng measures the text to its first zero byte.
    write.xmp.assign(m->xmp.begin(), m->xmp.end());
    xmp.compression = PNG_ITXT_COMPRESSION_NONE;
    xmp.key = const_cast<png_charp>("XML:com.adobe.xmp");
    xmp.text = write.xmp.data();
    png_set_text(png, info, &xmp, 1);
  }
  png_write_info(png, info);
  const auto w = static_cast<size_t>(image.width);
  for (int32_t y = 0; y < image.height; ++y) {
    const uint8_t* rgb = image.pixels.data() + static_cast<size_t>(y) * w * 3;
    if (!grey && !alpha) {
      png_write_row(png, rgb);
      continue;
    }
    const uint8_t* a = alpha ? image.alpha.data() + static_cast<size_t>(y) * w : nullptr;
    uint8_t* out = write.row.data();
    for (size_t x = 0; x < w; ++x) {
      if (grey) {
        *out++ = grey_value(rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2]);
      } else {
        *out++ = rgb[3 * x];
        *out++ = rgb[3 * x + 1];
        *out++ = rgb[3 * x + 2];
      }
      if (alpha) *out++ = a[x];
    }
    png_write_row(png, write.row.data());
  }
  png_write_end(png, nullptr);
  return true;
}

// libpng allocates a chunk's declared length before it reads the chunk, so
// the lengths are checked against the file first. The walk notes the
// profile and the metadata on the way.
Status scan_chunks(const ChunkReader& file, ImageNotes& notes) {
  static constexpr char xmp_keyword[] = "XML:com.adobe.xmp";  // with its terminating zero
  for (uint64_t at = 8; at + 8 <= file.size();) {
    uint8_t p[8 + sizeof xmp_keyword];
    if (!file.read_at(at, p, 8)) return Status::error(StatusCode::io_error, "cannot read the PNG file");
    const uint64_t length = static_cast<uint64_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    if (length > file.size() - at - 8) {
      std::string name(p + 4, p + 8);
      for (char& c : name) {
        if (!std::isalpha(static_cast<unsigned char>(c))) c = '?';
      }
      return Status::error(StatusCode::corrupt_data, "truncated PNG file: its chunk " + name + " of " +
                                                         std::to_string(length) +
                                                         " bytes ends past the end of the file");
    }
    const auto is = [&p](const char* type) { return std::memcmp(p + 4, type, 4) == 0; };
    if (is("IEND")) break;
    if (is("iCCP")) {
      notes.icc_profile = true;
    } else if (is("eXIf")) {
      add_metadata(notes, "EXIF");
    } else if (is("iTXt") && length >= sizeof xmp_keyword && file.read_at(at + 8, p + 8, sizeof xmp_keyword) &&
               std::memcmp(p + 8, xmp_keyword, sizeof xmp_keyword) == 0) {
      add_metadata(notes, "XMP");
    } else if (is("tEXt") || is("zTXt") || is("iTXt")) {
      add_metadata(notes, "text");
    }
    at += 12 + length;  // the CRC may be cut off: libpng says so
  }
  return Status();
}

// The status of a read that libpng ended with an error.
Status png_failure(const PngSource& source) {
  if (source.truncated)
    return Status::error(StatusCode::corrupt_data, "truncated PNG file: it ends before its IEND chunk");
  return Status::error(StatusCode::corrupt_data, std::string("corrupt PNG file: ") + source.message);
}

// A PNG file read row by row as an encode asks for its rows, from the file
// where it lies: neither the file nor the image is held whole. Shared by the
// source's functions; libpng's structures go with the last of them.
struct PngRows {
  PngSource source;  // for the messages; the bytes come from `in`
  const ChunkReader* in = nullptr;
  uint64_t pos = 0;  // of the next byte libpng reads
  png_structp png = nullptr;
  png_infop info = nullptr;
  uint32_t width = 0, height = 0;
  uint32_t next_row = 0;
  bool greyscale = false;
  bool whole = false;  // the file is one to read whole (interlaced, or with alpha)
  Status refusal;
  std::vector<uint8_t> spare;  // a row past the crop, read only to check it

  PngRows() = default;
  PngRows(const PngRows&) = delete;
  PngRows& operator=(const PngRows&) = delete;
  ~PngRows() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

void read_png_file_bytes(png_structp png, png_bytep out, size_t count) {
  auto* rows = static_cast<PngRows*>(png_get_io_ptr(png));
  if (!rows->in->read_at(rows->pos, out, count)) {
    rows->source.truncated = true;
    png_error(png, "the file ends early");
  }
  rows->pos += count;
}

// The header, the checks of the whole read, and the transformations to 8-bit
// RGB rows. False when libpng reported an error; a refusal of our own is
// left in `rows.refusal`, a file to read whole in `rows.whole`, with true.
bool run_png_open(const ReadOptions& options, PngRows& rows) {
  png_structp png = rows.png;
  png_infop info = rows.info;
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &rows, read_png_file_bytes);
  png_set_chunk_malloc_max(png, static_cast<png_alloc_size_t>(rows.in->size()) + (size_t{1} << 20));
  png_read_info(png, info);
  const uint64_t width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  const int depth = png_get_bit_depth(png, info), colour = png_get_color_type(png, info);
  // Alpha is looked at in every pixel, and the passes of an interlaced file
  // fill the image in seven sweeps: those are read whole.
  if ((colour & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS) ||
      png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) {
    rows.whole = true;
    return true;
  }
  rows.refusal = check_image_size("PNG", static_cast<int64_t>(width), static_cast<int64_t>(height), options);
  if (!rows.refusal.ok()) return true;
  const uint64_t pixel_bits = width * height * png_get_channels(png, info) * static_cast<uint64_t>(depth);
  if (pixel_bits / 8 > 1032 * rows.in->size() + 1024) {
    rows.refusal =
        Status::error(StatusCode::corrupt_data, "truncated PNG file: it is too short to hold " + std::to_string(width) +
                                                    " x " + std::to_string(height) + " pixels");
    return true;
  }
  rows.greyscale = !(colour & PNG_COLOR_MASK_COLOR);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (depth == 16) png_set_scale_16(png);
  if (rows.greyscale) png_set_gray_to_rgb(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != width * 3) {
    rows.refusal = Status::error(StatusCode::unsupported, "unsupported PNG file: its rows do not become 8-bit RGB");
    return true;
  }
  rows.width = static_cast<uint32_t>(width);
  rows.height = static_cast<uint32_t>(height);
  return true;
}

// Reads the next `count` rows into `out`, `stride` bytes apart; with `end`,
// the rest of the file too. False when libpng reported an error.
bool run_png_rows(PngRows& rows, uint32_t count, uint8_t* out, size_t stride, bool end) {
  png_structp png = rows.png;
  if (setjmp(png_jmpbuf(png))) return false;
  for (uint32_t k = 0; k < count; ++k, ++rows.next_row) png_read_row(png, out + k * stride, nullptr);
  if (end) png_read_end(png, nullptr);
  return true;
}

}  // namespace

Status open_png_rows(const ChunkReader& input, const ReadOptions& options, ImageNotes* notes, RowSource& source) {
  static constexpr uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  source = RowSource{};
  if (notes) *notes = ImageNotes{};
  uint8_t head[8];
  if (!input.read_at(0, head, 8) || std::memcmp(head, signature, 8) != 0) return Status();
  ImageNotes found;
  if (!scan_chunks(input, found).ok() || !png_calls()) return Status();  // as the whole read says
  auto rows = std::make_shared<PngRows>();
  rows->in = &input;
  rows->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &rows->source, on_png_error, on_png_warning);
  if (!rows->png) return Status();
  rows->info = png_create_info_struct(rows->png);
  if (!rows->info) return Status();
  if (!run_png_open(options, *rows)) return Status();
  if (rows->whole) return Status();
  TOLM_RETURN_IF_ERROR(rows->refusal);
  // The profile stands before the pixels; EXIF or XMP after them is read by
  // the whole read, since the encode takes them before the rows.
  keep_metadata(rows->png, rows->info, found.carried);
  const auto noted = [&found](const char* kind) {
    return std::find(found.metadata.begin(), found.metadata.end(), kind) != found.metadata.end();
  };
  if ((noted("EXIF") && found.carried.exif.empty()) || (noted("XMP") && found.carried.xmp.empty())) return Status();
  found.greyscale = rows->greyscale;
  found.carried.grey = rows->greyscale;
  if (notes) *notes = std::move(found);
  source.width = static_cast<int32_t>(rows->width);
  source.height = static_cast<int32_t>(rows->height);
  source.row_bytes = static_cast<size_t>(rows->width) * 3;
  source.any_order = false;
  source.read = [rows](int32_t first, int32_t count, uint8_t* buffer, ImageView& view) {
    const size_t stride = static_cast<size_t>(rows->width) * 3;
    if (static_cast<uint32_t>(first) != rows->next_row)
      return Status::error(StatusCode::internal, "the rows of a PNG file are read in order");
    if (!run_png_rows(*rows, static_cast<uint32_t>(count), buffer, stride, false)) return png_failure(rows->source);
    view = {buffer, static_cast<int32_t>(rows->width), count, static_cast<ptrdiff_t>(stride), PixelLayout::rgb};
    return Status();
  };
  // The rows past the crop and the chunks after the image are read too, so
  // that a file the whole read refuses is refused here as well.
  source.finish = [rows]() -> Status {
    const size_t stride = static_cast<size_t>(rows->width) * 3;
    try {
      rows->spare.resize(stride);
    } catch (const std::bad_alloc&) {
      return Status::error(StatusCode::out_of_memory, "not enough memory");
    }
    bool done = true;
    while (done && rows->next_row < rows->height) done = run_png_rows(*rows, 1, rows->spare.data(), stride, false);
    if (done) done = run_png_rows(*rows, 0, nullptr, stride, true);
    return done ? Status() : png_failure(rows->source);
  };
  return Status();
}

Result<RgbImage> read_png(ByteView file, const ReadOptions& options, ImageNotes* notes) {
  static constexpr uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (notes) *notes = ImageNotes{};
  if (file.size < 8 || std::memcmp(file.data, signature, 8) != 0)
    return Status::error(StatusCode::corrupt_data, "not a PNG file");
  ImageNotes found;
  TOLM_RETURN_IF_ERROR(scan_chunks(ChunkReader({file.data, file.size}), found));
  if (!png_calls()) return Status::error(StatusCode::unsupported, png_load_failure());
  PngRead read;
  read.source.data = file.data;
  read.source.size = file.size;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read.source, on_png_error, on_png_warning);
  if (!png) return Status::error(StatusCode::out_of_memory, "not enough memory");
  png_infop info = png_create_info_struct(png);
  const bool have_info = info != nullptr;
  bool done = false;
  bool out_of_memory = false;
  if (have_info) {
    try {
      done = run_png_read(png, info, options, read);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  }
  png_destroy_read_struct(&png, have_info ? &info : nullptr, nullptr);
  if (!have_info || out_of_memory) return Status::error(StatusCode::out_of_memory, "not enough memory");
  if (!done) return png_failure(read.source);
  if (!read.refusal.ok()) return read.refusal;
  found.alpha = read.translucent;
  found.greyscale = read.greyscale;
  found.carried = std::move(read.carried);
  found.carried.grey = read.greyscale;
  if (notes) *notes = std::move(found);
  return std::move(read.image);
}

Status write_png(const RgbImage& image, const ByteSink& sink, const Metadata* metadata) {
  TOLM_RETURN_IF_ERROR(check_rgb_image(image));
  if (!png_calls()) return Status::error(StatusCode::unsupported, png_load_failure());
  PngWrite write;
  write.image = &image;
  write.metadata = metadata;
  write.sink = &sink;
  try {
    if (!image.alpha.empty() || (metadata && metadata->grey)) write.row.resize(static_cast<size_t>(image.width) * 4);
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &write, on_png_write_error, on_png_warning);
  if (!png) return Status::error(StatusCode::out_of_memory, "not enough memory");
  png_infop info = png_create_info_struct(png);
  const bool have_info = info != nullptr;
  const bool done = have_info && run_png_write(png, info, write);
  png_destroy_write_struct(&png, have_info ? &info : nullptr);
  if (!write.failure.ok()) return write.failure;
  if (!have_info) return Status::error(StatusCode::out_of_memory, "not enough memory");
  if (!done) return Status::error(StatusCode::io_error, std::string("cannot write PNG: ") + write.message);
  return Status();
}

Result<std::vector<uint8_t>> write_png(const RgbImage& image) { return write_png(image, Metadata{}); }

Result<std::vector<uint8_t>> write_png(const RgbImage& image, const Metadata& metadata) {
  std::vector<uint8_t> bytes;
  try {
    TOLM_RETURN_IF_ERROR(write_png(
        image,
        [&bytes](std::span<const uint8_t> data) {
          bytes.insert(bytes.end(), data.begin(), data.end());
          return Status();
        },
        &metadata));
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
  return bytes;
}

#else  // no libpng in this build

Result<RgbImage> read_png(ByteView, const ReadOptions&, ImageNotes* notes) {
  if (notes) *notes = ImageNotes{};
  return Status::error(StatusCode::unsupported, "PNG input was not built in");
}
Status open_png_rows(const ChunkReader&, const ReadOptions&, ImageNotes* notes, RowSource& source) {
  source = RowSource{};
  if (notes) *notes = ImageNotes{};
  return Status();
}
Status write_png(const RgbImage&, const ByteSink&, const Metadata*) {
  return Status::error(StatusCode::unsupported, "PNG output was not built in");
}
Result<std::vector<uint8_t>> write_png(const RgbImage&) {
  return Status::error(StatusCode::unsupported, "PNG output was not built in");
}
Result<std::vector<uint8_t>> write_png(const RgbImage&, const Metadata&) {
  return Status::error(StatusCode::unsupported, "PNG output was not built in");
}

#endif

}  // namespace tolm
