// SPDX-License-Identifier: BSD-3-Clause
// The block means of the rate-distortion encoder: the mean quantiser shift
// of the header and every block's mean residual, chosen by cost.
#pragma once

#include <array>
#include <cstdint>

#include "rd/job.h"
#include "rd/model.h"

namespace tolm {

// Tries every mean quantiser shift, each with its means chosen against the
// code lengths of its own mean residuals, and leaves the means of the one
// that costs least in `planes` (their block codes taken as they stand).
// Returns that shift, or -1 when the caller asked the encode to stop.
int32_t choose_quant_shift(const RdJob& job, std::array<RdPlane, 3>& planes);

}  // namespace tolm
