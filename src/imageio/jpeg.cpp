// SPDX-License-Identifier: BSD-3-Clause
// JPEG files through libjpeg-turbo. Its errors end in a longjmp out of the
// library; the functions that call into it hold no object with a destructor
// in their own frames, so a jump leaks nothing.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imageio/formats.h"
#include "imageio/image_limits.h"
#include "imageio/metadata.h"
#include "imageio/orientation.h"
#include "io/memory.h"

#ifdef TOLM_HAVE_JPEG
#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>

#include "imageio/image_libraries.h"
#endif

namespace tolm {

#ifdef TOLM_HAVE_JPEG
namespace {

struct JpegErrors {
  jpeg_error_mgr manager;  // first, so that the library's pointer is ours too
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_jpeg_error(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// A warning means damaged data that the library would patch over (grey
// blocks for a truncated file, for one); a file that is not what it claims
// is refused instead. Only warnings about metadata are let through.
void on_jpeg_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  switch (cinfo->err->msg_code) {
    case JWRN_ADOBE_XFORM:
    case JWRN_JFIF_MAJOR:
    case JWRN_BOGUS_ICC: return;
    default: on_jpeg_error(cinfo);
  }
}

void on_jpeg_output(j_common_ptr) {}  // nothing in the library prints

// The file in memory as the library's data source. A file that ends without
// its end marker gets one, so that a complete image missing only that reads,
// while one cut inside its data still meets the marker too early.
struct JpegSource {
  jpeg_source_mgr manager;  // first, so that the library's pointer is ours too
  const uint8_t* data = nullptr;
  size_t size = 0;
  int ends_supplied = 0;
};

constexpr JOCTET end_marker[2] = {0xFF, JPEG_EOI};

void init_source(j_decompress_ptr) {}

boolean fill_source(j_decompress_ptr cinfo) {
  auto* source = reinterpret_cast<JpegSource*>(cinfo->src);
  // Asked again after the end: the data is over, as the library's own
  // sources say with this warning (which ends the read).
  if (source->ends_supplied++ > 0) WARNMS(cinfo, JWRN_JPEG_EOF);
  source->manager.next_input_byte = end_marker;
  source->manager.bytes_in_buffer = sizeof end_marker;
  return TRUE;
}

void skip_source(j_decompress_ptr cinfo, long count) {
  jpeg_source_mgr& m = *cinfo->src;
  while (count > static_cast<long>(m.bytes_in_buffer)) {
    count -= static_cast<long>(m.bytes_in_buffer);
    (void)(*m.fill_input_buffer)(cinfo);
  }
  if (count > 0) {
    m.next_input_byte += count;
    m.bytes_in_buffer -= static_cast<size_t>(count);
  }
}

void term_source(j_decompress_ptr) {}

// Everything a read needs that outlives a jump out of the library.
struct JpegRead {
  jpeg_decompress_struct cinfo;
  JpegSource source;
  JpegErrors errors;
  Status refusal;
  RgbImage image;
  bool greyscale = false;
  // The orientation the pixels are turned to afterwards (0: none); their
  // memory is counted before the decode.
  int orientation = 0;
};

// Reads the header and starts the decompression to RGB rows, with the checks
// made before anything sized from the header is allocated; `whole` counts
// the image's memory too. False when the library reported an error; a
// refusal of our own is left in `read.refusal` with true.
bool run_jpeg_start(ByteView file, const ReadOptions& options, bool whole, JpegRead& read) {
  jpeg_decompress_struct& cinfo = read.cinfo;
  if (setjmp(read.errors.jump)) return false;
  JpegSource& source = read.source;
  source.manager.init_source = init_source;
  source.manager.fill_input_buffer = fill_source;
  source.manager.skip_input_data = skip_source;
  source.manager.resync_to_restart = jpeg_resync_to_restart;
  source.manager.term_source = term_source;
  source.manager.next_input_byte = file.data;
  source.manager.bytes_in_buffer = file.size;
  // The end marker is the library's, not in the file: it is supplied only
  // when the file's own data is used up.
  source.ends_supplied = file.size >= 2 && file.data[file.size - 2] == 0xFF && file.data[file.size - 1] == JPEG_EOI;
  cinfo.src = &source.manager;
  (void)jpeg_read_header(&cinfo, TRUE);
  read.greyscale = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB: break;
    case JCS_CMYK:
    case JCS_YCCK:
      read.refusal = Status::error(StatusCode::unsupported,
                                   "unsupported JPEG file: CMYK images are not read; save it with RGB colours");
      return true;
    default:
      read.refusal = Status::error(StatusCode::unsupported,
                                   "unsupported JPEG file: its colour space is neither greyscale, YCbCr nor RGB");
      return true;
  }
  if (cinfo.arith_code) {
    read.refusal = Status::error(StatusCode::unsupported,
                                 "unsupported JPEG file: arithmetic coding; save it as baseline or progressive");
    return true;
  }
  const uint64_t width = cinfo.image_width, height = cinfo.image_height;
  read.refusal = check_image_size("JPEG", static_cast<int64_t>(width), static_cast<int64_t>(height), options);
  if (!read.refusal.ok()) return true;
  // Each block of a scan takes at least one bit, and one block covers at
  // most 32 x 32 pixels, so a file too short for its declared size is
  // refused before anything sized from it is allocated.
  if (width * height > 8192 * static_cast<uint64_t>(file.size)) {
    read.refusal =
        Status::error(StatusCode::corrupt_data, "truncated JPEG file: it is too short to hold " +
                                                    std::to_string(width) + " x " + std::to_string(height) + " pixels");
    return true;
  }
  // A file of several scans is decoded into coefficient arrays of the whole
  // image (two bytes per coefficient) before any row comes out.
  uint64_t coefficients = 0;
  if (jpeg_has_multiple_scans(&cinfo)) {
    for (int c = 0; c < cinfo.num_components; ++c) {
      const jpeg_component_info& component = cinfo.comp_info[c];
      coefficients += (static_cast<uint64_t>(component.width_in_blocks) + 4) *
                      (static_cast<uint64_t>(component.height_in_blocks) + 4) * 128;
    }
  }
  // Turning the sides takes a second image once the decoder's memory is
  // freed.
  const uint64_t decoding = (whole ? width * height * 3 : 0) + coefficients + width * 64;
  const uint64_t turning = whole && orientation_swaps_sides(read.orientation) ? 2 * width * height * 3 : 0;
  read.refusal = check_memory(std::max(decoding, turning), options.memory_limit);
  if (!read.refusal.ok()) return true;
  cinfo.mem->max_memory_to_use = static_cast<long>(2 * coefficients + (uint64_t{64} << 20));

