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

// Converts the image (its top-left settings.width x settings.height pixels,
// read in place) into the three sample planes and their reconstructed block
// means. When `owner` is given it holds the pixels: they are given back to
// the system as they are converted, and released at the end.
void make_planes(const ImageView& image, RgbImage* owner, const EncoderSettings& settings, WorkerPool& pool,
                 std::array<SamplePlane, 3>& samples, std::array<MeanPlane, 3>& means);

// sort_terms on every record of the three planes.
void sort_all_terms(std::array<std::vector<BlockRecord>, 3>& records, WorkerPool& pool);

}  // namespace tolm
