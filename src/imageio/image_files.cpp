// SPDX-License-Identifier: BSD-3-Clause
// Image files of every kind: reading by content, writing by the name's
// extension.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imageio/bmp.h"
#include "imageio/formats.h"
#include "imageio/image_limits.h"
#include "imageio/input_files.h"
#include "imageio/output_files.h"
#include "tolm/imageio.h"

namespace tolm {
namespace {

// Chooses a reader for image bytes by their first bytes and a writer for an output by the end of
// its path. Reading by path peeks at two bytes: a BMP file is read in pieces through a
// ChunkReader, other contents are loaded whole and matched against the known signatures. Writing
// lets the PNG or PPM writer push its bytes through a sink into an OutputFile that is committed
// last, while BMP has a file writer of its own.
constexpr uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool starts_with(ByteView file, const void* prefix, size_t size) {
  return file.size >= size && std::memcmp(file.data, prefix, size) == 0;
}

// Only the text is lowered, so the suffix must be given in lower case: ".png" matches "A.PNG", but
// a suffix ".PNG" would match nothing.
bool ends_with_ignoring_case(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    // tolower is undefined for most negative values, which a plain char can hold for bytes above
    // 127.
    if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i]) return false;
  }
  return true;
}

}  // namespace

// Answers from the build's macros alone: where the library is loaded at run time, true does not
// promise that it will be found.
bool format_built_in(ImageFormat format) {
  switch (format) {
    case ImageFormat::png:
#ifdef TOLM_HAVE_PNG
      return true;
#else
      return false;
#endif
    case ImageFormat::jpeg:
#ifdef TOLM_HAVE_JPEG
      return true;
#else
      return false;
#endif
    default: return true;
  }
}

namespace {

bool at(ByteView file, size_t offset, const char* text, size_t size) {
  return file.size >= offset + size && std::memcmp(file.data + offset, text, size) == 0;
}

// An ISO media file (HEIF, AVIF) whose file-type box names an image brand,
// as its major brand or among the compatible ones.
const char* media_image_kind(ByteView head) {
  if (!at(head, 4, "ftyp", 4)) return nullptr;
  const size_t box =
      (size_t{head.data[0]} << 24) | (size_t{head.data[1]} << 16) | (size_t{head.data[2]} << 8) | size_t{head.data[3]};
  const size_t end = std::min(head.size, std::max<size_t>(box, 12));
  // The major brand decides; else the most telling compatible one: AVIF's
  // before the generic image brands that AVIF files list too.
  static constexpr std::pair<const char*, const char*> brands[] = {
      {"avif", "AVIF"}, {"avis", "AVIF"}, {"heic", "HEIF"}, {"heix", "HEIF"}, {"heim", "HEIF"},
      {"heis", "HEIF"}, {"hevc", "HEIF"}, {"hevx", "HEIF"}, {"mif1", "HEIF"}, {"msf1", "HEIF"}};
  for (const auto& [brand, kind] : brands) {
    if (at(head, 8, brand, 4)) return kind;
  }
  for (const auto& [brand, kind] : brands) {
    for (size_t offset = 16; offset + 4 <= end; offset += 4) {
      if (at(head, offset, brand, 4)) return kind;
    }
  }
  return nullptr;
}

// Where a declaration that began before `i` ends: its ">", past quoted
// text and a document type's own declarations in brackets (each with a ">"
// of its own, and comments among them); npos when not within the text.
size_t declaration_end(std::string_view text, size_t i) {
  int depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      i = text.find(c, i + 1);
      if (i == std::string_view::npos) return i;
    } else if (depth > 0 && text.substr(i, 4) == "<!--") {
      i = text.find("-->", i + 4);
      if (i == std::string_view::npos) return i;
      i += 2;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']' && depth > 0) {
      --depth;
    } else if (c == '>' && depth == 0) {
      return i;
    }
    ++i;
  }
  return std::string_view::npos;
}

// An SVG document: a byte-order mark and blanks, an XML declaration,
// comments or a document type, then an svg element, within the bytes given.
bool holds_svg(ByteView head) {
  const std::string_view text(reinterpret_cast<const char*>(head.data), head.size);
  size_t i = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    if (text.substr(i, 4) == "<svg") {
      return i + 4 == text.size() || !std::isalnum(static_cast<unsigned char>(text[i + 4]));
    }
    if (text.substr(i, 2) != "<?" && text.substr(i, 2) != "<!") return false;
    const bool comment = text.substr(i, 4) == "<!--";
    const size_t close = comment                     ? text.find("-->", i + 4)
                         : text.substr(i, 2) == "<!" ? declaration_end(text, i + 2)
                                                     : text.find('>', i);
    if (close == std::string_view::npos) return false;
    i = close + (comment ? 3 : 1);
  }
  return false;
}

}  // namespace

