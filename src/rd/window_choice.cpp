// SPDX-License-Identifier: BSD-3-Clause
#include "rd/window_choice.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "format/block_codes.h"
#include "format/window.h"

namespace tolm {
namespace {

// What coding every sixteenth row of luminance blocks costs with a codebook:
// each block's cheapest of staying flat at its mean, raw and its coded
// choices.
double window_sample_cost(const RdJob& job, const MeanPlane& means, const RdCodebook& codebook,
                          const RateModel& rates) {
  const PlaneSource& src = (*job.sources)[0];
  const double lambda = job.lambda;
  constexpr int32_t every = 16;
  const int32_t rows = (src.by + every - 1) / every;
  std::vector<double> row_cost(static_cast<size_t>(rows), 0.0);
  const PursuitSettings ps = pursuit_settings(lambda, plane_weight[0]);
  job.parallel_for(rows, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end && !job.stop_asked(); ++r) {
      const auto i = static_cast<int32_t>(r * every);
      double sum = 0;
      for (int32_t j = 0; j < src.bx; ++j) {
        int16_t x[16];
        src.block(i, j, x);
        const int32_t mean = means.values[at(src.bx, i, j)];
        int32_t dev[16];
        int32_t energy = 0;
        for (int n = 0; n < 16; ++n) {
          dev[n] = x[n] - mean;
          energy += dev[n] * dev[n];
        }
        double best = std::min(energy + lambda * rates.y_code_zero, lambda * (raw_block_bits + rates.code[code_raw]));
        if (energy >= lambda * least_coded_bits) {
          BlockCandidates candidates;
          find_candidates(dev, codebook, ps, candidates);
          CandidateTerm terms[max_candidate_terms];
          CandidateView view{0, terms};
          pack_candidates(candidates, terms, view.found);
          CodedChoice coded[8];
          const int count = coded_choices(view, x, mean, codebook, rates, BlockCostSettings{lambda, 1.0, 2}, coded);
          for (int c = 0; c < count; ++c) {
            best = std::min(
                best, coded[c].distortion + lambda * (coded[c].bits + rates.code[static_cast<size_t>(coded[c].n)]));
          }
        }
        sum += best;
      }
      row_cost[static_cast<size_t>(r)] = sum;
    }
  });
  double total = 0;
  for (double c : row_cost) total += c;
  return total;
}

}  // namespace

std::unique_ptr<RdCodebook> choose_window(const RdJob& job, const std::array<RdPlane, 3>& planes,
                                          const PursuitKernels& kernels, EncoderSettings& settings) {
  const PlaneSource& luma_source = (*job.sources)[0];
  const RateModel window_rates = measure_rates(plane_pointers(planes), settings.quant_shift);
  std::unique_ptr<RdCodebook> codebook;
  CodebookWindow window;
  const int16_t* luma = planes[0].means.values.data();
  const int32_t bx = luma_source.bx, by = luma_source.by;
  struct Placement {
    bool portrait;
    WindowOrigin origin;
  };
  std::vector<Placement> tries;
  for (const bool portrait : {settings.portrait_window(), !settings.portrait_window()}) {
    tries.push_back({portrait, choose_window_origin(luma, bx, by, window_size(portrait))});
  }
  const WindowSize own = window_size(settings.portrait_window());
  tries.push_back(
      {settings.portrait_window(), {std::max(0, (bx - own.width) / 2), std::max(0, (by - own.height) / 2)}});
  double best = HUGE_VAL;
  Placement chosen = tries[0];
  auto trial = std::make_unique<RdCodebook>();
  for (size_t t = 0; t < tries.size(); ++t) {
    const Placement& pl = tries[t];
    bool seen = false;
    for (size_t u = 0; u < t; ++u) {
      seen |= tries[u].portrait == pl.portrait && tries[u].origin.x == pl.origin.x && tries[u].origin.y == pl.origin.y;
    }
    if (seen) continue;
    fill_window(luma, bx, by, pl.origin.x, pl.origin.y, pl.portrait, window);
    build_rd_codebook(window, kernels, *trial);
    const double cost = window_sample_cost(job, planes[0].means, *trial, window_rates);
    if (job.stop_asked()) return nullptr;
    if (cost < best) {
      best = cost;
      chosen = pl;
      if (!codebook) codebook = std::make_unique<RdCodebook>();
      std::swap(codebook, trial);
    }
  }
  settings.window_shape = chosen.portrait ? window_portrait : window_landscape;
  settings.window_x = chosen.origin.x;
  settings.window_y = chosen.origin.y;
  if (!codebook) {
    fill_window(luma, bx, by, chosen.origin.x, chosen.origin.y, chosen.portrait, window);
    codebook = std::move(trial);
    build_rd_codebook(window, kernels, *codebook);
  }
  return codebook;
}

}  // namespace tolm
