// SPDX-License-Identifier: BSD-3-Clause
#include "rd/mean_choice.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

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

// Which block rows a trial decides: those whose index modulo `every` is
// below `band`.
struct RowSample {
  int32_t every = 1;
  int32_t band = 1;

  bool takes(int32_t i) const { return i % every < band; }
};

// The rows every shift is scored on: one in 32.
constexpr RowSample shift_sample{32, 1};

// The runner-up of the sample also chooses all its means when its sample
// costs less than this much more than the best one's: on the corpus a
// sample of one row in sixteen ranked the best two the wrong way round only
// within 1.3 %.
constexpr double runner_up_margin = 0.02;

// The reconstructions kept at each block of the joint choice along a row
// are the effort's: at the default four, eight give hardly more (-1.45 %
// BD-rate on PSNR-Y against -1.42 %).
constexpr size_t mean_states = max_mean_states;

// Squared error of block (i, j) rebuilt as a smooth block from `codes` and
// `means`.
double smooth_error(const PlaneSource& src, const uint8_t* codes, const int16_t* means, int32_t i, int32_t j) {
  int16_t x[16];
  src.block(i, j, x);
  return smooth_block_error(means[at(src.bx, i, j)], smooth_neighbours(codes, means, src.bx, src.by, i, j), x);
}

