// SPDX-License-Identifier: BSD-3-Clause
// Image files of every kind: reading by content, writing by the name's
// extension.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/bmp.h"
#include "imageio/formats.h"
#include "imageio/image_limits.h"
#include "imageio/input_files.h"
#include "imageio/output_files.h"
#include "tolm/imageio.h"

namespace tolm {
namespace {

constexpr uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool starts_with(ByteView file, const void* prefix, size_t size) {
  return file.size >= size && std::memcmp(file.data, prefix, size) == 0;
}

bool ends_with_ignoring_case(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i]) return false;
  }
  return true;
}

}  // namespace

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

bool holds_image(ByteView head) {
  return starts_with(head, "BM", 2) || starts_with(head, png_signature, sizeof png_signature) ||
         starts_with(head, "\xFF\xD8\xFF", 3) ||
         (head.size >= 2 && head.data[0] == 'P' && head.data[1] >= '1' && head.data[1] <= '7');
}

}  // namespace

FileContent file_content(const std::string& path) {
  std::FILE* file = nullptr;
  uint64_t size = 0;
  if (!open_input(path, file, size).ok()) return FileContent::nothing;
  uint8_t head[8] = {};
  const size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  const ByteView bytes(head, got);
  if (holds_image(bytes)) return FileContent::image;
  return starts_with(bytes, "TLM", 3) ? FileContent::tlm : FileContent::other;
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

Result<RgbImage> read_image_file(const std::string& path, const ReadOptions& options, uint64_t& file_size, int threads,
                                 ImageNotes* notes) {
  if (notes) *notes = ImageNotes{};
  if (path == standard_stream) {
    Result<std::vector<uint8_t>> bytes = read_standard_input(options.memory_limit);
    if (!bytes.ok()) return bytes.status();
    file_size = bytes.value().size();
    return read_image(bytes.value(), options, notes);
  }
  std::FILE* file = nullptr;
  TOLM_RETURN_IF_ERROR(open_input(path, file, file_size));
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
  if (ends_with_ignoring_case(path, ".ppm") || ends_with_ignoring_case(path, ".pnm")) return ImageFormat::ppm;
  if (ends_with_ignoring_case(path, ".pam")) return ImageFormat::pam;
  return ImageFormat::bmp;
}

Status write_image_file(const std::string& path, const RgbImage& image, uint64_t& written) {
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
  TOLM_RETURN_IF_ERROR(format == ImageFormat::png   ? write_png(image, sink)
                       : format == ImageFormat::pam ? write_pam(image, sink)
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
