// SPDX-License-Identifier: BSD-3-Clause
#include "rd/mean_choice.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "encoder/mean_plane.h"
#include "format/block_codes.h"
#include "format/means.h"
#include "format/reconstruct.h"
#include "rd/search.h"

namespace tolm {
namespace {

// The largest mean quantiser shift tried: steps of up to 32 serve the lowest
// rates (the decoder takes shifts up to 8).
constexpr int32_t largest_quant_shift = 5;


// Squared error of block (i, j) rebuilt as a smooth block from `codes` and
// `means`.
double smooth_error(const PlaneSource& src, const uint8_t* codes, const int16_t* means, int32_t i, int32_t j) {
  int16_t x[16];
  src.block(i, j, x);
  return smooth_block_error(means[at(src.bx, i, j)], smooth_neighbours(codes, means, src.bx, src.by, i, j), x);
}

// A smooth block and the smooth neighbours that lean towards it: what their
// interpolation reads while only the block's own mean is tried, with that
// mean left out. The block's sides that are not smooth neighbours take its
// own mean; each neighbour's side towards it takes it too.
struct SmoothGroup {
  int count = 0;  // the block itself, then its smooth neighbours
  std::array<std::array<int16_t, 16>, 5> source{};
  std::array<SmoothNeighbours, 5> around{};
  std::array<int32_t, 5> mean{};
  std::array<int32_t*, 5> tried{};  // the sides that take the tried mean (null: none)
  std::array<bool, 4> own_side{};   // which of the block's sides take it

  // The squared error of the group with the block's mean m, in the order of
  // mean_distortion: the block, then its neighbours above, below, left and
  // right.
  double error(int32_t m) {
    SmoothNeighbours& self = around[0];
    int32_t* sides[4] = {&self.above, &self.below, &self.left, &self.right};
    for (size_t s = 0; s < 4; ++s) {
      if (own_side[s]) *sides[s] = m;
    }
    mean[0] = m;
    double d = 0;
    for (size_t g = 0; g < static_cast<size_t>(count); ++g) {
      if (g > 0) *tried[g] = m;
      d += smooth_block_error(mean[g], around[g], source[g].data());
    }
    return d;
  }
};

// The group of smooth block (i, j) for the codes and means of the plane.
void smooth_group(const PlaneSource& src, const uint8_t* codes, const int16_t* means, int32_t i, int32_t j,
                  SmoothGroup& g) {
  g.count = 1;
  src.block(i, j, g.source[0].data());
  g.around[0] = smooth_neighbours(codes, means, src.bx, src.by, i, j);
  const size_t k = at(src.bx, i, j);
  auto smooth_at = [&](bool inside, size_t n) { return inside && codes[n] == code_smooth; };
  g.own_side = {!smooth_at(i > 0, k - static_cast<size_t>(src.bx)),
                !smooth_at(i + 1 < src.by, k + static_cast<size_t>(src.bx)), !smooth_at(j > 0, k - 1),
                !smooth_at(j + 1 < src.bx, k + 1)};
  for_each_neighbour(src, i, j, [&](int32_t y, int32_t x) {
    const size_t n = at(src.bx, y, x);
    if (codes[n] != code_smooth) return;
    const size_t c = static_cast<size_t>(g.count++);
    src.block(y, x, g.source[c].data());
    g.around[c] = smooth_neighbours(codes, means, src.bx, src.by, y, x);
    g.mean[c] = means[n];
    SmoothNeighbours& a = g.around[c];
    g.tried[c] = y < i ? &a.below : y > i ? &a.above : x < j ? &a.right : &a.left;
  });
}

// The distortion a block's mean m brings, for a plane whose codes are
// `codes`: a smooth block's own error and that of its smooth neighbours,
// which lean towards it (its group); for any other block the error of its
// mean against the exact one.
double mean_distortion(const PlaneSource& src, size_t k, bool smooth, SmoothGroup& group, int32_t m) {
  if (!smooth) {
    const double e = src.sums[k] / 16.0 - m;
    return 16 * e * e;
  }
  return group.error(m);
}

// Which block rows a trial decides: those whose index modulo `every` is
// below `band`.
struct RowSample {
  int32_t every = 1;
  int32_t band = 1;

