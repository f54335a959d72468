// SPDX-License-Identifier: BSD-3-Clause
#include "rd/search.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "dsp/kernels.h"
#include "format/atom_index.h"
#include "format/block_codes.h"
#include "format/reconstruct.h"
#include "selfsim/pursuit.h"

namespace tolm {
namespace {

// Coefficients stay inside what the terms' descriptors and steps carry.
constexpr int32_t lowest_coef = -259;
constexpr int32_t highest_coef = 255;
constexpr int max_rd_terms = max_terms;

bool chosen_already(const uint16_t* chosen, int n, uint16_t index) {
  return std::find(chosen, chosen + n, index) != chosen + n;
}

// Least-squares fit of the chosen atoms to the deviations: the coefficients
// (per unit atom) and the residual's energy, which is infinite when the fit
// gives no finite numbers.
double fit(const RdCodebook& cb, const uint16_t* chosen, int n, const int32_t* dev, double* coef, float* residual) {
  float gram[64];
  float b[8];
  for (int j = 0; j < n; ++j) {
    const int16_t* a = cb.atom(chosen[j]);
    int32_t bj = 0;
    for (int r = 0; r < 16; ++r) bj += a[r] * dev[r];
    b[j] = static_cast<float>(bj);
    for (int k = 0; k <= j; ++k) {
      const int16_t* c = cb.atom(chosen[k]);
      int32_t g = 0;
      for (int r = 0; r < 16; ++r) g += a[r] * c[r];
      gram[j * n + k] = gram[k * n + j] = static_cast<float>(g);
    }
  }
  invert_matrix(gram, n);
  double rest[16];
  for (int r = 0; r < 16; ++r) rest[r] = dev[r];
  for (int j = 0; j < n; ++j) {
    double c = 0;
    for (int k = 0; k < n; ++k) c += static_cast<double>(gram[j * n + k]) * b[k];
    coef[j] = c;
    const int16_t* a = cb.atom(chosen[j]);
    for (int r = 0; r < 16; ++r) rest[r] -= c * a[r];
  }
  double energy = 0;
  for (int r = 0; r < 16; ++r) {
    residual[r] = static_cast<float>(rest[r]);
    energy += rest[r] * rest[r];
  }
  return std::isfinite(energy) ? energy : HUGE_VAL;
}

}  // namespace

void build_rd_codebook(const CodebookWindow& window, const PursuitKernels& kernels, RdCodebook& codebook) {
  build_codebook(window, codebook.floats);
  for (uint32_t index = 0; index < atom_count; ++index) {
    int32_t v[16];
    codebook.largest[index] = cut_atom(window, index, v);
    int16_t* out = codebook.values.data() + static_cast<size_t>(index) * 16;
    for (int r = 0; r < 16; ++r) out[r] = static_cast<int16_t>(v[r]);  // -255..255
  }
  const Codebook& f = codebook.floats;
  codebook.kernels = &build_candidate_banks(f, kernels, false, codebook.banks);
  if (!build_ranking_bank(codebook.kernels->layout, f.atoms.data(), f.norms.data(), atom_count, 0, codebook.ranking)) {
    codebook.kernels = &build_candidate_banks(f, plain_kernels().pursuit, false, codebook.banks);
    build_ranking_bank(codebook.kernels->layout, f.atoms.data(), f.norms.data(), atom_count, 0, codebook.ranking);
  }
}

int RdCodebook::select(const float* residual, double energy) const {
  const Selection s = kernels->select(banks.group, residual, energy);
  return s.index < 0 ? -1 : banks.group.index[static_cast<size_t>(s.index)];
}

void find_candidates(const int32_t* dev, const RdCodebook& cb, const PursuitSettings& ps, BlockCandidates& out) {
  out.found.fill(0);
  int16_t d16[16];
  int32_t energy0 = 0;
  for (int r = 0; r < 16; ++r) {
    d16[r] = static_cast<int16_t>(dev[r]);
    energy0 += dev[r] * dev[r];
  }
  if (energy0 == 0) return;

  // The best first atoms by the energy they remove, dot^2 / norm; ties keep
  // the lower index.
  int first[max_top_gains];
  int top = 1;
  if (ps.whole_codebook_first) {
    top = cb.kernels->top_gains(cb.ranking, d16, ps.first_picks, first);
  } else {
    float residual[16];
    for (int r = 0; r < 16; ++r) residual[r] = static_cast<float>(dev[r]);
    first[0] = cb.select(residual, energy0);
    if (first[0] < 0) return;
  }

  std::array<double, 8> best_energy;
  best_energy.fill(HUGE_VAL);
  for (int path = 0; path < top; ++path) {
    uint16_t chosen[8];
    chosen[0] =
        ps.whole_codebook_first ? cb.ranking.index[static_cast<size_t>(first[path])] : static_cast<uint16_t>(first[0]);
    int n = 1;
    for (;;) {
      double coef[8];
      float residual[16];
      const double energy = fit(cb, chosen, n, dev, coef, residual);
      if (energy == HUGE_VAL) break;
      const size_t slot = static_cast<size_t>(n - 1);
      if (energy < best_energy[slot]) {
        best_energy[slot] = energy;
        out.found[slot] = 1;
        for (int j = 0; j < n; ++j) {
          const double y = coef[j] * cb.largest[chosen[j]] * 16.0;
          out.terms[slot][static_cast<size_t>(j)] = {
              chosen[j], static_cast<int16_t>(std::clamp(std::nearbyint(y), -32767.0, 32767.0))};
        }
      }
      if (n == max_rd_terms || energy < ps.stop_energy) break;
      // A later pursuit that trails the best one found at this length by
      // far is given up; past a few terms the pursuits from different first
      // atoms rarely differ, and the first one goes on alone.
      if (path > 0 && (energy > ps.give_up_ratio * best_energy[slot] || n >= ps.later_depth)) break;
      const int next = cb.select(residual, energy);
      if (next < 0 || chosen_already(chosen, n, static_cast<uint16_t>(next))) break;
      chosen[n++] = static_cast<uint16_t>(next);
    }
  }
}

void rebuild_coded(const RdCodebook& cb, int32_t mean, int32_t coef_shift, const Term* terms, int n, int16_t* out) {
  CodedBlockSum sum = start_coded_block(mean, coef_shift);
  for (int j = 0; j < n; ++j) {
    const int32_t c = terms[j].coef;
    add_term(sum, term_factor(cb.largest[terms[j].index], std::abs(c), c < 0), cb.atom(terms[j].index));
  }
  finish_coded_block(sum, out);
}

namespace {

// A term's contribution to the accumulators per unit of its coefficient,
// as add_term adds it: the sums wrap modulo 2^32, so adding delta times
// these is adding the term with factor unit x delta.
struct TermUnit {
  std::array<uint32_t, 16> v;
};

// The error of the block whose sums are `sum` plus delta (+-1 or +-4) times
// the term's units, as block_error measures the block: in 32-bit lanes all
// through (the samples kept to their low 16 bits, as the decoder keeps
// them), which the compiler vectorises.
double trial_error(const CodedBlockSum& sum, const TermUnit& unit, int32_t delta, const int16_t* source) {
  const int shift = delta == 4 || delta == -4 ? 2 : 0;
  const uint32_t flip = delta < 0 ? ~0u : 0u;  // (x ^ flip) - flip negates x modulo 2^32
  int32_t total = 0, wraps = 0;
  for (size_t n = 0; n < 16; ++n) {
    const uint32_t step = ((unit.v[n] << shift) ^ flip) - flip;
    const int32_t s = static_cast<int32_t>(sum.acc[n] + step) >> sum.shift;
    const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(s) << 16) >> 16;
    wraps |= static_cast<int32_t>(v < -512) | static_cast<int32_t>(v > 511);
    const int32_t e = source[n] - std::clamp(v, 0, 255);
    total += e * e;
  }
  return wraps ? HUGE_VAL : total;
}

void add_units(CodedBlockSum& sum, const TermUnit& unit, int32_t delta) {
  const int shift = delta == 4 || delta == -4 ? 2 : 0;
  for (size_t n = 0; n < 16; ++n) {
    const uint32_t step = unit.v[n] << shift;
    sum.acc[n] = delta < 0 ? sum.acc[n] - step : sum.acc[n] + step;
  }
}

}  // namespace

