// SPDX-License-Identifier: BSD-3-Clause
// Choices over banks as built: the plain kernels (rows layout), their
// portable lanes twins, and the ranking bank.
#include "dsp/pursuit_select.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "dsp/pursuit_lanes.h"
#include "dsp/pursuit_lazy.h"

namespace tolm {

using lanes::block_floats;
// A block interleaves L candidates: candidate i is lane i % L of block i / L, and its value r lies
// at r * L + lane within the block's floats.
constexpr int L = lane_block;

Selection select_bank_plain(const CandidateBank& bank, const float* residual, double energy) {
  return select_atom_plain(bank.values, bank.norms, bank.count, residual, energy);
}

// Ranks by dot * dot / norm, largest first, and returns how many positions were written, which is
// less than count when too few candidates reach the floor.
int top_gains_plain(const CandidateBank& bank, const int16_t* dev, int count, int* positions) {
  ranking::TopGains top(count);
  for (int i = 0; i < bank.count; ++i) {
    const float norm = bank.norms[i];
    if (norm < min_candidate_norm) continue;
    const float* v = bank.values + static_cast<size_t>(i) * 16;
    double dot = 0;
    for (int r = 0; r < 16; ++r) dot += static_cast<double>(v[r]) * dev[r];
    top.offer(i, dot, norm);
  }
  return top.finish(positions);
}

namespace {

// Every candidate evaluated: each lane sums its candidate's products in the
// plain kernel's order.
Selection select_all_lanes(const CandidateBank& bank, const float* residual, double energy) {
  double res[16];
  arithmetic::widen16(residual, res);
  double best[L], position[L];
  // Each lane keeps its own best, starting from the untouched energy, so a lane in which nothing
  // lowers it ends at position -1.
  std::fill_n(best, L, energy);
  std::fill_n(position, L, -1.0);
  const int blocks = (bank.count + L - 1) / L;
  for (int b = 0; b < blocks; ++b) {
    const float* w = bank.values + static_cast<size_t>(b) * block_floats;
    double dot[L] = {};
    for (int r = 0; r < 16; ++r) {
      for (int l = 0; l < L; ++l) dot[l] += static_cast<double>(w[r * L + l]) * res[r];
    }
    for (int l = 0; l < L; ++l) {
      const size_t i = static_cast<size_t>(b) * L + static_cast<size_t>(l);
      // The padding is flat, below the floor.
      if (bank.norms[i] < min_candidate_norm) continue;
      // The grouping dot * (dot * inverse) is the plain kernel's; (dot * dot) * inverse could
      // round differently and change a close choice.
      const double g = dot[l] * bank.inverse_norms[i];
      const double f = energy - dot[l] * g;
      // Strict, so the earliest of equals stays within a lane; equals in different lanes are left
      // to lowest_of_lanes.
      if (f < best[l]) {
        best[l] = f;
        position[l] = static_cast<double>(i);
      }
    }
  }
  return lanes::deflated_selection(bank.values, bank.norms, lanes::lowest_of_lanes(best, position, L), residual,
                                   energy);
}

}  // namespace

// The bounds of every candidate from the rounded residual, then the exact
// evaluation of those the bounds leave (choice::settle).
Selection select_bank_lanes(const CandidateBank& bank, const float* residual, double energy) {
  choice::ScaledResidual scaled;
  if (bank.count > choice::pruned_limit || !choice::scale_residual(residual, scaled)) {
    return select_all_lanes(bank, residual, energy);
  }
  int32_t q[16];
  for (int r = 0; r < 16; ++r) q[r] = scaled.q[r];
  float bounds[choice::pruned_limit + 2 * L];
  int top = -1;
  float top_bound = 0;
  const int blocks = (bank.count + L - 1) / L;
  for (int b = 0; b < blocks; ++b) {
    // Pairs keep values 2k and 2k + 1 of a candidate side by side: with L = 8, value 5 of lane 3
    // is at 16 * 2 + 2 * 3 + 1 = 39.
    const int16_t* pairs = bank.pairs.data() + static_cast<size_t>(b) * block_floats;
    const size_t at = static_cast<size_t>(b) * L;
    int32_t dot[L] = {};
    for (int k = 0; k < 8; ++k) {
      for (int l = 0; l < L; ++l) dot[l] += pairs[16 * k + 2 * l] * q[2 * k] + pairs[16 * k + 2 * l + 1] * q[2 * k + 1];
    }
    for (int l = 0; l < L; ++l) {
      // The padding has root norm and 1 / norm 0: bound 0, never the top.
      const float u = choice::bound(dot[l], bank.root_norms[at + l], bank.inverse_norms[at + l]);
      bounds[at + l] = u;
      // The largest bound is only a promising start: a low energy found first raises the cut and
      // spares more of the others. If no bound exceeds 0, top stays -1 and settle declines.
      if (u > top_bound) {
        top_bound = u;
        top = static_cast<int>(at) + l;
      }
    }
  }
  Selection s;
  if (choice::settle(bank, bounds, top, residual, energy, scaled.scale2, lazy_scan_lanes, s)) return s;
  return select_all_lanes(bank, residual, energy);
}

// Whole numbers of magnitude below 2^15 times at most 255, sixteen of them:
// the int32 dot products are exact, as the plain kernel's double sums are.
// A block of which no candidate's bound reaches the cut is passed over.
int top_gains_lanes(const CandidateBank& bank, const int16_t* dev, int count, int* positions) {
  ranking::TopGains top(count);
  int32_t d[16];
  for (int r = 0; r < 16; ++r) d[r] = dev[r];
  // Bounds are never negative, so a cut of 0 lets every block through until the list is full.
  float cut = 0;
  const int blocks = (bank.count + L - 1) / L;
  for (int b = 0; b < blocks; ++b) {
    const int16_t* pairs = bank.pairs.data() + static_cast<size_t>(b) * block_floats;
    const float* inverse_norms = bank.inverse_norms.data() + static_cast<size_t>(b) * L;
    int32_t dot[L] = {};
    for (int k = 0; k < 8; ++k) {
      for (int l = 0; l < L; ++l) dot[l] += pairs[16 * k + 2 * l] * d[2 * k] + pairs[16 * k + 2 * l + 1] * d[2 * k + 1];
    }
    float bound[L];
    bool reaches = false;
    for (int l = 0; l < L; ++l) {
      bound[l] = ranking::gain_bound(static_cast<float>(dot[l]), inverse_norms[l]);
      reaches |= bound[l] >= cut;
    }
    if (!reaches) continue;
    for (int l = 0; l < L; ++l) {
      const int i = b * L + l;
      // Padding has bound 0 and would pass while the cut is 0, so the count test keeps it out. The
      // cut is tested again here because an offer earlier in this block may have raised it.
      if (i >= bank.count || bound[l] < cut) continue;  // the cut only rises
      top.offer(i, dot[l], bank.norms[i]);
      cut = top.cut();
    }
  }
  return top.finish(positions);
}

// For lanes, fills only what top_gains needs: pairs, norms, inverse norms and indices. The select
// kernels also read values and root_norms, which are not filled here. On false the bank has been
// reset and holds no candidates.
bool build_ranking_bank(CandidateLayout layout, const float* atoms, const float* norms, int count, uint16_t first_index,
                        CandidateBank& bank) {
  if (layout == CandidateLayout::rows) return build_candidate_bank(layout, atoms, norms, count, first_index, bank);
  bank = CandidateBank{};
  bank.layout = layout;
  std::vector<int> kept;
  kept.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const float* atom = atoms + static_cast<size_t>(i) * 16;
    double sum = 0;
    for (int r = 0; r < 16; ++r) {
      const float v = atom[r];
      // The negated range test makes NaN fail too; what passes converts to int16_t exactly.
      if (!(v >= -255.0f && v <= 255.0f) || v != std::floor(v)) return false;
      sum += static_cast<double>(v) * v;
    }
    // Equality is fair because the sum is at most 16 * 255 * 255 = 1040400, below 2^24, which a
    // float holds exactly. Atoms under the floor are checked too, so one mismatch refuses the
    // whole bank.
    if (sum != static_cast<double>(norms[i])) return false;
    // top_gains_lanes has no floor test of its own and relies on flat atoms being dropped here.
    if (norms[i] >= min_candidate_norm) kept.push_back(i);
  }
  const size_t n = kept.size();
  const size_t floats = candidate_floats(layout, static_cast<int>(n));
  const size_t padded = floats / 16;
  bank.count = static_cast<int>(n);
  bank.index.resize(n);
  // Zeros in the padding give it bound 0, so it cannot make a block reach a positive cut.
  bank.own_norms.assign(padded, 0.0f);
  bank.inverse_norms.assign(padded, 0.0f);
  bank.pairs.assign(floats, 0);
  for (size_t j = 0; j < n; ++j) {
    const int i = kept[j];
    const float* atom = atoms + static_cast<size_t>(i) * 16;
    // For j = 13 and L = 8 this is block offset 128, lane 5; value 5 then goes to 128 + 32 + 10 +
    // 1 = 171.
    const size_t block = j / L * block_floats, lane = j % L;
    for (size_t r = 0; r < 16; ++r) {
      bank.pairs[block + r / 2 * 2 * L + 2 * lane + r % 2] = static_cast<int16_t>(atom[r]);
    }
    bank.own_norms[j] = norms[i];
    bank.inverse_norms[j] = 1.0f / norms[i];
    // Dropped atoms shift positions, so the index leads back: with first_index 100 and atoms 0 and
    // 2 kept, position 1 maps to 102.
    bank.index[j] = static_cast<uint16_t>(first_index + i);
  }
  // Points into the bank's own vector, so own_norms must not be resized afterwards.
  bank.norms = bank.own_norms.data();
  return true;
}

}  // namespace tolm
