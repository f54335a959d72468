// SPDX-License-Identifier: BSD-3-Clause
// The codebook window of the rate-distortion encoder: where in the
// luminance means the codebook is cut from.
#pragma once

#include <array>
#include <memory>

#include "dsp/pursuit_kernels.h"
#include "encoder/settings.h"
#include "rd/job.h"
#include "rd/model.h"
#include "rd/search.h"

namespace tolm {

// Codebook placements built and scored at once: the memory the window's
// choice holds is this many codebooks and the best one so far.
inline constexpr int64_t window_placements_at_once = 8;

// Tries the most active origin of either orientation, and the centre, and
// keeps whichever codes a sample of the luminance blocks cheapest: its shape
// and origin go into `settings`, and the codebook cut there is returned.
// Null when the caller asked the encode to stop.
std::unique_ptr<RdCodebook> choose_window(const RdJob& job, const std::array<RdPlane, 3>& planes,
                                          const PursuitKernels& kernels, EncoderSettings& settings);

}  // namespace tolm