  cinfo.out_color_space = JCS_RGB;
  (void)jpeg_start_decompress(&cinfo);
  if (cinfo.output_components != 3 || cinfo.output_width != width || cinfo.output_height != height) {
    read.refusal =
        Status::error(StatusCode::unsupported, "unsupported JPEG file: it does not decode to RGB at its own size");
  }
  return true;
}

// The whole image. False when the library reported an error; a refusal of
// our own is left in `read.refusal` with true.
bool run_jpeg_read(ByteView file, const ReadOptions& options, JpegRead& read) {
  if (!run_jpeg_start(file, options, true, read)) return false;
  if (!read.refusal.ok()) return true;
  jpeg_decompress_struct& cinfo = read.cinfo;
  // The start's jump is gone with its frame: the rows have their own.
  if (setjmp(read.errors.jump)) return false;
  const size_t width = cinfo.output_width, height = cinfo.output_height;
  read.image.width = static_cast<int32_t>(width);
  read.image.height = static_cast<int32_t>(height);
  read.image.pixels.resize(width * height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = read.image.pixels.data() + static_cast<size_t>(cinfo.output_scanline) * width * 3;
    (void)jpeg_read_scanlines(&cinfo, &row, 1);
  }
  return true;
}

// The status of a read that the library ended with an error.
Status jpeg_failure(const JpegErrors& errors) {
  if (errors.manager.msg_code == JERR_OUT_OF_MEMORY)
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  std::string reason = errors.message;
  const std::string prefix = "Corrupt JPEG data: ";
  if (reason.rfind(prefix, 0) == 0) reason.erase(0, prefix.size());
  return Status::error(StatusCode::corrupt_data, "corrupt JPEG file: " + reason);
}

// Sets up the library's error handling in `read`; false when the library
// could not even be started (it can only run out of memory).
bool create_jpeg_read(JpegRead& read) {
  read.cinfo.err = jpeg_std_error(&read.errors.manager);
  read.errors.manager.error_exit = on_jpeg_error;
  read.errors.manager.emit_message = on_jpeg_message;
  read.errors.manager.output_message = on_jpeg_output;
  if (setjmp(read.errors.jump)) {
    jpeg_destroy_decompress(&read.cinfo);
    return false;
  }
  jpeg_create_decompress(&read.cinfo);
  return true;
}

// A JPEG file decoded row by row as an encode asks for its rows: the file is
// held (a fraction of the image), the image is not. Shared by the source's
// functions; the library's state goes with the last of them.
struct JpegRows {
  JpegRead read;
  std::vector<uint8_t> file;
  bool created = false;
  std::vector<uint8_t> spare;  // a row past the crop, read only to check it

