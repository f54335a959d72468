// SPDX-License-Identifier: BSD-3-Clause
// The encoder's steps before and after the block search that run on a pool
// of threads: the sample planes with their block means, and the term order.
#pragma once

#include <array>
#include <vector>

#include "colour/planes.h"
#include "encoder/mean_plane.h"
#include "encoder/settings.h"
#include "io/tasks.h"
#include "selfsim/block_record.h"
#include "tolm/tolm.h"

namespace tolm {

// Pixel rows converted at a time, as a piece of make_planes: whole block
// rows of every plane.
int32_t piece_rows(const EncoderSettings& settings);

// Where the planes' pixels come from: an image in memory, read in place, or
// a source read piece by piece.
struct ImageRows {
  ImageView view{};           // when `source` is null
  RgbImage* owner = nullptr;  // holds the view's pixels, given back to the system as converted
  const RowSource* source = nullptr;
};

// Converts the image (its top-left settings.width x settings.height pixels)
// into the three sample planes and their reconstructed block means, in
// pieces of block rows on the pool's threads; a source's rows are read
// piece by piece as the threads come to them (in order, one read at a time,
// unless the source takes any order). Fails only as the source's reads do.
Status make_planes(const ImageRows& image, const EncoderSettings& settings, WorkerPool& pool,
                   std::array<SamplePlane, 3>& samples, std::array<MeanPlane, 3>& means);

// sort_terms on every record of the three planes.
void sort_all_terms(std::array<std::vector<BlockRecord>, 3>& records, WorkerPool& pool);

}  // namespace tolm
