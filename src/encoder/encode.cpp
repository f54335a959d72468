// SPDX-License-Identifier: BSD-3-Clause
#include "encoder/encode.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "encoder/plane_setup.h"
#include "io/memory.h"
#include "io/tasks.h"
#include "selfsim/block_search.h"

namespace tolm {

uint64_t encode_memory_needed(const EncoderSettings& s, int threads, bool packed) {
  uint64_t samples = 0, blocks = 0;
  for (size_t p = 0; p < 3; ++p) {
    samples += static_cast<uint64_t>(s.width / s.factor[p].x) * static_cast<uint64_t>(s.height / s.factor[p].y);
    blocks += static_cast<uint64_t>(s.blocks[p].x) * static_cast<uint64_t>(s.blocks[p].y);
  }
  // A byte per sample; per block its record (its code and at most the
  // largest packed record when packed), its int16 mean and at most a raw
  // block's 16 bytes, its code and its mean in the file; the codebook and
  // its banks; each search thread's candidate scratch and packing room.
  const uint64_t record = packed ? 1 + max_packed_record : sizeof(BlockRecord);
  int32_t widest = 0;
  for (size_t p = 0; p < 3; ++p) widest = std::max(widest, s.blocks[p].x * s.unit[p].y);
  const uint64_t scratch = sizeof(CandidateSet) +
                           static_cast<uint64_t>(step_two_group_size) * (16 * 4 + 4 + 1 + 4 * (lazy_passes + 2)) +
                           (packed ? static_cast<uint64_t>(widest) * max_packed_record : 0);
  return samples + blocks * (record + 2 + 18) + (2u << 20) + static_cast<uint64_t>(search_threads(threads)) * scratch;
}

Status check_image(const RgbImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 3) {
    return Status::error(StatusCode::invalid_argument, "invalid image: its pixel buffer does not match its size");
  }
  return Status();
}

void crop_image(RgbImage& image, int32_t width, int32_t height) {
  if (width == image.width && height == image.height) return;
  const size_t from = static_cast<size_t>(image.width) * 3, to = static_cast<size_t>(width) * 3;
  // Each kept row moves to a lower or equal address, so one forward pass works.
  for (size_t y = 0; y < static_cast<size_t>(height); ++y) {
    std::memmove(&image.pixels[y * to], &image.pixels[y * from], to);
  }
  image.pixels.resize(static_cast<size_t>(height) * to);
  image.width = width;
  image.height = height;
}

namespace {

// Pixels of work a thread of the pool is worth starting for: converting and
// writing them takes some milliseconds on one thread.
constexpr int64_t pixels_per_pool_thread = int64_t{1} << 17;

int pool_threads(const EncoderSettings& s, int threads) {
  const int64_t pixels = int64_t{s.width} * s.height;
  return static_cast<int>(std::min<int64_t>(search_threads(threads), 1 + pixels / pixels_per_pool_thread));
}

}  // namespace

void encode_planes(RgbImage& image, const EncoderSettings& settings, SearchMode mode, const KernelTable& kernels,
                   int threads, const std::function<void(int)>& progress, EncoderWorkspace& ws) {
  (void)encode_planes(view_of(image), settings, mode, kernels, threads, progress, ws, &image);
}

bool encode_planes(const ImageView& source, const EncoderSettings& settings, SearchMode mode,
                   const KernelTable& kernels, int threads, const std::function<void(int)>& progress,
                   EncoderWorkspace& ws, RgbImage* owner, const std::atomic<bool>* cancel) {
  WorkerPool pool(pool_threads(settings, threads));
  return encode_planes(source, settings, mode, kernels, threads, pool, progress, ws, owner, cancel);
}

bool encode_planes(const ImageView& source, const EncoderSettings& settings, SearchMode mode,
                   const KernelTable& kernels, int threads, WorkerPool& pool, const std::function<void(int)>& progress,
                   EncoderWorkspace& ws, RgbImage* owner, const std::atomic<bool>* cancel) {
  // An image in memory reads without failing: only a stop ends this early.
  return encode_planes(ImageRows{source, owner, nullptr}, settings, mode, kernels, threads, pool, progress, ws, cancel)
      .ok();
}