const char* image_kind(ByteView head) {
  if (starts_with(head, "BM", 2)) return "BMP";
  if (starts_with(head, png_signature, sizeof png_signature)) return "PNG";
  if (starts_with(head, "\xFF\xD8\xFF", 3)) return "JPEG";
  if (head.size >= 2 && head.data[0] == 'P' && head.data[1] >= '1' && head.data[1] <= '7') return "PNM";
  if (starts_with(head, "GIF87a", 6) || starts_with(head, "GIF89a", 6)) return "GIF";
  if (starts_with(head, "RIFF", 4) && at(head, 8, "WEBP", 4)) return "WebP";
  if (starts_with(head, "II*\0", 4) || starts_with(head, "MM\0*", 4) || starts_with(head, "II+\0", 4) ||
      starts_with(head, "MM\0+", 4)) {
    return "TIFF";
  }
  if (const char* kind = media_image_kind(head)) return kind;
  if (starts_with(head, "\xFF\x0A", 2) || starts_with(head, "\0\0\0\x0CJXL \r\n\x87\n", 12)) return "JPEG XL";
  if (starts_with(head, "\0\0\0\x0CjP  \r\n\x87\n", 12) || starts_with(head, "\xFF\x4F\xFF\x51", 4)) {
    return "JPEG 2000";
  }
  // An icon directory: reserved zero, type 1 (icon) or 2 (cursor), at least one image.
  if (head.size >= 6 && head.data[0] == 0 && head.data[1] == 0 && (head.data[2] == 1 || head.data[2] == 2) &&
      head.data[3] == 0 && (head.data[4] | head.data[5]) != 0) {
    return head.data[2] == 1 ? "ICO" : "CUR";
  }
  if (starts_with(head, "8BPS", 4)) return "PSD";
  if (starts_with(head, "qoif", 4)) return "QOI";
  if (starts_with(head, "\x76\x2F\x31\x01", 4)) return "OpenEXR";
  if (holds_svg(head)) return "SVG";
  return nullptr;
}

const char* image_kind_by_name(const std::string& path) {
  static constexpr std::pair<const char*, const char*> extensions[] = {
      {".jpg", "JPEG"},    {".jpeg", "JPEG"},     {".png", "PNG"},   {".gif", "GIF"},   {".webp", "WebP"},
      {".tif", "TIFF"},    {".tiff", "TIFF"},     {".heic", "HEIF"}, {".heif", "HEIF"}, {".avif", "AVIF"},
      {".jxl", "JPEG XL"}, {".jp2", "JPEG 2000"}, {".bmp", "BMP"},   {".ppm", "PPM"},   {".pgm", "PGM"},
      {".pnm", "PNM"},     {".pam", "PAM"},       {".ico", "ICO"},   {".cur", "CUR"},   {".psd", "PSD"},
      {".qoi", "QOI"},     {".exr", "OpenEXR"},   {".svg", "SVG"}};
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (const auto& [extension, kind] : extensions) {
    if (name.size() > std::strlen(extension) && ends_with_ignoring_case(name, extension)) return kind;
  }
  return nullptr;
}

namespace {

// The first bytes of a regular file: enough for a file-type box's brands and
// an SVG document's prologue. False for a path that is no regular file or
// cannot be read.
bool read_head(const std::string& path, std::vector<uint8_t>& head) {
  std::FILE* file = nullptr;
  uint64_t size = 0;
  if (!open_input(path, file, size).ok()) return false;
  head.resize(4096);
  head.resize(std::fread(head.data(), 1, head.size(), file));
  std::fclose(file);
  return true;
}

}  // namespace

FileContent file_content(const std::string& path) {
  std::vector<uint8_t> head;
  if (!read_head(path, head)) return FileContent::nothing;
  if (image_kind(head)) return FileContent::image;
  return starts_with(head, "TLM", 3) ? FileContent::tlm : FileContent::other;
}

const char* image_kind_of_file(const std::string& path) {
  std::vector<uint8_t> head;
  return read_head(path, head) ? image_kind(head) : nullptr;
}

Result<RgbImage> read_image(ByteView file, const ReadOptions& options, ImageNotes* notes) {
  if (notes) *notes = ImageNotes{};
  if (starts_with(file, "BM", 2)) return read_bmp(file, options, notes);
  if (starts_with(file, png_signature, sizeof png_signature)) return read_png(file, options, notes);
  if (starts_with(file, "\xFF\xD8\xFF", 3)) return read_jpeg(file, options, notes);
  if (file.size >= 2 && file.data[0] == 'P' && file.data[1] >= '1' && file.data[1] <= '7') {
    return read_ppm(file, options, notes);
  }
  if (file.size == 0) return Status::error(StatusCode::corrupt_data, "not an image file: it is empty");
  if (starts_with(file, "TLM", 3))
    return Status::error(StatusCode::unsupported, "not an image file but a TLM file: decode it with d");
  return Status::error(StatusCode::unsupported, "not an image file of a kind that is read: BMP, PNG, JPEG, PPM or PGM");
}