size_t pack_candidates(const BlockCandidates& candidates, CandidateTerm* out, uint8_t& found) {
  size_t written = 0;
  found = 0;
  for (size_t n = 1; n <= static_cast<size_t>(max_rd_terms); ++n) {
    if (!candidates.found[n - 1]) continue;
    found = static_cast<uint8_t>(found | 1u << (n - 1));
    std::copy_n(candidates.terms[n - 1].begin(), n, out + written);
    written += n;
  }
  return written;
}

int coded_choices(const CandidateView& candidates, const int16_t* source, int32_t mean, const RdCodebook& cb,
                  const RateModel& rates, const BlockCostSettings& cs, CodedChoice* out) {
  int count = 0;
  const AtomReciprocals& recip = atom_reciprocals();
  const CandidateTerm* next = candidates.terms;
  for (int n = 1; n <= max_rd_terms; ++n) {
    if (!(candidates.found >> (n - 1) & 1)) continue;
    const CandidateTerm* cand = next;
    next += n;
    CodedChoice& choice = out[count];
    choice.n = n;
    int32_t f[8], mags[8];
    TermUnit units[8];
    CodedBlockSum sum = start_coded_block(mean, cs.coef_shift);
    for (int j = 0; j < n; ++j) {
      const CandidateTerm& t = cand[j];
      f[j] = quantise_coefficient(t.y16 / 16.0, cs.coef_shift);
      mags[j] = std::abs(f[j]);
      const int16_t* atom = cb.atom(t.index);
      const auto factor_unit = static_cast<uint32_t>(recip[static_cast<size_t>(cb.largest[t.index])]);
      for (size_t r = 0; r < 16; ++r) units[j].v[r] = factor_unit * static_cast<uint32_t>(atom[r]);
      add_term(sum, recip[static_cast<size_t>(cb.largest[t.index])] * f[j], atom);
    }
    const bool steps_two = steps_are_two(cand[0].index);
    const double fixed_bits = first_term_bits + extra_term_bits * static_cast<float>(n - 1);
    const auto bits_now = [&] { return fixed_bits + magnitude_step_bits(rates, mags, n, steps_two); };
    double bits = bits_now();
    double d;
    {
      int16_t rebuilt[16];
      finish_coded_block(sum, rebuilt);
      d = block_error(source, rebuilt) * cs.weight;
    }
    double cost = d + cs.lambda * bits;
    // Coordinate descent on the coefficients: a step of one, or of one in the
    // upper part, towards zero or away from it, while the cost falls.
    for (int sweep = 0; sweep < 2; ++sweep) {
      bool moved = false;
      for (int j = 0; j < n; ++j) {
        const int32_t toward = f[j] > 0 ? -1 : 1;
        const int32_t deltas[4] = {toward, 4 * toward, -toward, -4 * toward};
        for (int32_t delta : deltas) {
          const int32_t g = f[j] + delta;
          if (g < lowest_coef || g > highest_coef) continue;
          const int32_t old_mag = mags[j];
          mags[j] = std::abs(g);
          // The steps' bits depend on the upper parts (magnitude / 4) only.
          const double bits2 = mags[j] / 4 == old_mag / 4 ? bits : bits_now();
          const double rate2 = cs.lambda * bits2;
          // The error is never negative, so the trial's cost is at least its
          // rate's part: a rate that does not beat the cost rules it out.
          if (rate2 < cost) {
            const double d2 = trial_error(sum, units[static_cast<size_t>(j)], delta, source) * cs.weight;
            const double c2 = d2 + rate2;
            if (c2 < cost) {
              cost = c2;
              d = d2;
              bits = bits2;
              add_units(sum, units[static_cast<size_t>(j)], delta);
              f[j] = g;
              moved = true;
              break;
            }
          }
          mags[j] = old_mag;
        }
      }
      if (!moved) break;
    }
    if (d == HUGE_VAL) continue;
    for (int j = 0; j < n; ++j) choice.terms[static_cast<size_t>(j)] = {static_cast<int16_t>(f[j]), cand[j].index};
    choice.distortion = d;
    choice.bits = bits;
    ++count;
  }
  return count;
}

}  // namespace tolm
