// SPDX-License-Identifier: BSD-3-Clause
// The encode driver and its working storage.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <vector>

#include "colour/planes.h"
#include "dsp/kernels.h"
#include "encoder/mean_plane.h"
#include "encoder/plane_setup.h"
#include "encoder/settings.h"
#include "encoder/stream_assembly.h"
#include "format/window.h"
#include "io/tasks.h"
#include "selfsim/block_record.h"
#include "selfsim/block_search.h"
#include "selfsim/codebook.h"
#include "selfsim/pursuit.h"
#include "tolm/tolm.h"

namespace tolm {

// Everything one encode works on; nothing is shared between encodes.
struct EncoderWorkspace {
  EncoderSettings settings;
  std::array<SamplePlane, 3> samples;
  std::array<MeanPlane, 3> means;
  std::array<std::vector<BlockRecord>, 3> records;
  // With pack_records, the search packs the records here instead, and
  // `records` stays empty: what the library's encodes do. The records then
  // carry their terms in search order; stream assembly puts them in file
  // order.
  bool pack_records = false;
  std::array<PackedRecords, 3> packed;
  CodebookWindow window;
  Codebook codebook;
  CandidateBanks banks;  // the codebook's candidates for the kernels
  // Keeps the sample planes after their search instead of releasing them,
  // for a caller that codes from them again.
  bool keep_samples = false;
  // Searches on the threads asked for even when the image is small (for
  // tests and the differential fuzzer).
  bool exact_threads = false;
  // The blocks a band of the search is cut to (SearchShared::band_blocks).
  int32_t band_blocks = SearchShared{}.band_blocks;
};

// Bytes of working memory an encode of a cropped image with these settings
// on `threads` threads needs beyond the image itself, the compressed file
// included, with the records packed or not.
uint64_t encode_memory_needed(const EncoderSettings& settings, int threads, bool packed = false);

// Codes all planes of the cropped image with the given settings (all but the
// window's origin filled): sample planes, reconstructed block means, the
// window's origin, the codebook and the block records, with the terms of
// each record in file order (or packed, as the workspace asks). The image's pixels are released once they have
// been converted, each sample plane once it has been searched (unless the
// workspace keeps them). The block search runs on `threads` threads (0: every
// hardware thread); the result does not depend on it.
void encode_planes(RgbImage& image, const EncoderSettings& settings, SearchMode mode, const KernelTable& kernels,
                   int threads, const std::function<void(int)>& progress, EncoderWorkspace& workspace);

// The same from an image read in place (its top-left settings.width x
// settings.height pixels); `owner`, when given, holds the pixels and has them
// released once converted. When `cancel` becomes true the search stops
// within a band of blocks and the call returns false, the records
// incomplete; otherwise it returns true.
bool encode_planes(const ImageView& image, const EncoderSettings& settings, SearchMode mode, const KernelTable& kernels,
                   int threads, const std::function<void(int)>& progress, EncoderWorkspace& workspace,
                   RgbImage* owner = nullptr, const std::atomic<bool>* cancel = nullptr);
// The same with the steps outside the search (conversion, means, sorting)
// on the threads of `pool`.
bool encode_planes(const ImageView& image, const EncoderSettings& settings, SearchMode mode, const KernelTable& kernels,
                   int threads, WorkerPool& pool, const std::function<void(int)>& progress, EncoderWorkspace& workspace,
                   RgbImage* owner = nullptr, const std::atomic<bool>* cancel = nullptr);

// The same from rows in memory or from a source, as make_planes takes them;
// fails as the source's reads fail, or as cancelled on a stop.
Status encode_planes(const ImageRows& image, const EncoderSettings& settings, SearchMode mode,
                     const KernelTable& kernels, int threads, WorkerPool& pool,
                     const std::function<void(int)>& progress, EncoderWorkspace& workspace,
                     const std::atomic<bool>* cancel = nullptr);

// The standard encoder (options.mode is not read: the public entry points
// hand a rate-distortion encode to that encoder) on the image, keeping the
// workspace for inspection: after the call it holds the settings, the
// reconstructed means and the block records as they were written.
Result<std::vector<uint8_t>> encode_image(RgbImage image, const EncodeOptions& options, const KernelTable& kernels,
                                          EncoderWorkspace& workspace);

// The standard encoder on a caller's pixels, read in place (the view has
// been checked: a buffer, a size above 0 and a stride that holds its rows).
Result<std::vector<uint8_t>> encode_image(const ImageView& image, const EncodeOptions& options,
                                          const KernelTable& kernels, EncoderWorkspace& workspace);

// The standard encoder on the rows a source reads as the encode goes (the
// source checked: a size above 0, a read function and room for a row).
Result<std::vector<uint8_t>> encode_image(const RowSource& source, const EncodeOptions& options,
                                          const KernelTable& kernels, EncoderWorkspace& workspace);

// Refuses an image whose pixel buffer does not hold its size.
Status check_image(const RgbImage& image);

// Crops the image in place to the top-left width x height pixels.
void crop_image(RgbImage& image, int32_t width, int32_t height);

}  // namespace tolm
