#include "rd/encode.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "encoder/encode.h"
#include "encoder/stream_assembly.h"
#include "format/block_codes.h"
#include "format/means.h"
#include "format/reconstruct.h"
#include "io/memory.h"
#include "io/tasks.h"
#include "rd/model.h"
#include "rd/search.h"
#include "selfsim/codebook.h"

namespace tolm {
namespace {

// Squared errors of the colour-difference planes count at this weight
// against those of luminance (one of their samples covers four pixels, but
// the eye and PSNR-Y care far less about them).
constexpr double plane_weight[3] = {1.0, 0.4, 0.4};

// The largest mean quantiser shift tried: steps of up to 32 serve the lowest
// rates (the decoder takes shifts up to 8).
constexpr int32_t largest_quant_shift = 5;

// Bits below which no coded block can pay: a block code, the 16-bit term
// descriptor and one magnitude step.
constexpr double least_coded_bits = first_term_bits + 1;

// What the planes are coded from: samples, exact block sums.
struct PlaneSource {
  const SamplePlane* samples = nullptr;
  int32_t bx = 0, by = 0;
  std::vector<int32_t> sums;  // of the 16 samples of each block

  int32_t rounded_mean(size_t k) const { return (sums[k] + 8) / 16; }
  void block(int32_t i, int32_t j, int16_t* out) const {
    for (int32_t r = 0; r < 4; ++r) {
      const SamplePlane::Sample* row = samples->row(4 * i + r) + 4 * j;
      for (int32_t c = 0; c < 4; ++c) out[4 * r + c] = row[c];
    }
  }
};

PlaneSource make_source(const SamplePlane& samples, PlaneGeometry blocks) {
  PlaneSource s;
  s.samples = &samples;
  s.bx = blocks.x;
  s.by = blocks.y;
  s.sums.resize(static_cast<size_t>(blocks.x) * static_cast<size_t>(blocks.y));
  for (int32_t i = 0; i < blocks.y; ++i) {
    for (int32_t j = 0; j < blocks.x; ++j) {
      int16_t v[16];
      s.block(i, j, v);
      int32_t sum = 0;
      for (int16_t x : v) sum += x;
      s.sums[static_cast<size_t>(i) * static_cast<size_t>(blocks.x) + static_cast<size_t>(j)] = sum;
    }
  }
  return s;
}

// Whether the caller has asked the encode to stop: no further pass, and no
// further row of blocks in a pass, is started once it has.
bool stop_asked(const std::atomic<bool>* cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

size_t at(int32_t bx, int32_t i, int32_t j) {
  return static_cast<size_t>(i) * static_cast<size_t>(bx) + static_cast<size_t>(j);
}

// Squared error of block (i, j) rebuilt as a smooth block from `codes` and
// `means`.
double smooth_error(const PlaneSource& src, const uint8_t* codes, const int16_t* means, int32_t i, int32_t j) {
  int16_t x[16];
  src.block(i, j, x);
  return smooth_block_error(means[at(src.bx, i, j)], smooth_neighbours(codes, means, src.bx, src.by, i, j), x);
}

// The four neighbours of a block inside the plane.
template <class F>
void for_each_neighbour(const PlaneSource& src, int32_t i, int32_t j, F&& f) {
  if (i > 0) f(i - 1, j);
  if (i + 1 < src.by) f(i + 1, j);
  if (j > 0) f(i, j - 1);
  if (j + 1 < src.bx) f(i, j + 1);
}

// -- block means ---------------------------------------------------------------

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

// Chooses every mean residual of a plane in raster order by its cost: its
// own bits, the distortion its reconstruction brings and the bits of the
// right and lower neighbours' residuals predicted from it. `means` holds the
// previous reconstruction on entry (standing in for blocks not yet decided)
// and the new one on return. Returns the plane's cost with the final means.
double choose_means(const PlaneSource& src, int p, const uint8_t* codes, int32_t quant_shift, const RateModel& rates,
                    double lambda, MeanPlane& means) {
  const double w = plane_weight[p];
  const int32_t step = 1 << quant_shift;
  int16_t* m = means.values.data();
  auto neighbour_bits = [&](size_t k, int32_t prediction) {
    return rates.residual_bits(quantise_residual(src.rounded_mean(k) - prediction, prediction, quant_shift).residual,
                               p);
  };
  SmoothGroup group;
  for (int32_t i = 0; i < src.by; ++i) {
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

// -- block choices -------------------------------------------------------------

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

struct Option {
  bool valid = false;
  double cost = 0;  // weighted distortion plus lambda x bits of the block's data
  std::array<Term, 8> terms{};
};

struct ChoiceContext {
  const PlaneSource* src = nullptr;
  const RdCodebook* codebook = nullptr;
  const RateModel* rates = nullptr;
  double lambda = 1;
  int32_t coef_shift = 2;
  const std::atomic<bool>* cancel = nullptr;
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
  for_each_neighbour(src, i, j, [&](int32_t y, int32_t x) {
    const size_t nk = at(src.bx, y, x);
    if (snapshot[nk] != code_smooth) return;
    SmoothNeighbours n = smooth_neighbours(snapshot, means, src.bx, src.by, y, x);
    int32_t& side = y < i ? n.below : y > i ? n.above : x < j ? n.right : n.left;
    int16_t xs[16];
    src.block(y, x, xs);
    side = means[k];
    near_if_smooth += smooth_block_error(means[nk], n, xs);
    side = means[nk];
    near_otherwise += smooth_block_error(means[nk], n, xs);
  });

  int16_t x[16];
  src.block(i, j, x);
  out[code_smooth] = {
      true,
      w * (smooth_block_error(means[k], smooth_neighbours(snapshot, means, src.bx, src.by, i, j), x) + near_if_smooth),
      {}};
  out[code_raw] = {true, w * near_otherwise + c.lambda * raw_block_bits, {}};
  CodedChoice coded[8];
  const int count = coded_choices(candidates, x, means[k], *c.codebook, *c.rates,
                                  BlockCostSettings{c.lambda, w, c.coef_shift}, coded);
  for (int q = 0; q < count; ++q) {
    const CodedChoice& ch = coded[q];
    out[static_cast<size_t>(ch.n)] = {true, ch.distortion + c.lambda * ch.bits + w * near_otherwise, ch.terms};
  }
}

// One pass over the blocks of the three planes in two colours of a
// checkerboard: the blocks of one colour read only the codes of the other,
// so they are decided independently (and in parallel) against a snapshot.
void choice_pass(const ChoiceContext& base, const std::array<PlaneSource, 3>& sources,
                 const std::array<PlaneCandidates, 3>& candidates, std::array<RdPlane, 3>& planes, WorkerPool& pool,
                 int threads) {
  const RateModel& rates = *base.rates;
  const double lambda = base.lambda;
  // Luminance.
  {
    ChoiceContext c = base;
    c.src = &sources[0];
    RdPlane& plane = planes[0];
    for (int colour = 0; colour < 2; ++colour) {
      const std::vector<uint8_t> snapshot = plane.codes;
      parallel_for(pool, plane.blocks_y, threads, [&](int64_t begin, int64_t end) {
        std::array<Option, 10> options;
        for (auto i = static_cast<int32_t>(begin); i < end && !stop_asked(base.cancel); ++i) {
          for (int32_t j = (i + colour) & 1; j < plane.blocks_x; j += 2) {
            const size_t k = at(plane.blocks_x, i, j);
            block_options(c, 0, plane, snapshot.data(), candidates[0].at(k, i), i, j, options);
            int best = -1;
            double best_cost = HUGE_VAL;
            for (int code = 0; code < 10; ++code) {
              if (!options[static_cast<size_t>(code)].valid) continue;
              const double bits = code == code_smooth ? rates.y_code_zero : rates.code[static_cast<size_t>(code)];
              const double cost = options[static_cast<size_t>(code)].cost + lambda * bits;
              if (cost < best_cost) {
                best_cost = cost;
                best = code;
              }
            }
            plane.codes[k] = static_cast<uint8_t>(best);
            plane.terms[k] = options[static_cast<size_t>(best)].terms;
          }
        }
      });
    }
  }
  // The colour differences, each position's two codes chosen together: they
  // share one code-pair symbol.
  {
    ChoiceContext cb = base, cr = base;
    cb.src = &sources[1];
    cr.src = &sources[2];
    RdPlane& pb = planes[1];
    RdPlane& pr = planes[2];
    for (int colour = 0; colour < 2; ++colour) {
      const std::vector<uint8_t> snap_b = pb.codes, snap_r = pr.codes;
      parallel_for(pool, pb.blocks_y, threads, [&](int64_t begin, int64_t end) {
        std::array<Option, 10> ob, orr;
        for (auto i = static_cast<int32_t>(begin); i < end && !stop_asked(base.cancel); ++i) {
          for (int32_t j = (i + colour) & 1; j < pb.blocks_x; j += 2) {
            const size_t k = at(pb.blocks_x, i, j);
            block_options(cb, 1, pb, snap_b.data(), candidates[1].at(k, i), i, j, ob);
            block_options(cr, 2, pr, snap_r.data(), candidates[2].at(k, i), i, j, orr);
            int best_b = 0, best_r = 0;
            double best_cost = HUGE_VAL;
            for (int a = 0; a < 10; ++a) {
              if (!ob[static_cast<size_t>(a)].valid) continue;
              for (int b = 0; b < 10; ++b) {
                if (!orr[static_cast<size_t>(b)].valid) continue;
                const double bits = a == 0 && b == 0
                                        ? rates.pair_zero
                                        : rates.code[make_code_pair(static_cast<uint8_t>(a), static_cast<uint8_t>(b))];
                const double cost = ob[static_cast<size_t>(a)].cost + orr[static_cast<size_t>(b)].cost + lambda * bits;
                if (cost < best_cost) {
                  best_cost = cost;
                  best_b = a;
                  best_r = b;
                }
              }
            }
            pb.codes[k] = static_cast<uint8_t>(best_b);
            pb.terms[k] = ob[static_cast<size_t>(best_b)].terms;
            pr.codes[k] = static_cast<uint8_t>(best_r);
            pr.terms[k] = orr[static_cast<size_t>(best_r)].terms;
          }
        }
      });
    }
  }
}

// -- the file --------------------------------------------------------------------

// Every block of the planes as a decoder rebuilds it.
std::array<RebuiltPlane, 3> rebuild_planes(const std::array<PlaneSource, 3>& sources,
                                           const std::array<RdPlane, 3>& planes, const RdCodebook& codebook,
                                           int32_t coef_shift) {
  std::array<RebuiltPlane, 3> out;
  for (size_t p = 0; p < 3; ++p) {
    const PlaneSource& src = sources[p];
    const RdPlane& plane = planes[p];
    out[p].width = src.samples->width;
    out[p].height = src.samples->height;
    out[p].samples.assign(src.samples->samples.size(), 0);
    const int16_t* means = plane.means.values.data();
    for (int32_t i = 0; i < src.by; ++i) {
      for (int32_t j = 0; j < src.bx; ++j) {
        const size_t k = at(src.bx, i, j);
        const int code = plane.codes[k];
        int16_t v[16];
        if (code == code_smooth) {
          smooth_block(means[k], smooth_neighbours(plane.codes.data(), means, src.bx, src.by, i, j), v);
        } else if (code == code_raw) {
          src.block(i, j, v);
        } else {
          rebuild_coded(codebook, means[k], coef_shift, plane.terms[k].data(), code, v);
        }
        for (int32_t r = 0; r < 4; ++r) std::copy_n(v + 4 * r, 4, out[p].row(4 * i + r) + 4 * j);
      }
    }
  }
  return out;
}

double weighted_error(const std::array<PlaneSource, 3>& sources, const std::array<RebuiltPlane, 3>& rebuilt) {
  double total = 0;
  for (size_t p = 0; p < 3; ++p) {
    const SamplePlane::Samples& a = sources[p].samples->samples;
    const std::vector<int16_t>& b = rebuilt[p].samples;
    double sum = 0;
    for (size_t n = 0; n < a.size(); ++n) {
      const int32_t e = a[n] - std::clamp<int32_t>(b[n], 0, 255);
      sum += e * e;
    }
    total += plane_weight[p] * sum;
  }
  return total;
}

Result<std::vector<uint8_t>> write_file(const std::array<PlaneSource, 3>& sources, const std::array<RdPlane, 3>& planes,
                                        const EncoderSettings& settings, WorkerPool& pool) {
  std::array<std::vector<BlockRecord>, 3> records;
  std::array<PlaneRecords, 3> inputs;
  for (size_t p = 0; p < 3; ++p) {
    const RdPlane& plane = planes[p];
    const PlaneSource& src = sources[p];
    records[p].resize(plane.count());
    for (int32_t i = 0; i < src.by; ++i) {
      for (int32_t j = 0; j < src.bx; ++j) {
        const size_t k = at(src.bx, i, j);
        const uint8_t code = plane.codes[k];
        records[p][k].code = code;
        BlockRecord& r = records[p][static_cast<size_t>(search_position(i, j, src.bx, plane.tile))];
        r.kind = code;
        if (code == code_raw) {
          int16_t v[16];
          src.block(i, j, v);
          for (int n = 0; n < 16; ++n)
            r.raw[static_cast<size_t>(n)] = static_cast<uint8_t>(v[n]);  // samples are 0..255
        } else if (code != code_smooth) {
          r.terms = plane.terms[k];
        }
      }
    }
    sort_terms(records[p].data(), records[p].size());
    inputs[p] = PlaneRecords{&records[p], &plane.means};
  }
  return assemble_streams(inputs, settings, pool);
}

PursuitSettings pursuit_settings(double lambda, double weight) {
  PursuitSettings ps;
  ps.stop_energy = lambda * (extra_term_bits + 1) / weight;
  return ps;
}

// What coding every sixteenth row of luminance blocks costs with a codebook:
// each block's cheapest of staying flat at its mean, raw and its coded
// choices.
double window_sample_cost(const PlaneSource& src, const MeanPlane& means, const RdCodebook& codebook, double lambda,
                          const RateModel& rates, WorkerPool& pool, int threads, const std::atomic<bool>* cancel) {
  constexpr int32_t every = 16;
  const int32_t rows = (src.by + every - 1) / every;
  std::vector<double> row_cost(static_cast<size_t>(rows), 0.0);
  const PursuitSettings ps = pursuit_settings(lambda, plane_weight[0]);
  parallel_for(pool, rows, threads, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end && !stop_asked(cancel); ++r) {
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
          const int count =
              coded_choices(view, x, mean, codebook, rates, BlockCostSettings{lambda, 1.0, 2}, coded);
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

double rd_lambda(int quality) {
  quality = std::clamp(quality, 0, 100);
  // Equal steps of quality give roughly equal steps of PSNR: the squared
  // error a bit may buy doubles every 8 steps down, from 0.5 at 100 to about
  // 2900 at 0, which measures about 2.4 dB of PSNR-Y per 10 steps on photos
  // (from about 24 dB at 0 to 47 dB at 100).
  return 0.5 * std::exp2((100 - quality) / 8.0);
}

Result<std::vector<uint8_t>> encode_rate_distortion(RgbImage image, const EncodeOptions& options,
                                                    const KernelTable& kernels, RdOutcome* outcome) {
  TOLM_RETURN_IF_ERROR(check_image(image));
  Result<EncoderSettings> checked = checked_settings(options, image.width, image.height);
  if (!checked.ok()) return checked.status();
  EncoderSettings settings = checked.value();
  uint64_t blocks = 0;
  for (size_t p = 0; p < 3; ++p)
    blocks += static_cast<uint64_t>(settings.blocks[p].x) * static_cast<uint64_t>(settings.blocks[p].y);
  // Beside the standard encoder's seed: each block's candidates, its terms in
  // the decisions and the trial copies of them, its record and the file.
  const uint64_t needed =
      encode_memory_needed(settings, options.threads) +
      blocks * (sizeof(BlockCandidates) + 4 * sizeof(std::array<Term, 8>) + sizeof(BlockRecord) + 24) +
      sizeof(RdCodebook);
  TOLM_RETURN_IF_ERROR(check_memory(needed, options.memory_limit));
  const auto progress = [&](int percent) {
    if (options.progress) options.progress(percent);
  };
  const auto cancelled = [] { return Status::error(StatusCode::cancelled, "the encode was cancelled"); };
  const std::atomic<bool>* cancel = options.cancel;
  if (stop_asked(cancel)) return cancelled();

  try {
    crop_image(image, settings.width, settings.height);
    const double lambda = rd_lambda(options.rd_quality);
    // One set of threads serves every parallel step of the encode.
    WorkerPool pool(thread_count(options.threads));

    // The standard encoder's choices seed the first code lengths; its
    // smallest setting is the quickest and serves as well as any.
    auto ws = std::make_unique<EncoderWorkspace>();
    ws->keep_samples = true;
    EncoderSettings seed = settings;
    seed.quality = quality_for_level(4);
    derive_settings(seed);
    if (!encode_planes(view_of(image), seed, SearchMode::standard, kernels, options.threads, pool, {}, *ws, &image,
                       cancel)) {
      return cancelled();
    }
    progress(10);
    if (stop_asked(cancel)) return cancelled();

    const std::array<SamplePlane, 3> samples = std::move(ws->samples);
    std::array<PlaneSource, 3> sources;
    std::array<RdPlane, 3> planes;
    for (size_t p = 0; p < 3; ++p) {
      const PlaneGeometry b = settings.blocks[p];
      sources[p] = make_source(samples[p], b);
      RdPlane& plane = planes[p];
      plane.blocks_x = b.x;
      plane.blocks_y = b.y;
      plane.tile = settings.unit[p];
      plane.codes.resize(static_cast<size_t>(b.x) * static_cast<size_t>(b.y));
      plane.terms.resize(plane.codes.size());
      for (int32_t i = 0; i < b.y; ++i) {
        for (int32_t j = 0; j < b.x; ++j) {
          const size_t k = at(b.x, i, j);
          plane.codes[k] = ws->records[p][k].code;
          const BlockRecord& r = ws->records[p][static_cast<size_t>(search_position(i, j, b.x, plane.tile))];
          if (r.kind >= 1 && r.kind <= max_terms) plane.terms[k] = r.terms;
        }
      }
      plane.means = ws->means[p];
    }
    ws->records = {};

    // The mean quantiser shift: the one whose means cost least.
    const auto rd_planes = [&]() { return std::array<const RdPlane*, 3>{&planes[0], &planes[1], &planes[2]}; };
    // The shifts are tried independently, in parallel. A trial's means are
    // chosen against the mean residuals' code lengths alone, which the
    // terms do not change: its planes carry the block codes but no terms.
    {
      constexpr int32_t shifts = largest_quant_shift + 1;
      std::array<double, shifts> total{};
      std::array<std::array<MeanPlane, 3>, shifts> trial_means;
      parallel_for(pool, shifts, options.threads, [&](int64_t begin, int64_t end) {
        for (auto q = static_cast<int32_t>(begin); q < end && !stop_asked(cancel); ++q) {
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
            sum +=
                choose_means(sources[p], static_cast<int>(p), planes[p].codes.data(), q, rates, lambda, trial[p].means);
          }
          total[static_cast<size_t>(q)] = sum;
          trial_means[static_cast<size_t>(q)] = {std::move(trial[0].means), std::move(trial[1].means),
                                                 std::move(trial[2].means)};
        }
      });
      if (stop_asked(cancel)) return cancelled();
      size_t chosen = 0;
      double best = HUGE_VAL;
      for (size_t q = 0; q < shifts; ++q) {
        if (total[q] < best) {
          best = total[q];
          chosen = q;
        }
      }
      settings.quant_shift = static_cast<uint8_t>(chosen);
      for (size_t p = 0; p < 3; ++p) planes[p].means = std::move(trial_means[chosen][p]);
    }
    const int32_t q = settings.quant_shift;
    progress(15);
    if (stop_asked(cancel)) return cancelled();

    // The codebook window: the most active origin of either orientation, or
    // the centre, whichever codes a sample of the luminance blocks cheapest.
    const RateModel window_rates = measure_rates(rd_planes(), q);
    std::unique_ptr<RdCodebook> codebook;
    CodebookWindow window;
    {
      const int16_t* luma = planes[0].means.values.data();
      const int32_t bx = sources[0].bx, by = sources[0].by;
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
          seen |=
              tries[u].portrait == pl.portrait && tries[u].origin.x == pl.origin.x && tries[u].origin.y == pl.origin.y;
        }
        if (seen) continue;
        fill_window(luma, bx, by, pl.origin.x, pl.origin.y, pl.portrait, window);
        build_rd_codebook(window, kernels.pursuit, *trial);
        const double cost =
            window_sample_cost(sources[0], planes[0].means, *trial, lambda, window_rates, pool, options.threads, cancel);
        if (stop_asked(cancel)) return cancelled();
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
        build_rd_codebook(window, kernels.pursuit, *codebook);
      }
    }
    ws.reset();

    // Candidate terms of every block that could pay for them.
    std::array<PlaneCandidates, 3> candidates;
    for (size_t p = 0; p < 3; ++p) {
      const PlaneSource& src = sources[p];
      PlaneCandidates& pc = candidates[p];
      pc.rows.resize(static_cast<size_t>(src.by));
      pc.offset.assign(planes[p].count(), 0);
      pc.found.assign(planes[p].count(), 0);
      const double w = plane_weight[p];
      const PursuitSettings ps = pursuit_settings(lambda, w);
      parallel_for(pool, src.by, options.threads, [&](int64_t begin, int64_t end) {
        CandidateTerm terms[max_candidate_terms];
        for (auto i = static_cast<int32_t>(begin); i < end && !stop_asked(cancel); ++i) {
          std::vector<CandidateTerm>& row = pc.rows[static_cast<size_t>(i)];
          for (int32_t j = 0; j < src.bx; ++j) {
            const size_t k = at(src.bx, i, j);
            int16_t x[16];
            src.block(i, j, x);
            int32_t dev[16];
            int32_t energy = 0;
            const int32_t mean = planes[p].means.values[k];
            for (int n = 0; n < 16; ++n) {
              dev[n] = x[n] - mean;
              energy += dev[n] * dev[n];
            }
            if (w * energy < lambda * least_coded_bits) continue;
            BlockCandidates found;
            find_candidates(dev, *codebook, ps, found);
            const size_t count = pack_candidates(found, terms, pc.found[k]);
            pc.offset[k] = static_cast<uint32_t>(row.size());
            row.insert(row.end(), terms, terms + count);
          }
          row.shrink_to_fit();
        }
      });
      progress(15 + 20 * static_cast<int>(p + 1));
      if (stop_asked(cancel)) return cancelled();
    }

    // Choice passes, each against the code lengths of the one before; the
    // first is tried with both coefficient shifts.
    RateModel rates = measure_rates(rd_planes(), q);
    ChoiceContext context;
    context.codebook = codebook.get();
    context.lambda = lambda;
    context.cancel = cancel;
    {
      double best = HUGE_VAL;
      std::array<RdPlane, 3> best_planes;
      for (int32_t u = 1; u <= 2; ++u) {
        std::array<RdPlane, 3> trial = planes;
        context.rates = &rates;
        context.coef_shift = u;
        choice_pass(context, sources, candidates, trial, pool, options.threads);
        if (stop_asked(cancel)) return cancelled();
        EncoderSettings s = settings;
        s.coef_shift = static_cast<uint8_t>(u);
        Result<std::vector<uint8_t>> file = write_file(sources, trial, s, pool);
        if (!file.ok()) return file.status();
        const double cost = weighted_error(sources, rebuild_planes(sources, trial, *codebook, u)) +
                            lambda * 8.0 * static_cast<double>(file.value().size());
        if (cost < best) {
          best = cost;
          settings.coef_shift = static_cast<uint8_t>(u);
          best_planes = std::move(trial);
        }
      }
      planes = std::move(best_planes);
    }
    progress(85);
    if (stop_asked(cancel)) return cancelled();
    context.coef_shift = settings.coef_shift;
    for (int pass = 0; pass < 2; ++pass) {
      rates = measure_rates(rd_planes(), q);
      context.rates = &rates;
      choice_pass(context, sources, candidates, planes, pool, options.threads);
      if (stop_asked(cancel)) return cancelled();
    }
    progress(95);
    if (stop_asked(cancel)) return cancelled();

    Result<std::vector<uint8_t>> file = write_file(sources, planes, settings, pool);
    if (file.ok() && outcome) {
      outcome->settings = settings;
      outcome->rebuilt = rebuild_planes(sources, planes, *codebook, settings.coef_shift);
    }
    return file;
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
}

}  // namespace tolm