StreamLook image_look(const ReadOptions& options) {
  return [options](ByteView head, bool complete) -> Status {
    if (complete) return Status();  // the whole read tells all
    // The readers take the header from these bytes, refuse what they would
    // refuse of the whole, and stop once the size is known and allowed.
    bool sized = false;
    ReadOptions header_only = options;
    header_only.size_check = [&](int32_t width, int32_t height) {
      if (options.size_check) TOLM_RETURN_IF_ERROR(options.size_check(width, height));
      sized = true;
      return Status::error(StatusCode::cancelled, "the header is read");
    };
    ImageNotes notes;
    const Result<RgbImage> image = read_image(head, header_only, &notes);
    if (sized || image.ok()) return Status();
    const StatusCode code = image.status().code();
    // Not an image of a kind that is read, or too large for the limits; a
    // header longer than these bytes is for the whole read to judge.
    if (code == StatusCode::unsupported || code == StatusCode::limit_exceeded || code == StatusCode::out_of_memory)
      return image.status();
    return Status();
  };
}

Result<RgbImage> read_image_file(const std::string& path, const ReadOptions& options, uint64_t& file_size, int threads,
                                 ImageNotes* notes) {
  if (notes) *notes = ImageNotes{};
  std::FILE* file = nullptr;
  if (path == standard_stream && !open_standard_input_file(file, file_size)) {
    Result<std::vector<uint8_t>> bytes = read_standard_input(options.memory_limit, image_look(options));
    if (!bytes.ok()) return bytes.status();
    file_size = bytes.value().size();
    return read_image(bytes.value(), options, notes);
  }
  if (!file) TOLM_RETURN_IF_ERROR(open_input(path, file, file_size));
  uint8_t head[2] = {};
  const size_t got = std::fread(head, 1, 2, file);
  Result<RgbImage> image = Status::error(StatusCode::internal, "");
  if (std::fseek(file, 0, SEEK_SET) != 0) {
    image = Status::error(StatusCode::io_error, describe_io_error("cannot read", path, errno));
  } else if (got == 2 && head[0] == 'B' && head[1] == 'M') {
    // BMP files are read in pieces, never whole.
    ChunkReader in(file, file_size);
    image = read_bmp(in, options, threads, notes);
  } else {
    Result<std::vector<uint8_t>> bytes = read_open_file(file, file_size, path);
    image = bytes.ok() ? read_image(bytes.value(), options, notes) : Result<RgbImage>(bytes.status());
  }
  std::fclose(file);
  return image;
}

Result<RgbImage> read_image_file(const std::string& path, const ReadOptions& options, ImageNotes* notes) {
  uint64_t size = 0;
  return read_image_file(path, options, size, 1, notes);
}

ImageFormat output_format(const std::string& path) {
  if (ends_with_ignoring_case(path, ".png")) return ImageFormat::png;
  if (ends_with_ignoring_case(path, ".ppm") || ends_with_ignoring_case(path, ".pnm") ||
      ends_with_ignoring_case(path, ".pgm")) {
    return ImageFormat::ppm;
  }
  if (ends_with_ignoring_case(path, ".pam")) return ImageFormat::pam;
  return ImageFormat::bmp;
}

Status write_image_file(const std::string& path, const RgbImage& image, uint64_t& written, const Metadata* metadata) {
  TOLM_RETURN_IF_ERROR(check_rgb_image(image));
  const ImageFormat format = output_format(path);
  if (format == ImageFormat::bmp) {
    TOLM_RETURN_IF_ERROR(write_bmp_file(path, image));
    written = bmp_header_size + bmp_row_length(image.width) * static_cast<uint64_t>(image.height);
    return Status();
  }
  Result<OutputFile> out = OutputFile::create(path);
  if (!out.ok()) return out.status();
  OutputFile& file = out.value();
  const ByteSink sink = [&file](std::span<const uint8_t> bytes) { return file.write(bytes); };
  TOLM_RETURN_IF_ERROR(format == ImageFormat::png              ? write_png(image, sink, metadata)
                       : format == ImageFormat::pam            ? write_pam(image, sink, metadata)
                       : ends_with_ignoring_case(path, ".pgm") ? write_pgm(image, sink)
                                                               : write_ppm(image, sink));
  TOLM_RETURN_IF_ERROR(file.commit());
  written = file.bytes_written();
  return Status();
}

Status write_image_file(const std::string& path, const RgbImage& image) {
  uint64_t written = 0;
  return write_image_file(path, image, written);
}

}  // namespace tolm
