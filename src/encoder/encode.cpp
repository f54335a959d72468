#include "encoder/encode.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "bmp/bmp.h"
#include "io/files.h"
#include "selfsim/block_search.h"

namespace tolm {

uint64_t encode_memory_needed(const EncoderSettings& s) {
  uint64_t samples = 0, blocks = 0;
  for (int p = 0; p < 3; ++p) {
    samples += static_cast<uint64_t>(s.width / s.factor[p].x) * static_cast<uint64_t>(s.height / s.factor[p].y);
    blocks += static_cast<uint64_t>(s.blocks[p].x) * static_cast<uint64_t>(s.blocks[p].y);
  }
  // Samples and means are int16; the file holds at most a raw block's 16
  // bytes, its code and its mean per block.
  return 2 * samples + blocks * (sizeof(BlockRecord) + 2 + 18) + (1u << 20);
}

void crop_image(RgbImage& image, int32_t width, int32_t height) {
  if (width == image.width && height == image.height) return;
  const size_t from = static_cast<size_t>(image.width) * 3, to = static_cast<size_t>(width) * 3;
  // Each kept row moves to a lower or equal address, so one forward pass works.
  for (int32_t y = 0; y < height; ++y) std::memmove(&image.pixels[y * to], &image.pixels[y * from], to);
  image.pixels.resize(static_cast<size_t>(height) * to);
  image.width = width;
  image.height = height;
}

void encode_planes(RgbImage& image, EncoderSettings& settings, EncoderWorkspace& ws, SearchMode mode,
                   const std::function<void(int)>& progress) {
  convert_to_planes(image, settings, ws.samples);
  image.pixels = std::vector<uint8_t>();
  EntropyState& e = ws.entropy;
  for (int p = 0; p < 3; ++p) {
    const PlaneGeometry blocks = settings.blocks[p];
    ws.means[p] = compute_block_means(ws.samples[p], blocks.x, blocks.y);
    code_mean_plane(ws.means[p], settings.quant_shift, e.mean_model, e.run_model);
    if (p == 0) {
      choose_window_shape(settings, settings.width, settings.height);
      place_codebook_window(ws.means[0].values.data(), blocks.x, blocks.y, settings, ws.window, ws.codebook);
    }
    ws.records[p].resize(static_cast<size_t>(blocks.x) * blocks.y);
    search_plane(ws.samples[p], ws.means[p].values.data(), ws.records[p], settings, p, ws.codebook, mode, progress);
  }
}

Result<std::vector<uint8_t>> encode(RgbImage image, const EncodeOptions& options, EncoderWorkspace& workspace) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3) {
    return Status::error("invalid image: its pixel buffer does not match its size");
  }
  if (image.width > max_image_side || image.height > max_image_side) {
    return Status::error("image of " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                         " pixels is too large: width and height must be at most 65535");
  }
  EncoderSettings settings = make_settings(options, image.width, image.height);
  if (settings.width < 16 || settings.height < 16) {
    return Status::error("image too small: " + std::to_string(settings.width) + " x " +
                         std::to_string(settings.height) + " pixels after cropping to the block grid, " +
                         "the minimum is 16 x 16");
  }
  TOLM_RETURN_IF_ERROR(check_memory(encode_memory_needed(settings), options.memory_limit));
  try {
    crop_image(image, settings.width, settings.height);
    encode_planes(image, settings, workspace, options.search_mode, options.progress);
    std::array<PlaneRecords, 3> planes;
    for (int p = 0; p < 3; ++p) planes[p] = PlaneRecords{&workspace.records[p], workspace.means[p].values.data()};
    return assemble_streams(planes, settings, workspace.entropy);
  } catch (const std::bad_alloc&) {
    return Status::error("not enough memory");
  }
}

Result<std::vector<uint8_t>> encode(RgbImage image, const EncodeOptions& options) {
  std::unique_ptr<EncoderWorkspace> workspace;
  try {
    workspace = std::make_unique<EncoderWorkspace>();
  } catch (const std::bad_alloc&) {
    return Status::error("not enough memory");
  }
  return encode(std::move(image), options, *workspace);
}

Status encode_file(const std::string& input, const std::string& output, const EncodeOptions& options) {
  Result<RgbImage> image = read_bmp_file(input);
  if (!image.ok()) return image.status();
  Result<std::vector<uint8_t>> file = encode(std::move(image).value(), options);
  if (!file.ok()) return file.status();
  return write_file(output, file.value());
}

}  // namespace tolm