// The cost of the sampled rows of a plane with the means as they stand: each
// block's weighted distortion from its mean (a smooth block's own error
// through the interpolation) and the bits of its residual.
double plane_cost(const PlaneSource& src, int p, const uint8_t* codes, int32_t quant_shift, const RateModel& rates,
                  double lambda, RowSample sample, const MeanPlane& means) {
  const double w = plane_weight[p];
  const int32_t step = 1 << quant_shift;
  const int16_t* m = means.values.data();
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

// Blocks of a row whose means are chosen together. A row is cut into
// segments of this many, each decided once the segment to its left and the
// row above as far as the next segment are: the rows of a plane go on side
// by side, a segment apart, with the same decisions on any number of
// threads.
constexpr int32_t mean_segment = 32;

// The joint choice of the mean residuals of one plane: a search over a few
// candidate residuals of every block (the rounded one, one step either side,
// and 0), the states at a block being the reconstructions it may take, of
// which the cheapest few are kept. A path's cost counts each residual's bits
// and, for smooth blocks, the error of the block between its left and right
// neighbours on the path (until the right one is known, with its right side
// flat, so that the kept paths compare fairly); the row above is final, the
// row below stands as the means hold it (the previous reconstruction), and
// the bits of each residual below are counted with the reconstruction above
// it. Each segment ends on its cheapest path.
struct MeanSearch {
  const PlaneSource* src = nullptr;
  int p = 0;
  const uint8_t* codes = nullptr;
  int32_t quant_shift = 0;
  const RateModel* rates = nullptr;
  double lambda = 1;
  MeanPlane* means = nullptr;
  size_t kept = 4;  // reconstructions kept at each block, at most mean_states

  int32_t segments() const { return (src->bx + mean_segment - 1) / mean_segment; }

  // Chooses the means of segment `s` of block row i.
  void segment(int32_t i, int32_t s) const;
};

void MeanSearch::segment(int32_t i, int32_t seg) const {
  const PlaneSource& source = *src;
  const double w = plane_weight[p];
  const int32_t step = 1 << quant_shift;
  const int32_t bx = source.bx, by = source.by;
  const int32_t j0 = seg * mean_segment, j1 = std::min(bx, j0 + mean_segment);
  int16_t* m = means->values.data();

  struct State {
    int32_t r;       // the block's reconstruction
    int32_t back;    // the state of the block to the left
    double cost;     // of the path, `pending` included
    double pending;  // a smooth block's own error, its right side taken flat until that is known
  };
  // Local position u = j - j0 + 2: u = 1 is the block before the segment
  // (decided already), u = 0 the one before that (whose code its error
  // reads), u = j1 - j0 + 2 the one after the segment.
  constexpr size_t span = mean_segment + 3;
  std::array<std::array<State, mean_states>, span> states;
  std::array<int32_t, span> counts{};
  std::array<std::array<int16_t, 16>, span> row_samples;
  // Per block: whether it is smooth, and the means its sides above and
  // below take when it is (-1: its own).
  std::array<uint8_t, span> row_smooth{};
  std::array<int32_t, span> side_above{}, side_below{};
  const auto is_smooth = [&](int32_t y, int32_t x) { return codes[at(bx, y, x)] == code_smooth; };
  const auto below_bits = [&](size_t k, int32_t prediction) {
    return rates->residual_bits(
        quantise_residual(source.rounded_mean(k) - prediction, prediction, quant_shift).residual, p);
  };
  const auto local = [&](int32_t j) { return static_cast<size_t>(j - j0 + 2); };
  // The error of smooth block j of the row with its own mean `own` and the
  // means `left` and `right` of its row neighbours (used only where they are
  // smooth).
  const auto row_error = [&](int32_t j, int32_t own, int32_t left, int32_t right) {
    const size_t u = local(j);
    SmoothNeighbours n;
    n.above = side_above[u] < 0 ? own : side_above[u];
    n.below = side_below[u] < 0 ? own : side_below[u];
    n.left = j > 0 && row_smooth[u - 1] ? left : own;
    n.right = j + 1 < bx && row_smooth[u + 1] ? right : own;
    return smooth_block_error(own, n, row_samples[u].data());
  };
  int16_t above_x[16], below_x[16];

  for (int32_t j = std::max(0, j0 - 2); j < std::min(bx, j1 + 1); ++j) {
    const size_t u = local(j);
    const size_t k = at(bx, i, j);
    row_smooth[u] = codes[k] == code_smooth;
    if (j < j0 || j >= j1) continue;
    source.block(i, j, row_samples[u].data());
    side_above[u] = i > 0 && is_smooth(i - 1, j) ? m[k - static_cast<size_t>(bx)] : -1;
    side_below[u] = i + 1 < by && is_smooth(i + 1, j) ? m[k + static_cast<size_t>(bx)] : -1;
  }
  if (j0 > 0) {
    // The block before the segment, as decided.
    const size_t k = at(bx, i, j0 - 1);
    source.block(i, j0 - 1, row_samples[1].data());
    side_above[1] = i > 0 && is_smooth(i - 1, j0 - 1) ? m[k - static_cast<size_t>(bx)] : -1;
    side_below[1] = i + 1 < by && is_smooth(i + 1, j0 - 1) ? m[k + static_cast<size_t>(bx)] : -1;
    states[1][0] = {m[k], 0, 0, 0};
    counts[1] = 1;
  }
  for (int32_t j = j0; j < j1; ++j) {
    const size_t u = local(j);
    const size_t k = at(bx, i, j);
    const bool smooth = row_smooth[u];
    // The neighbours above and below that lean towards this block while it
    // is smooth: their error depends on its mean alone.
    const bool above_leans = smooth && side_above[u] >= 0;
    const bool below_leans = smooth && side_below[u] >= 0;
    SmoothNeighbours above_n{}, below_n{};
    if (above_leans) {
      source.block(i - 1, j, above_x);
      above_n = smooth_neighbours(codes, m, bx, by, i - 1, j);
    }
    if (below_leans) {
      source.block(i + 1, j, below_x);
      below_n = smooth_neighbours(codes, m, bx, by, i + 1, j);
    }
    const bool left_smooth = j > 0 && row_smooth[u - 1];
    // What a reconstruction r costs by itself: the error of its mean (not
    // smooth) or of the leaning neighbours (smooth), and the bits of the
    // residual below predicted from it.
    const auto own_cost = [&](int32_t r) {
      double d = 0;
      if (!smooth) {
        const double e = source.sums[k] / 16.0 - r;
        d = 16 * e * e;
      }
      if (above_leans) {
        above_n.below = r;
        d += smooth_block_error(m[k - static_cast<size_t>(bx)], above_n, above_x);
      }
      if (below_leans) {
        below_n.above = r;
        d += smooth_block_error(m[k + static_cast<size_t>(bx)], below_n, below_x);
      }
      double bits = 0;
      if (i + 1 < by) {
        const size_t below = k + static_cast<size_t>(bx);
        bits = below_bits(below, j == 0 ? r : (m[below - 1] + r) >> 1);
      }
      return w * d + lambda * bits;
    };

    const int32_t from_count = j == 0 ? 1 : counts[u - 1];
    struct Step {
      int32_t r;
      int32_t back;
      double cost;
      double pending;
    };
    Step next[4 * mean_states];
    size_t found = 0;
    // Costs that depend on r alone, for the reconstructions seen so far.
    int32_t seen_r[4 * mean_states];
    double seen_cost[4 * mean_states], seen_pending[4 * mean_states];
    size_t seen = 0;
    for (int32_t a = 0; a < from_count; ++a) {
      const State* prev = j == 0 ? nullptr : &states[u - 1][static_cast<size_t>(a)];
      const int32_t prediction = j == 0 ? (i == 0 ? 0 : m[k - static_cast<size_t>(bx)])
                                        : (i == 0 ? prev->r : (prev->r + m[k - static_cast<size_t>(bx)]) >> 1);
      const int32_t s0 = quantise_residual(source.rounded_mean(k) - prediction, prediction, quant_shift).residual;
      const int32_t tries[4] = {s0, s0 - 1, s0 + 1, 0};
      // The left block's error, now that both its row neighbours are known
      // (its left one from the path), replaces its flat estimate; the flat
      // one is its error when this block is not smooth.
      int32_t left_left = 0;
      if (left_smooth && j > 1) {
        left_left = u >= 3 ? states[u - 2][static_cast<size_t>(prev->back)].r : m[at(bx, i, j - 2)];
      }
      const double base = prev ? prev->cost - (smooth ? prev->pending : 0) : 0;
      for (int t = 0; t < 4; ++t) {
        const int32_t sr = tries[t];
        if (t == 3 && (s0 == 0 || s0 == 1 || s0 == -1)) continue;
        const int32_t r = prediction + sr * step;
        if (r < 0 || r > 255) continue;
        double c = base + lambda * rates->residual_bits(sr, p);
        if (left_smooth && smooth) c += w * row_error(j - 1, prev->r, left_left, r);
        size_t o = 0;
        while (o < seen && seen_r[o] != r) ++o;
        if (o == seen) {
          seen_r[o] = r;
          seen_cost[o] = own_cost(r);
          seen_pending[o] = smooth && !left_smooth ? w * row_error(j, r, 0, r) : 0;
          ++seen;
        }
        const double pending = smooth && left_smooth ? w * row_error(j, r, prev->r, r) : seen_pending[o];
        c += seen_cost[o] + pending;
        size_t n = 0;
        while (n < found && next[n].r != r) ++n;
        if (n == found) {
          next[found++] = {r, a, c, pending};
        } else if (c < next[n].cost) {
          next[n] = {r, a, c, pending};
        }
      }
    }
    // The cheapest few, in a stable order.
    for (size_t n = 1; n < found; ++n) {
      const Step v = next[n];
      size_t at_n = n;
      for (; at_n > 0 && v.cost < next[at_n - 1].cost; --at_n) next[at_n] = next[at_n - 1];
      next[at_n] = v;
    }
    const size_t keep = std::min(found, kept);
    for (size_t n = 0; n < keep; ++n) states[u][n] = {next[n].r, next[n].back, next[n].cost, next[n].pending};
    counts[u] = static_cast<int32_t>(keep);
  }
  // The cheapest path, back from the segment's end.
  int32_t best = 0;
  for (int32_t j = j1 - 1; j >= j0; --j) {
    const State& st = states[local(j)][static_cast<size_t>(best)];
    m[at(bx, i, j)] = static_cast<int16_t>(st.r);
    best = st.back;
  }
}

// Chooses the means of the sampled rows of a plane, one segment after the
// other; returns the sampled rows' cost with the final means.
double choose_means(const MeanSearch& search, RowSample sample) {
  for (int32_t i = 0; i < search.src->by; ++i) {
    if (!sample.takes(i)) continue;
    for (int32_t s = 0; s < search.segments(); ++s) search.segment(i, s);
  }
  return plane_cost(*search.src, search.p, search.codes, search.quant_shift, *search.rates, search.lambda, sample,
                    *search.means);
}

// Chooses every mean of the planes of `searches` with their rows side by
// side: each row is a task, and segment s of row i waits until row i - 1 has
// finished segment s + 1 (or the row). The pool takes its tasks in order, so
// the row a task waits for has been taken before it. Leaves each plane's
// cost in `costs`.
void choose_means_in_rows(const RdJob& job, const std::vector<MeanSearch>& searches, double* costs) {
  std::vector<size_t> first_row(searches.size() + 1, 0);
  for (size_t n = 0; n < searches.size(); ++n) {
    first_row[n + 1] = first_row[n] + static_cast<size_t>(searches[n].src->by);
  }
  // Segments finished in each row, each on a cache line of its own: the row
  // below reads it while the row above writes its neighbour's.
  struct alignas(64) Progress {
    std::atomic<int32_t> segments{0};
  };
  std::vector<Progress> done(first_row.back());
  job.pool->run(
      first_row.back(),
      [&](size_t task) {
        const size_t n =
            static_cast<size_t>(std::upper_bound(first_row.begin(), first_row.end(), task) - first_row.begin()) - 1;
        const MeanSearch& search = searches[n];
        const auto i = static_cast<int32_t>(task - first_row[n]);
        const int32_t segments = search.segments();
        for (int32_t s = 0; s < segments; ++s) {
          if (i > 0) {
            const int32_t needed = std::min(segments, s + 2);
            while (done[task - 1].segments.load(std::memory_order_acquire) < needed && !job.stop_asked()) {
              std::this_thread::yield();
            }
          }
          if (job.stop_asked()) {
            done[task].segments.store(segments, std::memory_order_release);
            return;
          }
          try {
            search.segment(i, s);
          } catch (...) {
            // The row below must not wait for a row that will not finish.
            done[task].segments.store(segments, std::memory_order_release);
            throw;
          }
          done[task].segments.store(s + 1, std::memory_order_release);
        }
      },
      thread_count(job.threads));
  job.parallel_for(static_cast<int64_t>(searches.size()), [&](int64_t begin, int64_t end) {
    for (int64_t n = begin; n < end; ++n) {
      const MeanSearch& m = searches[static_cast<size_t>(n)];
      costs[n] = plane_cost(*m.src, m.p, m.codes, m.quant_shift, *m.rates, m.lambda, RowSample{}, *m.means);
    }
  });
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
    std::array<double, 3> part{};
    std::array<MeanPlane, 3> means;
    RateModel rates;
  };
  std::array<Trial, shifts> trials;
  // A trial starts from every mean reconstructed plainly at its shift, with
  // the code lengths of those residuals; each plane's means are then chosen
  // by themselves, so that a trial's three planes run in parallel too.
  const auto set_up = [&](int32_t q) {
    std::array<RdPlane, 3> trial;
    for (size_t p = 0; p < 3; ++p) {
      trial[p].blocks_x = planes[p].blocks_x;
      trial[p].blocks_y = planes[p].blocks_y;
      trial[p].tile = planes[p].tile;
      trial[p].codes = planes[p].codes;
      trial[p].means = compute_block_means(*sources[p].samples, sources[p].bx, sources[p].by);
      reconstruct_means(trial[p].means, q);
    }
    Trial& t = trials[static_cast<size_t>(q)];
    t.rates = measure_rates({&trial[0], &trial[1], &trial[2]}, q);
    t.means = {std::move(trial[0].means), std::move(trial[1].means), std::move(trial[2].means)};
  };
  const auto search_of = [&](int32_t q, size_t p) {
    Trial& t = trials[static_cast<size_t>(q)];
    return MeanSearch{&sources[p],
                      static_cast<int>(p),
                      planes[p].codes.data(),
                      q,
                      &t.rates,
                      job.lambda,
                      &t.means[p],
                      std::min(job.effort.mean_states, mean_states)};
  };
  const auto run = [&](const int32_t* qs, int64_t count, RowSample sample) {
    job.parallel_for(count, [&](int64_t begin, int64_t end) {
      for (int64_t n = begin; n < end && !job.stop_asked(); ++n) set_up(qs[n]);
    });
    if (sample.every == 1) {
      // Whole planes: every plane of every trial together, row beside row.
      std::vector<MeanSearch> searches;
      for (int64_t n = 0; n < 3 * count; ++n) searches.push_back(search_of(qs[n / 3], static_cast<size_t>(n % 3)));
      std::vector<double> costs(searches.size());
      choose_means_in_rows(job, searches, costs.data());
      for (int64_t n = 0; n < 3 * count; ++n)
        trials[static_cast<size_t>(qs[n / 3])].part[n % 3] = costs[static_cast<size_t>(n)];
    } else {
      job.parallel_for(3 * count, [&](int64_t begin, int64_t end) {
        for (int64_t n = begin; n < end && !job.stop_asked(); ++n) {
          trials[static_cast<size_t>(qs[n / 3])].part[static_cast<size_t>(n % 3)] =
              choose_means(search_of(qs[n / 3], static_cast<size_t>(n % 3)), sample);
        }
      });
    }
    for (int64_t n = 0; n < count; ++n) {
      Trial& t = trials[static_cast<size_t>(qs[n])];
      t.total = t.part[0] + t.part[1] + t.part[2];
    }
  };
  std::array<int32_t, shifts> all;
  for (int32_t q = 0; q < shifts; ++q) all[static_cast<size_t>(q)] = q;
  run(all.data(), shifts, shift_sample);
  if (job.stop_asked()) return -1;
  std::array<int32_t, shifts> order;
  for (int32_t q = 0; q < shifts; ++q) order[static_cast<size_t>(q)] = q;
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return trials[static_cast<size_t>(a)].total < trials[static_cast<size_t>(b)].total;
  });
  const int64_t finalists =
      job.effort.runner_up && trials[static_cast<size_t>(order[1])].total <=
                                  (1 + runner_up_margin) * trials[static_cast<size_t>(order[0])].total
          ? 2
          : 1;
  run(order.data(), finalists, RowSample{});
  if (job.stop_asked()) return -1;
  int32_t chosen = order[0];
  if (finalists == 2 && trials[static_cast<size_t>(order[1])].total < trials[static_cast<size_t>(chosen)].total) {
    chosen = order[1];
  }
  for (size_t p = 0; p < 3; ++p) planes[p].means = std::move(trials[static_cast<size_t>(chosen)].means[p]);
  return chosen;
}

}  // namespace tolm