  bool takes(int32_t i) const { return i % every < band; }
};

// The rows every shift is scored on: one in sixteen.
constexpr RowSample shift_sample{16, 1};

// The runner-up of the sample also chooses all its means when its sample
// costs less than this much more than the best one's: on the corpus the
// sample ranks the best two the wrong way round only within 1.3 %.
constexpr double runner_up_margin = 0.02;

// Chooses every mean residual of the sampled rows of a plane in raster order
// by its cost: its own bits, the distortion its reconstruction brings and the
// bits of the right and lower neighbours' residuals predicted from it.
// `means` holds the previous reconstruction on entry (standing in for blocks
// not yet decided, and kept in the rows not sampled) and the new one on
// return. Returns the sampled rows' cost with the final means.
double choose_means(const PlaneSource& src, int p, const uint8_t* codes, int32_t quant_shift, const RateModel& rates,
                    double lambda, RowSample sample, MeanPlane& means) {
  const double w = plane_weight[p];
  const int32_t step = 1 << quant_shift;
  int16_t* m = means.values.data();
  auto neighbour_bits = [&](size_t k, int32_t prediction) {
    return rates.residual_bits(quantise_residual(src.rounded_mean(k) - prediction, prediction, quant_shift).residual,
                               p);
  };
  SmoothGroup group;
  for (int32_t i = 0; i < src.by; ++i) {
    if (!sample.takes(i)) continue;
    for (int32_t j = 0; j < src.bx; ++j) {
      const size_t k = at(src.bx, i, j);
      const int32_t prediction = predict_mean(m, src.bx, i, j);
      const int32_t s0 = quantise_residual(src.rounded_mean(k) - prediction, prediction, quant_shift).residual;
      const int32_t tries[4] = {s0, s0 - 1, s0 + 1, 0};
      const bool smooth = codes[k] == code_smooth;
      if (smooth) smooth_group(src, codes, m, i, j, group);
      double best = HUGE_VAL;
      int32_t best_r = prediction + s0 * step;
      for (int t = 0; t < 4; ++t) {
        const int32_t s = tries[t];
        if ((t == 3 && (s0 == 0 || s0 == 1 || s0 == -1))) continue;
        const int32_t r = prediction + s * step;
        if (r < 0 || r > 255) continue;
        m[k] = static_cast<int16_t>(r);
        double bits = rates.residual_bits(s, p);
        if (j + 1 < src.bx)
          bits += neighbour_bits(k + 1, i == 0 ? r : (r + m[k + 1 - static_cast<size_t>(src.bx)]) >> 1);
        if (i + 1 < src.by) {
          const size_t below = k + static_cast<size_t>(src.bx);
          bits += neighbour_bits(below, j == 0 ? r : (m[below - 1] + r) >> 1);
        }
        const double cost = w * mean_distortion(src, k, smooth, group, r) + lambda * bits;
        if (cost < best) {
          best = cost;
          best_r = r;
        }
      }
      m[k] = static_cast<int16_t>(best_r);
    }
  }
  double total = 0;
  for (int32_t i = 0; i < src.by; ++i) {
    if (!sample.takes(i)) continue;
    for (int32_t j = 0; j < src.bx; ++j) {
      const size_t k = at(src.bx, i, j);
      const int32_t prediction = predict_mean(m, src.bx, i, j);
      const int32_t s = (m[k] - prediction) / step;
      double d;
      if (codes[k] == code_smooth) {
        d = smooth_error(src, codes, m, i, j);
      } else {
        const double e = src.sums[k] / 16.0 - m[k];
        d = 16 * e * e;
      }
      total += w * d + lambda * rates.residual_bits(s, p);
    }
  }
  return total;
}

}  // namespace

int32_t choose_quant_shift(const RdJob& job, std::array<RdPlane, 3>& planes) {
  const std::array<PlaneSource, 3>& sources = *job.sources;
  // The shifts are tried independently, in parallel. A trial's means are
  // chosen against the mean residuals' code lengths alone, which the
  // terms do not change: its planes carry the block codes but no terms.
  // Every shift is first scored on a sample of the block rows; only the best
  // one, and the runner-up when it comes close, choose all their means.
  constexpr int32_t shifts = largest_quant_shift + 1;
  struct Trial {
    double total = HUGE_VAL;
    std::array<MeanPlane, 3> means;
  };
  std::array<Trial, shifts> trials;
  const auto run = [&](int32_t q, RowSample sample) {
    std::array<RdPlane, 3> trial;
    for (size_t p = 0; p < 3; ++p) {
      trial[p].blocks_x = planes[p].blocks_x;
      trial[p].blocks_y = planes[p].blocks_y;
      trial[p].tile = planes[p].tile;
      trial[p].codes = planes[p].codes;
      trial[p].means = compute_block_means(*sources[p].samples, sources[p].bx, sources[p].by);
      reconstruct_means(trial[p].means, q);
    }
    const RateModel rates = measure_rates({&trial[0], &trial[1], &trial[2]}, q);
    double sum = 0;
    for (size_t p = 0; p < 3; ++p) {
      sum += choose_means(sources[p], static_cast<int>(p), planes[p].codes.data(), q, rates, job.lambda, sample,
                          trial[p].means);
    }
    Trial& t = trials[static_cast<size_t>(q)];
    t.total = sum;
    t.means = {std::move(trial[0].means), std::move(trial[1].means), std::move(trial[2].means)};
  };
  job.parallel_for(shifts, [&](int64_t begin, int64_t end) {
    for (auto q = static_cast<int32_t>(begin); q < end && !job.stop_asked(); ++q) run(q, shift_sample);
  });
  if (job.stop_asked()) return -1;
  std::array<int32_t, shifts> order;
  for (int32_t q = 0; q < shifts; ++q) order[static_cast<size_t>(q)] = q;
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return trials[static_cast<size_t>(a)].total < trials[static_cast<size_t>(b)].total;
  });
  const int64_t finalists =
      trials[static_cast<size_t>(order[1])].total <= (1 + runner_up_margin) * trials[static_cast<size_t>(order[0])].total
          ? 2
          : 1;
  job.parallel_for(finalists, [&](int64_t begin, int64_t end) {
    for (int64_t f = begin; f < end && !job.stop_asked(); ++f) run(order[static_cast<size_t>(f)], RowSample{});
  });
  if (job.stop_asked()) return -1;
  int32_t chosen = order[0];
  if (finalists == 2 && trials[static_cast<size_t>(order[1])].total < trials[static_cast<size_t>(chosen)].total) {
    chosen = order[1];
  }
  for (size_t p = 0; p < 3; ++p) planes[p].means = std::move(trials[static_cast<size_t>(chosen)].means[p]);
  return chosen;
}

}  // namespace tolm
