// SPDX-License-Identifier: BSD-3-Clause
// The block choices of the rate-distortion encoder: each block's candidate
// terms, and passes that choose every block's code, atoms and coefficients by
// cost against the code lengths of the decisions before.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "encoder/settings.h"
#include "rd/job.h"
#include "rd/model.h"
#include "rd/search.h"
#include "tolm/tolm.h"

namespace tolm {

// Every block's candidates: each block row's terms together, and for each
// block its found fits and where its terms start in its row.
struct PlaneCandidates {
  std::vector<std::vector<CandidateTerm>> rows;
  std::vector<uint32_t> offset;
  std::vector<uint8_t> found;

  CandidateView at(size_t k, int32_t row) const {
    return {found[k], rows[static_cast<size_t>(row)].data() + offset[k]};
  }
};

// The candidates of every block of plane p that could pay for them, found
// around the block means of `plane`.
void find_plane_candidates(const RdJob& job, int p, const RdPlane& plane, const RdCodebook& codebook,
                           PlaneCandidates& out);

// A pass of choices over every block, against the code lengths `rates`.
void choice_pass(const RdJob& job, const RdCodebook& codebook, const RateModel& rates, int32_t coef_shift,
                 const std::array<PlaneCandidates, 3>& candidates, std::array<RdPlane, 3>& planes);

// What the cheapest choices of every block in one row of `every`, of each
// plane, cost against the codes of `planes` (which it leaves as they are).
double sampled_choice_cost(const RdJob& job, const RdCodebook& codebook, const RateModel& rates, int32_t coef_shift,
                           const std::array<PlaneCandidates, 3>& candidates, const std::array<RdPlane, 3>& planes,
                           int32_t every);

// The first pass, made with the coefficient shift whose choices cost least
// on a sample of the block rows against the code lengths of `planes`: its
// decisions go into `planes` and its shift into `settings`. Fails when the
// caller asked the encode to stop.
Status choose_coef_shift(const RdJob& job, const RdCodebook& codebook, const std::array<PlaneCandidates, 3>& candidates,
                         EncoderSettings& settings, std::array<RdPlane, 3>& planes);

}  // namespace tolm
