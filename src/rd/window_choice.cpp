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

// Luminance blocks a window is scored on: every 32nd row.
constexpr int32_t sample_every = 32;

// What coding block row i of luminance costs with a codebook: each block's
// cheapest of staying flat at its mean, raw and its coded choices.
double window_row_cost(const RdJob& job, const MeanPlane& means, const RdCodebook& codebook, const RateModel& rates,
                       int32_t i) {
  const PlaneSource& src = (*job.sources)[0];
  const double lambda = job.lambda;
  const PursuitSettings ps = pursuit_settings(job, plane_weight[0]);
  double sum = 0;
  for (int32_t j = 0; j < src.bx; ++j) {
    int16_t x[16];
    int32_t dev[16];
    const int32_t mean = means.values[at(src.bx, i, j)];
    const int32_t energy = src.deviations(i, j, mean, x, dev);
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
        best = std::min(best,
                        coded[c].distortion + lambda * (coded[c].bits + rates.code[static_cast<size_t>(coded[c].n)]));
      }
    }
    sum += best;
  }
  return sum;
}

}  // namespace

std::unique_ptr<RdCodebook> choose_window(const RdJob& job, const std::array<RdPlane, 3>& planes,
                                          const PursuitKernels& kernels, EncoderSettings& settings) {
  const PlaneSource& luma_source = (*job.sources)[0];
  const RateModel window_rates = measure_rates(plane_pointers(planes), settings.quant_shift);
  std::unique_ptr<RdCodebook> codebook;
  const int16_t* luma = planes[0].means.values.data();
  const int32_t bx = luma_source.bx, by = luma_source.by;
  struct Placement {
    bool portrait;
    WindowOrigin origin;
  };
  std::vector<Placement> tries;
  for (const bool portrait : {settings.portrait_window(), !settings.portrait_window()}) {
    tries.push_back({portrait, choose_window_origin(luma, bx, by, window_size(portrait))});
    if (!job.effort.window_trials) break;
  }
  const WindowSize own = window_size(settings.portrait_window());
  if (job.effort.window_trials) {
    tries.push_back(
        {settings.portrait_window(), {std::max(0, (bx - own.width) / 2), std::max(0, (by - own.height) / 2)}});
  }
  // Higher efforts try origins on a grid too, in both orientations.
  const int32_t grid = job.effort.window_grid;
  for (int32_t g = 0; grid > 1 && g < 2 * grid * grid; ++g) {
    const bool portrait = g >= grid * grid;
    const WindowSize size = window_size(portrait);
    const int32_t a = g % grid, b = g / grid % grid;
    tries.push_back(
        {portrait, {std::max(0, bx - size.width) * a / (grid - 1), std::max(0, by - size.height) * b / (grid - 1)}});
  }
  // The placements are tried a few at a time (a codebook and its banks take
  // some 2 MiB; the top efforts try up to 35): their codebooks built in
  // parallel, then the sampled rows of all of them shared out over the
  // threads. The cheapest so far is kept, the first of equal ones.
  std::vector<Placement> unique;
  for (const Placement& pl : tries) {
    bool seen = false;
    for (const Placement& u : unique) {
      seen |= u.portrait == pl.portrait && u.origin.x == pl.origin.x && u.origin.y == pl.origin.y;
    }
    if (!seen) unique.push_back(pl);
  }
  const auto count = static_cast<int64_t>(unique.size());
  // A lone placement needs no scoring.
  const int32_t rows = count > 1 ? (by + sample_every - 1) / sample_every : 0;
  double best = HUGE_VAL;
  size_t chosen_at = 0;
  for (int64_t first = 0; first < count; first += window_placements_at_once) {
    const int64_t group = std::min<int64_t>(window_placements_at_once, count - first);
    std::vector<std::unique_ptr<RdCodebook>> books(static_cast<size_t>(group));
    job.parallel_for(group, [&](int64_t begin, int64_t end) {
      for (int64_t t = begin; t < end && !job.stop_asked(); ++t) {
        const Placement& pl = unique[static_cast<size_t>(first + t)];
        CodebookWindow w;
        fill_window(luma, bx, by, pl.origin.x, pl.origin.y, pl.portrait, w);
        books[static_cast<size_t>(t)] = std::make_unique<RdCodebook>();
        build_rd_codebook(w, kernels, *books[static_cast<size_t>(t)]);
      }
    });
    if (job.stop_asked()) return nullptr;
    std::vector<double> row_cost(static_cast<size_t>(group * rows), 0.0);
    job.parallel_for(group * rows, [&](int64_t begin, int64_t end) {
      for (int64_t n = begin; n < end && !job.stop_asked(); ++n) {
        row_cost[static_cast<size_t>(n)] = window_row_cost(job, planes[0].means, *books[static_cast<size_t>(n / rows)],
                                                           window_rates, static_cast<int32_t>(n % rows) * sample_every);
      }
    });
    if (job.stop_asked()) return nullptr;
    for (int64_t t = 0; t < group; ++t) {
      double cost = 0;
      for (int32_t r = 0; r < rows; ++r) cost += row_cost[static_cast<size_t>(t * rows + r)];
      if (cost < best) {
        best = cost;
        chosen_at = static_cast<size_t>(first + t);
        codebook = std::move(books[static_cast<size_t>(t)]);
      }
    }
  }
  const Placement chosen = unique[chosen_at];
  settings.window_shape = chosen.portrait ? window_portrait : window_landscape;
  settings.window_x = chosen.origin.x;
  settings.window_y = chosen.origin.y;
  return codebook;
}

}  // namespace tolm
