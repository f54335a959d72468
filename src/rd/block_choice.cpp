// SPDX-License-Identifier: BSD-3-Clause
#include "rd/block_choice.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "format/block_codes.h"
#include "format/reconstruct.h"

namespace tolm {
namespace {

// The coefficient shifts tried, and the block rows they are scored on: one
// in eight.

struct Option {
  // Cleared for all ten codes at each block; a coded entry stays false when coded_choices offers
  // no fit under that code, and the selection loops then pass over it.
  bool valid = false;
  double cost = 0;  // weighted distortion plus lambda x bits of the block's data
  // Stays empty for the smooth and raw codes; for a coded block it holds the terms that are stored
  // in the plane if this option wins.
  std::array<Term, 8> terms{};
};

// The inputs that stay the same for every block of one plane within a pass. The pointers are
// borrowed, so what they point to must outlive the parallel loops that use the context.
struct ChoiceContext {
  const PlaneSource* src = nullptr;
  const RdCodebook* codebook = nullptr;
  const RateModel* rates = nullptr;
  double lambda = 1;
  int32_t coef_shift = 2;
};

// The best option of each block code for block (i, j) of plane p, against
// the codes of `snapshot` for every other block.
void block_options(const ChoiceContext& c, int p, const RdPlane& plane, const uint8_t* snapshot,
                   const CandidateView& candidates, int32_t i, int32_t j, std::array<Option, 10>& out) {
  const PlaneSource& src = *c.src;
  const double w = plane_weight[p];
  const int16_t* means = plane.means.values.data();
  const size_t k = at(src.bx, i, j);
  for (Option& o : out) o.valid = false;

  // The smooth neighbours lean towards this block only while it is smooth.
  double near_if_smooth = 0, near_otherwise = 0;
  // This block's choice also changes the error of its smooth neighbours, so that error is summed
  // twice: as it would be with this block smooth, and as it would be with any other code.
  // Neighbours that are not smooth are left out.
  for_each_neighbour(src, i, j, [&](int32_t y, int32_t x) {
    const size_t nk = at(src.bx, y, x);
    if (snapshot[nk] != code_smooth) return;
    SmoothNeighbours n = smooth_neighbours(snapshot, means, src.bx, src.by, y, x);
    // Picks the side of the neighbour that faces this block: for the neighbour in the row above (y
    // < i) that is its `below`. Being a reference into n, each assignment to it changes what the
    // next smooth_block_error sees.
    int32_t& side = y < i ? n.below : y > i ? n.above : x < j ? n.right : n.left;
    int16_t xs[16];
    src.block(y, x, xs);
    side = means[k];
    near_if_smooth += smooth_block_error(means[nk], n, xs);
    // With this block not smooth, the neighbour's own mean stands in on that side.
    side = means[nk];
    near_otherwise += smooth_block_error(means[nk], n, xs);
  });

  int16_t x[16];
  src.block(i, j, x);
  // The bits of the code itself are in none of these costs; best_luma_code and best_chroma_codes
  // add them, since luminance codes are priced singly and chroma codes in pairs.
  out[code_smooth] = {
      true,
      w * (smooth_block_error(means[k], smooth_neighbours(snapshot, means, src.bx, src.by, i, j), x) + near_if_smooth),
      {}};
  // Raw is charged no distortion of its own, only its fixed bits and what the neighbours lose by
  // this block not being smooth.
  out[code_raw] = {true, w * near_otherwise + c.lambda * raw_block_bits, {}};
  CodedChoice coded[8];
  const int count = coded_choices(candidates, x, means[k], *c.codebook, *c.rates,
                                  BlockCostSettings{c.lambda, w, c.coef_shift}, coded);
  for (int q = 0; q < count; ++q) {
    const CodedChoice& ch = coded[q];
    // The plane weight went in with BlockCostSettings, so ch.distortion is added without a further
    // w, unlike the neighbours' error.
    out[static_cast<size_t>(ch.n)] = {true, ch.distortion + c.lambda * ch.bits + w * near_otherwise, ch.terms};
  }
}

}  // namespace

void find_plane_candidates(const RdJob& job, int p, const RdPlane& plane, const RdCodebook& codebook,
                           PlaneCandidates& pc) {
  const PlaneSource& src = (*job.sources)[static_cast<size_t>(p)];
  const double lambda = job.lambda;
  pc.rows.resize(static_cast<size_t>(src.by));
  // Blocks skipped below keep offset 0 and found 0, so both arrays can be indexed for any block.
  pc.offset.assign(plane.count(), 0);
  pc.found.assign(plane.count(), 0);
  const double w = plane_weight[p];
  const PursuitSettings ps = pursuit_settings(job, w);
  job.parallel_for(src.by, [&](int64_t begin, int64_t end) {
    CandidateTerm terms[max_candidate_terms];
    for (auto i = static_cast<int32_t>(begin); i < end && !job.stop_asked(); ++i) {
      std::vector<CandidateTerm>& row = pc.rows[static_cast<size_t>(i)];
      for (int32_t j = 0; j < src.bx; ++j) {
        const size_t k = at(src.bx, i, j);
        int16_t x[16];
        int32_t dev[16];
        const int32_t energy = src.deviations(i, j, plane.means.values[k], x, dev);
        // Even removing all the block's error would not pay for the fewest bits counted here. With
        // w = 1, energy = 100 and lambda = 2, the block is skipped once the two bit counts sum to
        // more than 50.
        if (w * energy < lambda * (least_coded_bits + job.effort.search_bits)) continue;
        BlockCandidates found;
        find_candidates(dev, codebook, ps, found);
        const size_t count = pack_candidates(found, terms, pc.found[k]);
        // Read before the insert, so it is the start of this block's terms: if the row holds 5
        // terms and this block adds 3, its offset is 5 and the next block's is 8. Each row has its
        // own vector, so shares never append to the same one.
        pc.offset[k] = static_cast<uint32_t>(row.size());
        row.insert(row.end(), terms, terms + count);
      }
      // The rows are kept through all the choice passes, so spare capacity is given back here.
      row.shrink_to_fit();
    }
  });
}

namespace {

// The cheapest code of luminance block (i, j) against the codes of
// `snapshot`, with its cost; leaves the options in `options`.
int best_luma_code(const ChoiceContext& c, const RdPlane& plane, const uint8_t* snapshot, const CandidateView& view,
                   int32_t i, int32_t j, std::array<Option, 10>& options, double& best_cost) {
  const RateModel& rates = *c.rates;
  block_options(c, 0, plane, snapshot, view, i, j, options);
  int best = -1;
  best_cost = HUGE_VAL;
  // Smooth and raw are valid for every block, so at least two codes compete. The strict comparison
  // below leaves a tie with the lower code.
  for (int code = 0; code < 10; ++code) {
    if (!options[static_cast<size_t>(code)].valid) continue;
    // The smooth code has its own length in the rate model, apart from the table the other codes
    // use.
    const double bits = code == code_smooth ? rates.y_code_zero : rates.code[static_cast<size_t>(code)];
    const double cost = options[static_cast<size_t>(code)].cost + c.lambda * bits;
    if (cost < best_cost) {
      best_cost = cost;
      best = code;
    }
  }
  return best;
}

// The cheapest pair of codes of the colour-difference blocks at (i, j): they
// share one code-pair symbol.
struct PairChoice {
  int b = 0, r = 0;
  double cost = HUGE_VAL;
};

// The planes' own costs are independent, but the symbol's length depends on both codes, so every
// valid pair is tried. With lambda 1, first-plane options costing 10 and 12 and pair symbols of 6
// and 3 bits give 16 and 15: the option dearer by itself wins.
PairChoice best_chroma_codes(const ChoiceContext& cb, const ChoiceContext& cr, const RdPlane& pb, const RdPlane& pr,
                             const uint8_t* snap_b, const uint8_t* snap_r, const CandidateView& view_b,
                             const CandidateView& view_r, int32_t i, int32_t j, std::array<Option, 10>& ob,
                             std::array<Option, 10>& orr) {
  const RateModel& rates = *cb.rates;
  block_options(cb, 1, pb, snap_b, view_b, i, j, ob);
  block_options(cr, 2, pr, snap_r, view_r, i, j, orr);
  PairChoice best;
  for (int a = 0; a < 10; ++a) {
    if (!ob[static_cast<size_t>(a)].valid) continue;
    for (int b = 0; b < 10; ++b) {
      if (!orr[static_cast<size_t>(b)].valid) continue;
      // Two zero codes take the separate pair_zero length; codes 0 and 3, say, look up
      // make_code_pair(0, 3).
      const double bits = a == 0 && b == 0
                              ? rates.pair_zero
                              : rates.code[make_code_pair(static_cast<uint8_t>(a), static_cast<uint8_t>(b))];
      const double cost = ob[static_cast<size_t>(a)].cost + orr[static_cast<size_t>(b)].cost + cb.lambda * bits;
      if (cost < best.cost) best = {a, b, cost};
    }
  }
  return best;
}

}  // namespace

// One pass over the blocks of the three planes in two colours of a
// checkerboard: the blocks of one colour read only the codes of the other,
// so they are decided independently (and in parallel) against a snapshot.
void choice_pass(const RdJob& job, const RdCodebook& codebook, const RateModel& rates, int32_t coef_shift,
                 const std::array<PlaneCandidates, 3>& candidates, std::array<RdPlane, 3>& planes) {
  const std::array<PlaneSource, 3>& sources = *job.sources;
  const ChoiceContext base{nullptr, &codebook, &rates, job.lambda, coef_shift};
  // Luminance.
  {
    ChoiceContext c = base;
    c.src = &sources[0];
    RdPlane& plane = planes[0];
    for (int colour = 0; colour < 2; ++colour) {
      // Copied anew for each colour, so the second colour sees what the first has just decided.
      // The shares write plane.codes while others are still deciding, so reading the copy keeps
      // the result independent of their timing.
      const std::vector<uint8_t> snapshot = plane.codes;
      job.parallel_for(plane.blocks_y, [&](int64_t begin, int64_t end) {
        std::array<Option, 10> options;
        for (auto i = static_cast<int32_t>(begin); i < end && !job.stop_asked(); ++i) {
          // Colour 0 visits columns 0, 2, 4 in even rows and 1, 3, 5 in odd rows; colour 1 visits
          // the rest.
          for (int32_t j = (i + colour) & 1; j < plane.blocks_x; j += 2) {
            const size_t k = at(plane.blocks_x, i, j);
            double cost;
            const int best = best_luma_code(c, plane, snapshot.data(), candidates[0].at(k, i), i, j, options, cost);
            plane.codes[k] = static_cast<uint8_t>(best);
            // The options still describe this block, as the next call overwrites them. plane.terms
            // must already have one entry per block; choose_coef_shift sizes it before the first
            // pass.
            plane.terms[k] = options[static_cast<size_t>(best)].terms;
          }
        }
      });
    }
  }
  // The colour differences, each position's two codes chosen together.
  {
    ChoiceContext cb = base, cr = base;
    cb.src = &sources[1];
    cr.src = &sources[2];
    RdPlane& pb = planes[1];
    RdPlane& pr = planes[2];
    for (int colour = 0; colour < 2; ++colour) {
      const std::vector<uint8_t> snap_b = pb.codes, snap_r = pr.codes;
      // Bounds and index come from the first chroma plane and serve both, so the two must have the
      // same block grid.
      job.parallel_for(pb.blocks_y, [&](int64_t begin, int64_t end) {
        std::array<Option, 10> ob, orr;
        for (auto i = static_cast<int32_t>(begin); i < end && !job.stop_asked(); ++i) {
          for (int32_t j = (i + colour) & 1; j < pb.blocks_x; j += 2) {
            const size_t k = at(pb.blocks_x, i, j);
            const PairChoice best = best_chroma_codes(cb, cr, pb, pr, snap_b.data(), snap_r.data(),
                                                      candidates[1].at(k, i), candidates[2].at(k, i), i, j, ob, orr);
            pb.codes[k] = static_cast<uint8_t>(best.b);
            pb.terms[k] = ob[static_cast<size_t>(best.b)].terms;
            pr.codes[k] = static_cast<uint8_t>(best.r);
            pr.terms[k] = orr[static_cast<size_t>(best.r)].terms;
          }
        }
      });
    }
  }
}

// A smooth block's error can enter its own cost and its neighbours' too, so the total is a score
// for comparing shifts, not the cost of the planes.
double sampled_choice_cost(const RdJob& job, const RdCodebook& codebook, const RateModel& rates, int32_t coef_shift,
                           const std::array<PlaneCandidates, 3>& candidates, const std::array<RdPlane, 3>& planes,
                           int32_t every) {
  const std::array<PlaneSource, 3>& sources = *job.sources;
  ChoiceContext c{&sources[0], &codebook, &rates, job.lambda, coef_shift};
  ChoiceContext cb = c, cr = c;
  cb.src = &sources[1];
  cr.src = &sources[2];
  // Rounded up so that a last partial group still gives a row: 17 rows with `every` = 8 give 3,
  // namely rows 0, 8 and 16.
  const int32_t luma_rows = (planes[0].blocks_y + every - 1) / every;
  const int32_t chroma_rows = (planes[1].blocks_y + every - 1) / every;
  // One slot per sampled row, added up in row order at the end, so the floating-point sum does not
  // vary with how the rows were shared out.
  std::vector<double> row_cost(static_cast<size_t>(luma_rows + chroma_rows), 0.0);
  job.parallel_for(luma_rows + chroma_rows, [&](int64_t begin, int64_t end) {
    std::array<Option, 10> ob, orr;
    for (int64_t r = begin; r < end && !job.stop_asked(); ++r) {
      double sum = 0;
      if (r < luma_rows) {
        const auto i = static_cast<int32_t>(r * every);
        const RdPlane& plane = planes[0];
        for (int32_t j = 0; j < plane.blocks_x; ++j) {
          double cost;
          // Nothing is written to the planes here, so their codes serve directly as the snapshot
          // and both checkerboard colours can be scored in one go.
          best_luma_code(c, plane, plane.codes.data(), candidates[0].at(at(plane.blocks_x, i, j), i), i, j, ob, cost);
          sum += cost;
        }
      } else {
        // Chroma rows follow the luminance rows in the numbering: with 3 luminance rows and
        // `every` = 8, r = 4 is chroma row 8.
        const auto i = static_cast<int32_t>((r - luma_rows) * every);
        const RdPlane& pb = planes[1];
        const RdPlane& pr = planes[2];
        for (int32_t j = 0; j < pb.blocks_x; ++j) {
          const size_t k = at(pb.blocks_x, i, j);
          sum += best_chroma_codes(cb, cr, pb, pr, pb.codes.data(), pr.codes.data(), candidates[1].at(k, i),
                                   candidates[2].at(k, i), i, j, ob, orr)
                     .cost;
        }
      }
      row_cost[static_cast<size_t>(r)] = sum;
    }
  });
  double total = 0;
  for (double v : row_cost) total += v;
  return total;
}

Status choose_coef_shift(const RdJob& job, const RdCodebook& codebook, const std::array<PlaneCandidates, 3>& candidates,
                         EncoderSettings& settings, std::array<RdPlane, 3>& planes) {
  // Each shift is scored by the cheapest choices of a sample of the block
  // rows; the first pass is then made with the best.
  const RateModel rates = measure_rates(plane_pointers(planes), settings.quant_shift);
  double best = HUGE_VAL;
  const RdEffort& e = job.effort;
  // Stands when the range holds a single shift: the loop condition then fails at once and no
  // scoring is done.
  int32_t chosen = std::clamp(2, e.coef_shift_lo, e.coef_shift_hi);
  for (int32_t u = e.coef_shift_lo; u <= e.coef_shift_hi && e.coef_shift_lo < e.coef_shift_hi; ++u) {
    const double cost = sampled_choice_cost(job, codebook, rates, u, candidates, planes, e.coef_shift_every);
    // A stopped scoring leaves rows at zero and so a total that is too low; it must be discarded
    // before the comparison.
    if (job.stop_asked()) return encode_cancelled();
    if (cost < best) {
      best = cost;
      chosen = u;
    }
  }
  settings.coef_shift = static_cast<uint8_t>(chosen);
  // The seed fills in codes and means but not terms, and choice_pass writes terms by index.
  for (RdPlane& plane : planes) plane.terms.resize(plane.count());
  choice_pass(job, codebook, rates, chosen, candidates, planes);
  // A stopped pass may have updated only some of the blocks, so the planes must not be used after
  // this return.
  if (job.stop_asked()) return encode_cancelled();
  return Status();
}

}  // namespace tolm
