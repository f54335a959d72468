// SPDX-License-Identifier: BSD-3-Clause
// Binary PPM (P6), PGM (P5) and PAM (P7) files, any maxval up to 65535.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imageio/formats.h"
#include "imageio/image_limits.h"
#include "imageio/input_files.h"
#include "imageio/metadata.h"
#include "io/memory.h"

namespace tolm {
namespace {

// The six ASCII whitespace characters are compared directly, so the answer does not depend on the
// C locale as isspace would. Bytes above 127 are never blank.
bool is_blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads the header's numbers: blanks and comments (from "#" to the end of the
// line) between them, then decimal digits.
struct HeaderScanner {
  ByteView file;
  // Scanning starts after the two bytes of the "P5" or "P6" mark.
  size_t pos = 2;
  // Stays set once a comment has been skipped, so after the last number it tells whether the
  // header held one anywhere.
  bool comments = false;

  // On success pos rests on the first byte after the digits, which is left for the next call or
  // for scan_header to judge. When no digit follows the blanks and comments, it returns false and
  // leaves value as it was. For "P6\n# x\n12 7" the first call gives 12 and stops on the space.
  bool number(uint64_t& value) {
    while (pos < file.size) {
      if (is_blank(file.data[pos])) {
        ++pos;
      } else if (file.data[pos] == '#') {
        // The skip stops on the line end, not after it, and the outer loop then takes that byte as
        // a blank. A comment may also run to the end of the file, in which case the test below
        // returns false.
        comments = true;
        while (pos < file.size && file.data[pos] != '\n' && file.data[pos] != '\r') ++pos;
      } else {
        break;
      }
    }
    if (pos >= file.size || file.data[pos] < '0' || file.data[pos] > '9') return false;
    value = 0;
    for (; pos < file.size && file.data[pos] >= '0' && file.data[pos] <= '9'; ++pos) {
      // Multiplying stops once the value passes 32 bits, though the remaining digits are still
      // consumed. The largest result is 4294967295 * 10 + 9 = 42949672959, so neither this sum nor
      // the callers' casts to int64_t can overflow. 99999999999 is held as 9999999999, still too
      // large for 32 bits.
      if (value <= 0xFFFFFFFFu) value = value * 10 + (file.data[pos] - '0');  // saturates above 32 bits
    }
    return true;
  }
};

// What a binary PGM or PPM header says: the kind, the size, the maxval and
// where the samples start.
struct PpmHeader {
  bool colour = false;  // P6, else P5
  uint64_t width = 0, height = 0, maxval = 0;
  size_t samples_at = 0;
  bool comments = false;
  uint64_t channels() const { return colour ? 3 : 1; }
  // A maxval of 255 still fits one byte per sample, while 256 already needs two. Valid only once
  // maxval has been read.
  uint64_t sample_bytes() const { return maxval < 256 ? 1 : 2; }
  // Both names are string literals, so the pointer does not depend on the header's lifetime.
  const char* name() const { return colour ? "PPM" : "PGM"; }
};

// Reads the header of a P5 or P6 file: false when it is not width, height
// and maxval followed by the one blank before the samples. The values are
// left for the caller to judge.
bool scan_header(ByteView file, PpmHeader& h) {
  // Set before the numbers are scanned, so that name() is right in the caller's message even when
  // the scan fails. Anything but '6' counts as grey, which is why callers admit only P5 and P6.
  h.colour = file.size >= 2 && file.data[1] == '6';
  HeaderScanner scan{file};
  // The order of the calls is the order of the fields in the file. Requiring a blank after maxval
  // also means that a number cut off at the end of the data is refused, not taken as a shorter
  // one.
  if (!scan.number(h.width) || !scan.number(h.height) || !scan.number(h.maxval) || scan.pos >= file.size ||
      !is_blank(file.data[scan.pos])) {
    return false;
  }
  // Exactly one blank is skipped, since a sample may itself have the value of a blank. As scan.pos
  // is inside the file here, samples_at is at most file.size and callers can subtract it without
  // wrapping.
  h.samples_at = scan.pos + 1;
  h.comments = scan.comments;
  return true;
}

// The 8-bit value of every sample up to maxval, rounded: v * 255 / maxval.
std::vector<uint8_t> scale_table(uint64_t maxval) {
  // One entry for each value from 0 to maxval inclusive. The caller must have ruled out a maxval
  // of 0, which the next line divides by, and must handle a failed allocation.
  std::vector<uint8_t> scale(static_cast<size_t>(maxval + 1));
  // Adding half of maxval before the division rounds to nearest: with maxval 100, a sample of 1
  // gives (255 + 50) / 100 = 3, where plain division would give 2. With maxval 255 every value
  // maps to itself.
  for (uint64_t v = 0; v <= maxval; ++v) scale[v] = static_cast<uint8_t>((v * 255 + maxval / 2) / maxval);
  return scale;
}

// Scales `count` samples of the file (one or two bytes each, high byte
// first) into 8-bit ones, refusing the first above maxval.
Status scale_samples(const PpmHeader& h, const std::vector<uint8_t>& scale, const uint8_t* in, size_t count,
                     uint8_t* out) {
  const uint64_t sample_bytes = h.sample_bytes();
  for (size_t i = 0; i < count; ++i) {
    uint32_t v = in[i * sample_bytes];
    // The bytes 0x01 0x2C give 1 * 256 + 44 = 300.
    if (sample_bytes == 2) v = v << 8 | in[2 * i + 1];
    // This has to come before the lookup, because the table ends at maxval: with maxval 100, a
    // byte of 101 would index past its end. On refusal the samples before this one have already
    // been written to out.
    if (v > h.maxval) {
      return Status::error(StatusCode::corrupt_data, std::string("corrupt ") + h.name() + " file: a sample of " +
                                                         std::to_string(v) + " is above its maxval " +
                                                         std::to_string(h.maxval));
    }
    out[i] = scale[v];
  }
  return Status();
}

// Shared by the whole read and the row reads, so both report a short file in the same words.
Status truncated(const PpmHeader& h) {
  return Status::error(StatusCode::corrupt_data,
                       std::string("truncated ") + h.name() + " file: it ends before its samples do");
}

// A PAM (P7) file of 1 to 4 channels, grey or RGB, with or without alpha.
// The header is lines of a keyword and its value, up to ENDHDR.
Result<RgbImage> read_pam(ByteView file, const ReadOptions& options, ImageNotes* notes) {
  size_t pos = 2;
  // Zero stands for a keyword that never appeared. The checks after the loop refuse zero for each
  // of these, so a missing line needs no test of its own.
  uint64_t width = 0, height = 0, depth = 0, maxval = 0;
  std::string tupltype;
  bool comments = false, ended = false;
  const auto corrupt = [](const std::string& what) {
    return Status::error(StatusCode::corrupt_data, "corrupt PAM file: " + what);
  };
  while (pos < file.size && !ended) {
    // One line: a keyword, then its value up to the end of the line.
    while (pos < file.size && is_blank(file.data[pos])) ++pos;
    const size_t start = pos;
    while (pos < file.size && file.data[pos] != '\n') ++pos;
    // A header line counts only when a newline ends it, so an ENDHDR that runs into the end of the
    // file leaves ended false and is refused below.
    if (pos >= file.size) break;
    std::string line(reinterpret_cast<const char*>(file.data + start), pos - start);
    // Moves past the newline. After ENDHDR this is the first sample byte, and the loop must stop
    // there without skipping blanks, since samples can have those values.
    ++pos;
    if (line.empty()) continue;
    if (line[0] == '#') {
      comments = true;
      continue;
    }
    // The carriage return is among the separators so that lines ending in "\r\n" still give a
    // clean keyword, ENDHDR included.
    const size_t space = line.find_first_of(" \t\r");
    const std::string key = line.substr(0, space);
    // A line without a separator is all keyword. The test is needed because substr throws when its
    // start is npos.
    std::string value = space == std::string::npos ? "" : line.substr(space);
    value.erase(0, value.find_first_not_of(" \t\r"));
    // For a value that is empty, find_last_not_of returns npos, which plus one wraps to 0, so the
    // erase is harmless.
    value.erase(value.find_last_not_of(" \t\r") + 1);
    if (key == "ENDHDR") {
      ended = true;
    } else if (key == "TUPLTYPE") {
      tupltype = value;
    } else if (key == "WIDTH" || key == "HEIGHT" || key == "DEPTH" || key == "MAXVAL") {
      uint64_t v = 0;
      // Nine digits at most keep the value to 999999999, which fits int32_t and cannot make
      // std::stoull throw. Signs and inner blanks are refused with the other non-digits.
      if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) {
        return corrupt("its " + key + " is not a number");
      }
      v = std::stoull(value);
      (key == "WIDTH" ? width : key == "HEIGHT" ? height : key == "DEPTH" ? depth : maxval) = v;
    } else {
      return corrupt("its header holds an unknown line");
    }
  }
  if (!ended) return corrupt("its header does not end with ENDHDR");
  if (width == 0 || height == 0) {
    return Status::error(StatusCode::corrupt_data,
                         "invalid PAM image size " + std::to_string(width) + " x " + std::to_string(height));
  }
  TOLM_RETURN_IF_ERROR(check_image_size("PAM", static_cast<int64_t>(width), static_cast<int64_t>(height), options));
  if (maxval == 0 || maxval > 65535) return corrupt("its maxval " + std::to_string(maxval) + " is not 1 to 65535");
  // An absent tuple type is accepted and the depth alone decides the meaning. Black and white
  // needs no path of its own: with maxval 1 the scale table maps 0 to 0 and 1 to 255. This test
  // also bounds depth to 4, the size of the tuple array below.
  const bool known =
      (depth == 1 && (tupltype.empty() || tupltype == "GRAYSCALE" || tupltype == "BLACKANDWHITE")) ||
      (depth == 2 && (tupltype.empty() || tupltype == "GRAYSCALE_ALPHA" || tupltype == "BLACKANDWHITE_ALPHA")) ||
      (depth == 3 && (tupltype.empty() || tupltype == "RGB")) ||
      (depth == 4 && (tupltype.empty() || tupltype == "RGB_ALPHA"));
  if (!known) {
    return Status::error(StatusCode::unsupported, "unsupported PAM file of depth " + std::to_string(depth) +
                                                      (tupltype.empty() ? "" : " and tuple type " + tupltype) +
                                                      ": GRAYSCALE, RGB and their _ALPHA forms are read");
  }
  const uint64_t sample_bytes = maxval < 256 ? 1 : 2;
  // Cannot overflow: two sizes below 10^9, a depth of at most 4 and two bytes per sample stay
  // under 8 * 10^18.
  const uint64_t samples = width * height * depth;
  // Compared before anything is allocated, so a short file with a huge claimed size costs no
  // memory. Bytes after the last sample are ignored.
  if (samples * sample_bytes > file.size - pos) {
    return Status::error(StatusCode::corrupt_data, "truncated PAM file: it ends before its samples do");
  }
  const bool alpha = depth == 2 || depth == 4;
  // Counts three colour bytes per pixel even for grey, one more for alpha, and the scale table. A
  // 100 x 50 RGB_ALPHA file with maxval 255 needs 20000 + 256 = 20256 bytes.
  TOLM_RETURN_IF_ERROR(check_memory(width * height * (alpha ? 4 : 3) + (maxval + 1), options.memory_limit));
  RgbImage image;
  std::vector<uint8_t> scale;
  try {
    image.pixels.resize(static_cast<size_t>(width * height * 3));
    if (alpha) image.alpha.resize(static_cast<size_t>(width * height));
    scale.resize(static_cast<size_t>(maxval + 1));
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
  image.width = static_cast<int32_t>(width);
  image.height = static_cast<int32_t>(height);
  for (uint64_t v = 0; v <= maxval; ++v) scale[v] = static_cast<uint8_t>((v * 255 + maxval / 2) / maxval);
  const uint8_t* in = file.data + pos;
  // Also the index of the alpha sample within a tuple: 1 after grey, 3 after RGB.
  const size_t colours = depth >= 3 ? 3 : 1;
  // The AND of all scaled alpha values, which stays 0xFF only if each of them is 255.
  uint8_t all = 0xFF;
  for (size_t i = 0; i < static_cast<size_t>(width * height); ++i) {
    uint8_t tuple[4];
    for (size_t c = 0; c < depth; ++c) {
      uint32_t v = in[0];
      if (sample_bytes == 2) v = v << 8 | in[1];
      in += sample_bytes;
      if (v > maxval) {
        return corrupt("a sample of " + std::to_string(v) + " is above its maxval " + std::to_string(maxval));
      }
      tuple[c] = scale[v];
    }
    for (size_t c = 0; c < 3; ++c) image.pixels[3 * i + c] = tuple[colours == 3 ? c : 0];
    if (alpha) {
      image.alpha[i] = tuple[colours];
      all &= tuple[colours];
    }
  }
  // A fully opaque alpha plane is dropped, so an empty one means opaque. The test is on scaled
  // values: with maxval 65535, samples from 65407 up round to 255 and count as opaque.
  if (all == 0xFF) image.alpha = {};
  // Filled in only on success, and the alpha note describes the image returned, so it is false
  // when an opaque plane was dropped.
  if (notes) {
    notes->greyscale = colours == 1;
    notes->alpha = !image.alpha.empty();
    if (comments) add_metadata(*notes, "comment");
  }
  return image;
}

}  // namespace

Result<RgbImage> read_ppm(ByteView file, const ReadOptions& options, ImageNotes* notes) {
  // Cleared before any check, so a failed read does not leave the notes of an earlier file.
  if (notes) *notes = ImageNotes{};
  if (file.size < 2 || file.data[0] != 'P' || file.data[1] < '1' || file.data[1] > '7') {
    return Status::error(StatusCode::corrupt_data, "not a PPM or PGM file");
  }
  const char kind = static_cast<char>(file.data[1]);
  if (kind == '7') return read_pam(file, options, notes);
  // P1 to P4 are recognised but reported as unsupported, apart from files that are not netpbm at
  // all, which were called corrupt above.
  if (kind != '5' && kind != '6') {
    return Status::error(StatusCode::unsupported, std::string("unsupported netpbm file P") + kind +
                                                      ": only binary PGM (P5), PPM (P6) and PAM (P7) files are read");
  }
  PpmHeader h;
  const bool scanned = scan_header(file, h);
  const char* name = h.name();
  if (!scanned) {
    return Status::error(StatusCode::corrupt_data,
                         std::string("corrupt ") + name + " file: its header is not width, height and maxval");
  }
  const uint64_t width = h.width, height = h.height, maxval = h.maxval;
  if (width == 0 || height == 0) {
    return Status::error(StatusCode::corrupt_data, std::string("invalid ") + name + " image size " +
                                                       std::to_string(width) + " x " + std::to_string(height));
  }
  TOLM_RETURN_IF_ERROR(check_image_size(name, static_cast<int64_t>(width), static_cast<int64_t>(height), options));
  // Must precede scale_table, which divides by maxval and allocates an entry for each value up to
  // it.
  if (maxval == 0 || maxval > 65535) {
    return Status::error(StatusCode::corrupt_data, std::string("invalid ") + name + " maxval " +
                                                       std::to_string(maxval) + ": it must be 1 to 65535");
  }
  const uint64_t channels = h.channels();
  const uint64_t samples = width * height * channels;
  if (samples * h.sample_bytes() > file.size - h.samples_at) return truncated(h);
  // Grey files need three bytes per pixel too, as their samples are expanded inside the same
  // buffer.
  TOLM_RETURN_IF_ERROR(check_memory(width * height * 3 + (maxval + 1), options.memory_limit));
  RgbImage image;
  std::vector<uint8_t> scale;
  try {
    image.pixels.resize(static_cast<size_t>(width * height * 3));
    scale = scale_table(maxval);
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
  image.width = static_cast<int32_t>(width);
  image.height = static_cast<int32_t>(height);
  uint8_t* out = image.pixels.data();
  TOLM_RETURN_IF_ERROR(scale_samples(h, scale, file.data + h.samples_at, static_cast<size_t>(samples), out));
  // Samples 10, 20, 30 fill the first three of nine bytes. Going backwards, 30 is written to bytes
  // 6 to 8, 20 to 3 to 5 and 10 to 0 to 2. Going forwards, the first step would overwrite 20 and
  // 30 before they were read.
  if (channels == 1) {
    // Grey to colour in place, from the end, where each sample's three
    // bytes never overtake the samples still to be read.
    for (size_t i = static_cast<size_t>(samples); i-- > 0;) out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = out[i];
  }
  if (notes) {
    notes->greyscale = channels == 1;
    if (h.comments) add_metadata(*notes, "comment");
  }
  return image;
}

// Prepares reading a P5 or P6 file a few rows at a time. An OK status with source still empty
// means that the file is left to the whole read, which also words most of its errors. The
// functions put in source keep a reference to the reader, so it must outlive them.
Status open_ppm_rows(const ChunkReader& in, const ReadOptions& options, ImageNotes* notes, RowSource& source) {
  source = RowSource{};
  if (notes) *notes = ImageNotes{};
  // The header, if it lies in the file's first bytes (comments may make it
  // any length: a longer one is read with the whole file).
  std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(in.size(), 4096)));
  if (!in.read_at(0, head.data(), head.size())) return Status();
  const ByteView start{head.data(), head.size()};
  if (start.size < 2 || start.data[0] != 'P' || (start.data[1] != '5' && start.data[1] != '6')) return Status();
  PpmHeader h;
  if (!scan_header(start, h) || h.width == 0 || h.height == 0 || h.maxval == 0 || h.maxval > 65535) {
    return Status();  // refused, or a header past the first bytes: the whole read says which
  }
  const bool colour = h.colour;
  const uint64_t width = h.width, height = h.height, maxval = h.maxval;
  TOLM_RETURN_IF_ERROR(check_image_size(h.name(), static_cast<int64_t>(width), static_cast<int64_t>(height), options));
  const uint64_t samples_at = h.samples_at;
  // Bytes of a row as stored, as against pixel_row, its size at 8 bits: a P6 row of 640 pixels
  // with maxval 65535 takes 640 * 3 * 2 = 3840 bytes in the file and 1920 as pixels.
  const uint64_t file_row = width * h.channels() * h.sample_bytes();
  if (file_row * height > in.size() - std::min(in.size(), samples_at))
    return Status();  // truncated: as the whole read says
  if (notes) {
    notes->greyscale = !colour;
    if (h.comments) add_metadata(*notes, "comment");
  }
  source.width = static_cast<int32_t>(width);
  source.height = static_cast<int32_t>(height);
  // Grey rows stay at one byte per pixel here, while read_ppm expands them to three.
  const PixelLayout layout = colour ? PixelLayout::rgb : PixelLayout::grey;
  const size_t pixel_row = static_cast<size_t>(width * h.channels());
  // With maxval 255 no byte can be too large and scaling would change nothing, so no check or
  // table is needed and there is nothing for a finish step to do.
  if (maxval == 255) {
    // The samples are the pixels: read where they lie, in any order.
    source.row_bytes = pixel_row;
    source.any_order = true;
    // The header is captured by value because the local one is gone by the time rows are read.
    source.read = [&in, h, file_row, pixel_row, layout](int32_t first, int32_t rows, uint8_t* buffer, ImageView& view) {
      if (!in.read_at(h.samples_at + static_cast<uint64_t>(first) * file_row, buffer,
                      static_cast<size_t>(rows) * pixel_row)) {
        return truncated(h);
      }
      view = {buffer, static_cast<int32_t>(h.width), rows, static_cast<ptrdiff_t>(pixel_row), layout};
      return Status();
    };
    return Status();
  }
  // Samples to scale to 0..255 with rounding, each checked against maxval:
  // in order, so that the first sample above it is the one a whole read
  // names, and to the last row, those the encode crops away included.
  auto scale = std::make_shared<std::vector<uint8_t>>(scale_table(maxval));
  auto next_row = std::make_shared<int32_t>(0);
  // Copied into both read and finish below. The shared pointer lets the copies use one table,
  // which can reach 65536 bytes.
  const auto convert = [&in, scale, h, file_row, pixel_row](int32_t first, int32_t rows, uint8_t* raw,
                                                            uint8_t* out) -> Status {
    if (!in.read_at(h.samples_at + static_cast<uint64_t>(first) * file_row, raw,
                    static_cast<size_t>(rows * file_row))) {
      return truncated(h);
    }
    return scale_samples(h, *scale, raw, static_cast<size_t>(rows) * pixel_row, out);
  };
  // Each row needs room for its stored bytes and its converted ones: 100 RGB pixels with maxval
  // 1023 take 600 + 300 = 900 bytes.
  source.row_bytes = static_cast<size_t>(file_row) + pixel_row;
  source.read = [convert, next_row, file_row, pixel_row, layout, width](int32_t first, int32_t rows, uint8_t* buffer,
                                                                        ImageView& view) {
    // The stored bytes of all the rows come first and the pixels follow them. For 8 such rows of
    // 900 bytes, out starts at 4800 and ends at 7200, the end of the buffer.
    uint8_t* out = buffer + static_cast<size_t>(rows) * static_cast<size_t>(file_row);
    // next_row moves on only after the rows have passed the check. It is shared with finish, which
    // starts from it.
    TOLM_RETURN_IF_ERROR(convert(first, rows, buffer, out));
    *next_row = first + rows;
    view = {out, static_cast<int32_t>(width), rows, static_cast<ptrdiff_t>(pixel_row), layout};
    return Status();
  };
  // Runs after the last read. If every row was read the loop does nothing, and if none was it
  // checks the whole image.
  source.finish = [convert, next_row, file_row, pixel_row, height]() {
    // The rows the crop left, checked as a whole read checks them.
    std::vector<uint8_t> room(static_cast<size_t>(file_row) + pixel_row);
    for (auto row = static_cast<int64_t>(*next_row); row < static_cast<int64_t>(height); ++row) {
      // One row at a time in a reused buffer. The pixels are discarded and only the status
      // matters.
      TOLM_RETURN_IF_ERROR(convert(static_cast<int32_t>(row), 1, room.data(), room.data() + file_row));
    }
    return Status();
  };
  return Status();
}

