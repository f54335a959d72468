// The file front ends: image files in, compressed files out, and back.
#include <string>
#include <vector>

#include "imageio/formats.h"
#include "io/files.h"
#include "tolm/imageio.h"

namespace tolm {

namespace {

// Refuses, before any work, an output that cannot be made or that would
// replace the input.
Status check_paths(const std::string& input, const std::string& output) {
  if (same_file(input, output)) return Status::error("the output would replace the input");
  return check_output_path(output);
}

}  // namespace

Status encode_file(const std::string& input, const std::string& output, const EncodeOptions& options,
                   EncodeFileReport* report) {
  TOLM_RETURN_IF_ERROR(check_paths(input, output));
  uint64_t input_bytes = 0;
  Result<RgbImage> image = read_image_file(input, ReadOptions{}, input_bytes);
  if (!image.ok()) return image.status();
  if (report && report->image_read) report->image_read(image.value().width, image.value().height);
  Result<std::vector<uint8_t>> file = encode(std::move(image).value(), options);
  if (!file.ok()) return file.status();
  Result<OutputFile> out = OutputFile::create(output);
  if (!out.ok()) return out.status();
  TOLM_RETURN_IF_ERROR(out.value().write(file.value()));
  TOLM_RETURN_IF_ERROR(out.value().commit());
  if (report) {
    report->input_bytes = input_bytes;
    report->output_bytes = out.value().bytes_written();
  }
  return Status();
}

Status decode_file(const std::string& input, const std::string& output, const DecodeOptions& options) {
  TOLM_RETURN_IF_ERROR(check_paths(input, output));
  if (output_format(output) == ImageFormat::png && !format_built_in(ImageFormat::png)) {
    return Status::error("PNG output was not built in");
  }
  Result<std::vector<uint8_t>> file = read_file(input);
  if (!file.ok()) return file.status();
  Result<RgbImage> image = decode(file.value(), options);
  if (!image.ok()) return image.status();
  file = std::vector<uint8_t>();
  return write_image_file(output, image.value());
}

Result<FileInfo> inspect_file(const std::string& path) {
  Result<std::vector<uint8_t>> file = read_file(path);
  if (!file.ok()) return file.status();
  return inspect(file.value());
}

}  // namespace tolm