  JpegRows() = default;
  JpegRows(const JpegRows&) = delete;
  JpegRows& operator=(const JpegRows&) = delete;
  ~JpegRows() {
    if (created) jpeg_destroy_decompress(&read.cinfo);
  }
};

// Reads the next `count` rows into `out`, `stride` bytes apart. False when
// the library reported an error.
bool run_jpeg_rows(JpegRows& rows, uint32_t count, uint8_t* out, size_t stride) {
  jpeg_decompress_struct& cinfo = rows.read.cinfo;
  if (setjmp(rows.read.errors.jump)) return false;
  for (uint32_t k = 0; k < count; ++k) {
    JSAMPROW row = out + k * stride;
    (void)jpeg_read_scanlines(&cinfo, &row, 1);
  }
  return true;
}

}  // namespace

Status open_jpeg_rows(const ChunkReader& input, const ReadOptions& options, ImageNotes* notes, RowSource& source) {
  source = RowSource{};
  if (notes) *notes = ImageNotes{};
  uint8_t head[3];
  if (!input.read_at(0, head, 3) || head[0] != 0xFF || head[1] != 0xD8 || head[2] != 0xFF) return Status();
  if (!jpeg_calls()) return Status();
  auto rows = std::make_shared<JpegRows>();
  try {
    rows->file.resize(static_cast<size_t>(input.size()));
  } catch (const std::bad_alloc&) {
    return Status();
  }
  if (!input.read_at(0, rows->file.data(), rows->file.size())) return Status();
  const ByteView file(rows->file.data(), rows->file.size());
  ImageNotes found;
  scan_jpeg_metadata(file, found);
  // The pixels of a file to turn are turned whole.
  if (options.apply_orientation && found.orientation >= 2) return Status();
  if (!create_jpeg_read(rows->read)) return Status();
  rows->created = true;
  bool started = false;
  try {
    started = run_jpeg_start(file, options, false, rows->read);
  } catch (const std::bad_alloc&) {
  }
  if (!started || !rows->read.refusal.ok()) return Status();  // as the whole read says
  const jpeg_decompress_struct& cinfo = rows->read.cinfo;
  found.greyscale = rows->read.greyscale;
  if (notes) *notes = std::move(found);
  source.width = static_cast<int32_t>(cinfo.output_width);
  source.height = static_cast<int32_t>(cinfo.output_height);
  source.row_bytes = static_cast<size_t>(cinfo.output_width) * 3;
  source.any_order = false;
  source.read = [rows](int32_t first, int32_t count, uint8_t* buffer, ImageView& view) {
    const jpeg_decompress_struct& c = rows->read.cinfo;
    const size_t stride = static_cast<size_t>(c.output_width) * 3;
    if (static_cast<JDIMENSION>(first) != c.output_scanline)
      return Status::error(StatusCode::internal, "the rows of a JPEG file are read in order");
    if (!run_jpeg_rows(*rows, static_cast<uint32_t>(count), buffer, stride)) return jpeg_failure(rows->read.errors);
    view = {buffer, static_cast<int32_t>(c.output_width), count, static_cast<ptrdiff_t>(stride), PixelLayout::rgb};
    return Status();
  };
  // The rows past the crop are decoded too, so that a file the whole read
  // refuses is refused here as well.
  source.finish = [rows]() -> Status {
    const jpeg_decompress_struct& c = rows->read.cinfo;
    const size_t stride = static_cast<size_t>(c.output_width) * 3;
    try {
      rows->spare.resize(stride);
    } catch (const std::bad_alloc&) {
      return Status::error(StatusCode::out_of_memory, "not enough memory");
    }
    while (c.output_scanline < c.output_height) {
      if (!run_jpeg_rows(*rows, 1, rows->spare.data(), stride)) return jpeg_failure(rows->read.errors);
    }
    return Status();
  };
  return Status();
}

Result<RgbImage> read_jpeg(ByteView file, const ReadOptions& options, ImageNotes* notes) {
  if (notes) *notes = ImageNotes{};
  if (file.size < 3 || file.data[0] != 0xFF || file.data[1] != 0xD8 || file.data[2] != 0xFF) {
    return Status::error(StatusCode::corrupt_data, "not a JPEG file");
  }
  ImageNotes found;
  scan_jpeg_metadata(file, found);
  if (!jpeg_calls()) return Status::error(StatusCode::unsupported, jpeg_load_failure());

  JpegRead read;
  read.orientation = options.apply_orientation && found.orientation >= 2 ? found.orientation : 0;
  if (!create_jpeg_read(read)) return Status::error(StatusCode::out_of_memory, "not enough memory");
  bool done = false;
  bool out_of_memory = false;
  try {
    done = run_jpeg_read(file, options, read);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  jpeg_destroy_decompress(&read.cinfo);
  if (out_of_memory) return Status::error(StatusCode::out_of_memory, "not enough memory");
  if (!done) return jpeg_failure(read.errors);
  if (!read.refusal.ok()) return read.refusal;
  if (read.orientation != 0) {
    TOLM_RETURN_IF_ERROR(orient_pixels(read.image, read.orientation));
    found.orientation_applied = true;
  }
  found.greyscale = read.greyscale;
  if (notes) *notes = std::move(found);
  return std::move(read.image);
}

#else  // no libjpeg in this build

Result<RgbImage> read_jpeg(ByteView, const ReadOptions&, ImageNotes* notes) {
  if (notes) *notes = ImageNotes{};
  return Status::error(StatusCode::unsupported, "JPEG input was not built in");
}
Status open_jpeg_rows(const ChunkReader&, const ReadOptions&, ImageNotes* notes, RowSource& source) {
  source = RowSource{};
  if (notes) *notes = ImageNotes{};
  return Status();
}

#endif

}  // namespace tolm