Status encode_planes(const ImageRows& image, const EncoderSettings& settings, SearchMode mode,
                     const KernelTable& kernels, int threads, WorkerPool& pool,
                     const std::function<void(int)>& progress, EncoderWorkspace& ws, const std::atomic<bool>* cancel) {
  const Status cancelled = Status::error(StatusCode::cancelled, "the encode was cancelled");
  ws.settings = settings;
  // The image's top-left part that fills the block grid.
  TOLM_RETURN_IF_ERROR(make_planes(image, settings, pool, ws.samples, ws.means));
  // The one codebook, cut from the reconstructed luminance means, serves all
  // three planes; with it every plane's means are known, so the searches of
  // the three planes can run together.
  const PlaneGeometry luma = settings.blocks[0];
  const bool portrait = settings.portrait_window();
  const WindowOrigin origin =
      choose_window_origin(ws.means[0].values.data(), luma.x, luma.y, window_size(portrait), pool, threads);
  ws.settings.window_x = origin.x;
  ws.settings.window_y = origin.y;
  fill_window(ws.means[0].values.data(), luma.x, luma.y, origin.x, origin.y, portrait, ws.window);
  build_codebook(ws.window, ws.codebook, pool, threads);
  // Building the candidate banks is the setup's one costly step: a stop
  // asked for by now is seen before it.
  if (cancel && cancel->load(std::memory_order_relaxed)) return cancelled;
  const PursuitKernels* pursuit = &kernels.pursuit;
  if (mode != SearchMode::fast) {
    pursuit = &build_candidate_banks(ws.codebook, kernels.pursuit, mode == SearchMode::thorough, ws.banks, &pool);
  }

  std::vector<PlaneSearch> planes(3);
  for (size_t p = 0; p < 3; ++p) {
    const PlaneGeometry blocks = settings.blocks[p];
    if (ws.pack_records) {
      size_packed(ws.packed[p], blocks.x, blocks.y, settings.unit[p].y);
      planes[p].packed = &ws.packed[p];
    } else {
      ws.records[p].resize(static_cast<size_t>(blocks.x) * static_cast<size_t>(blocks.y));
    }
    SearchParameters& search = planes[p].parameters;
    search.quality = settings.quality;
    search.coef_shift = settings.coef_shift;
    search.blocks = blocks;
    search.tile = settings.unit[p];
    search.mode = mode;
    search.progress_range = plane_progress[p];
    search.kernels = pursuit;
    planes[p].samples = &ws.samples[p];
    planes[p].means = ws.means[p].values.data();
    planes[p].records = &ws.records[p];
    // Nothing but the rate-distortion encoder reads them after the search.
    planes[p].release = ws.keep_samples ? nullptr : &ws.samples[p];
  }
  if (!search_planes(planes, SearchShared{&ws.codebook, pursuit, &ws.banks, ws.exact_threads, ws.band_blocks}, threads,
                     progress, cancel)) {
    return cancelled;
  }
  if (!ws.pack_records) sort_all_terms(ws.records, pool);
  return Status();
}

namespace {

// The standard encoder on the image's rows, read in place or from a source.
Result<std::vector<uint8_t>> encode_rows(const ImageRows& image, int32_t width, int32_t height,
                                         const EncodeOptions& options, const KernelTable& kernels,
                                         EncoderWorkspace& workspace) {
  Result<EncoderSettings> checked = checked_settings(options, width, height);
  if (!checked.ok()) return checked.status();
  const EncoderSettings& settings = checked.value();
  const int pool_size = pool_threads(settings, options.threads);
  // A source's rows are read a piece at a time into each thread's room.
  const uint64_t room = image.source ? static_cast<uint64_t>(pool_size) * static_cast<uint64_t>(piece_rows(settings)) *
                                           image.source->row_bytes
                                     : 0;
  TOLM_RETURN_IF_ERROR(check_memory(encode_memory_needed(settings, options.threads, workspace.pack_records) + room,
                                    options.memory_limit));
  try {
    // The cropped image is the image's top-left part: nothing is moved.
    WorkerPool pool(pool_size);
    TOLM_RETURN_IF_ERROR(encode_planes(image, settings, options.search_mode, kernels, options.threads, pool,
                                       options.progress, workspace, options.cancel));
    if (workspace.pack_records) {
      std::array<PackedPlane, 3> planes;
      for (size_t p = 0; p < 3; ++p) planes[p] = PackedPlane{&workspace.packed[p], &workspace.means[p]};
      return assemble_streams(planes, workspace.settings, pool);
    }
    std::array<PlaneRecords, 3> planes;
    for (size_t p = 0; p < 3; ++p) planes[p] = PlaneRecords{&workspace.records[p], &workspace.means[p]};
    return assemble_streams(planes, workspace.settings, pool);
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
}

}  // namespace

Result<std::vector<uint8_t>> encode_image(RgbImage image, const EncodeOptions& options, const KernelTable& kernels,
                                          EncoderWorkspace& workspace) {
  TOLM_RETURN_IF_ERROR(check_image(image));
  return encode_rows(ImageRows{view_of(image), &image, nullptr}, image.width, image.height, options, kernels,
                     workspace);
}

Result<std::vector<uint8_t>> encode_image(const ImageView& image, const EncodeOptions& options,
                                          const KernelTable& kernels, EncoderWorkspace& workspace) {
  return encode_rows(ImageRows{image, nullptr, nullptr}, image.width, image.height, options, kernels, workspace);
}

Result<std::vector<uint8_t>> encode_image(const RowSource& source, const EncodeOptions& options,
                                          const KernelTable& kernels, EncoderWorkspace& workspace) {
  return encode_rows(ImageRows{{}, nullptr, &source}, source.width, source.height, options, kernels, workspace);
}

}  // namespace tolm