Result<std::vector<uint8_t>> write_ppm(const RgbImage& image) {
  std::vector<uint8_t> bytes;
  // Uses the sink overload below with a sink that appends, so both forms produce the same bytes.
  TOLM_RETURN_IF_ERROR(write_ppm(image, [&bytes](std::span<const uint8_t> data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return Status();
  }));
  return bytes;
}

Status write_ppm(const RgbImage& image, const ByteSink& sink) {
  TOLM_RETURN_IF_ERROR(check_rgb_image(image));
  // Large enough for any two ints: 9 fixed characters and at most 11 for each number make 31.
  char header[64];
  const int length = std::snprintf(header, sizeof header, "P6\n%d %d\n255\n", image.width, image.height);
  TOLM_RETURN_IF_ERROR(
      sink(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(header), static_cast<size_t>(length))));
  // The samples are the image's own bytes: rows top first, red, green, blue.
  return sink(image.pixels);
}

Status write_pam(const RgbImage& image, const ByteSink& sink, const Metadata* metadata) {
  TOLM_RETURN_IF_ERROR(check_rgb_image(image));
  const bool alpha = !image.alpha.empty();
  // Without metadata the image is written as colour, even if all its pixels are grey.
  const bool grey = metadata && metadata->grey;
  const int depth = (grey ? 1 : 3) + (alpha ? 1 : 0);
  const char* tuple = grey ? (alpha ? "GRAYSCALE_ALPHA" : "GRAYSCALE") : (alpha ? "RGB_ALPHA" : "RGB");
  // The longest header, with GRAYSCALE_ALPHA and two 11-character numbers, is 91 characters.
  char header[128];
  const int length =
      std::snprintf(header, sizeof header, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n",
                    image.width, image.height, depth, tuple);
  TOLM_RETURN_IF_ERROR(
      sink(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(header), static_cast<size_t>(length))));
  // Plain RGB already lies in memory as the file wants it, so it goes out in one piece without a
  // row buffer.
  if (!alpha && !grey) return sink(image.pixels);
  const auto w = static_cast<size_t>(image.width);
  std::vector<uint8_t> row;
  try {
    row.resize(w * static_cast<size_t>(depth));
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
  for (size_t y = 0; y < static_cast<size_t>(image.height); ++y) {
    uint8_t* out = row.data();
    for (size_t x = 0; x < w; ++x) {
      // Pixels are packed without padding: in an image 10 wide, x 3 of row 2 starts at (2 * 10 +
      // 3) * 3 = 69.
      const uint8_t* rgb = &image.pixels[(y * w + x) * 3];
      if (grey) {
        *out++ = grey_value(rgb[0], rgb[1], rgb[2]);
      } else {
        out = std::copy_n(rgb, 3, out);
      }
      // Alpha is a separate plane of one byte per pixel in the image, but in the file it follows
      // each pixel's colour.
      if (alpha) *out++ = image.alpha[y * w + x];
    }
    // The same buffer is refilled for the next row, so a sink that keeps the data has to copy it
    // before returning.
    TOLM_RETURN_IF_ERROR(sink(row));
  }
  return Status();
}

// Reduces each pixel to one grey byte, row by row. Any alpha the image has is not written, as P5
// has no channel for it.
Status write_pgm(const RgbImage& image, const ByteSink& sink) {
  TOLM_RETURN_IF_ERROR(check_rgb_image(image));
  char header[64];
  const int length = std::snprintf(header, sizeof header, "P5\n%d %d\n255\n", image.width, image.height);
  TOLM_RETURN_IF_ERROR(
      sink(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(header), static_cast<size_t>(length))));
  std::vector<uint8_t> row(static_cast<size_t>(image.width));
  for (size_t y = 0; y < static_cast<size_t>(image.height); ++y) {
    // row.size() is the image width, so this is the first byte of row y in the packed RGB data.
    const uint8_t* rgb = &image.pixels[y * row.size() * 3];
    for (size_t x = 0; x < row.size(); ++x) row[x] = grey_value(rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2]);
    TOLM_RETURN_IF_ERROR(sink(row));
  }
  return Status();
}

}  // namespace tolm
