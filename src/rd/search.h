// SPDX-License-Identifier: BSD-3-Clause
// The block work of the rate-distortion encoder: the candidate terms of a
// block found by atom pursuit from several first picks, and the choice of a
// block's code, atoms and quantised coefficients by cost.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/pursuit_kernels.h"
#include "format/reconstruct.h"
#include "format/window.h"
#include "rd/model.h"
#include "selfsim/block_record.h"
#include "selfsim/codebook.h"
#include "selfsim/pursuit.h"

namespace tolm {

// The codebook in integers, as the decoder cuts it: each atom's mean-free
// values and largest magnitude, with the float codebook and the banks that
// the pursuit kernels search: the step-two group for every later pick, the
// whole codebook ranked for the first picks.
struct RdCodebook {
  std::vector<int16_t> values = std::vector<int16_t>(static_cast<size_t>(atom_count) * 16);
  std::vector<int32_t> largest = std::vector<int32_t>(atom_count);
  Codebook floats;
  const PursuitKernels* kernels = nullptr;  // those the banks are laid out for
  CandidateBanks banks;
  CandidateBank ranking;

  const int16_t* atom(uint32_t index) const { return values.data() + static_cast<size_t>(index) * 16; }

  // The step-two atom whose addition leaves the residual least energy (ties
  // to the lower index), or -1 when none lowers it.
  int select(const float* residual, double energy) const;
};

// Cuts the codebook from the window and lays out its banks for `kernels`
// (for the plain ones, should the codebook hold atoms their layout cannot).
void build_rd_codebook(const CodebookWindow& window, const PursuitKernels& kernels, RdCodebook& codebook);

// One term of a candidate: the atom and the least-squares coefficient of its
// largest value, in sample units times 16.
struct CandidateTerm {
  uint16_t index = 0;
  int16_t y16 = 0;
};

// For each number of terms n = 1..8, the least-squares fit with the least
// residual energy among the pursuits; found[n - 1] is 0 where none was found.
struct BlockCandidates {
  std::array<uint8_t, 8> found{};
  std::array<std::array<CandidateTerm, 8>, 8> terms{};
};

// The pursuits start from the atoms of the whole codebook that remove most
// energy on their own.
struct PursuitSettings {
  int first_picks = 6;         // pursuits started from the best first atoms
  double stop_energy = 0;      // a pursuit stops once its residual energy is below this
  double give_up_ratio = 1.5;  // a later pursuit stops when its energy exceeds the best by this
  int later_depth = 6;         // terms a later pursuit goes to at most
  // When false, one pursuit, whose first atom too is picked from the
  // step-two atoms (a quarter of the codebook, searched by the same kernel
  // as every later pick).
  bool whole_codebook_first = true;
};

// A block's candidates as kept for the choice passes: bit n - 1 of `found`
// set for each n with a fit, whose n terms follow those of every smaller n.
struct CandidateView {
  uint8_t found = 0;
  const CandidateTerm* terms = nullptr;
};

inline constexpr size_t max_candidate_terms = 36;  // 1 + 2 + ... + 8

// The terms of the found fits, for a view; returns the number written.
size_t pack_candidates(const BlockCandidates& candidates, CandidateTerm* out, uint8_t& found);

// The candidates of a block with deviations `dev` from its mean.
void find_candidates(const int32_t* dev, const RdCodebook& codebook, const PursuitSettings& settings,
                     BlockCandidates& out);

// The best coded choice for one number of terms: the terms with quantised
// coefficients, its weighted distortion and the bits of its data (term
// fields and magnitude steps, without the block code).
struct CodedChoice {
  int n = 0;
  std::array<Term, 8> terms{};
  double distortion = 0;
  double bits = 0;
};

struct BlockCostSettings {
  double lambda = 1;  // weighted squared error per bit
  double weight = 1;  // of this plane's squared errors
  int32_t coef_shift = 2;
};

// Weighted squared error of 16 reconstructed samples against the source, as
// the colour conversion sees them (limited to 0..255); samples beyond what
// the conversion takes without wrapping cost as if infinitely wrong.
inline double block_error(const int16_t* source, const int16_t* rebuilt) {
  // Without a branch in the loop, which the compiler then vectorises; the
  // sum of whole numbers is exact.
  int32_t sum = 0, wraps = 0;
  for (int n = 0; n < 16; ++n) {
    const int32_t v = rebuilt[n];
    wraps |=
        static_cast<int32_t>(v < -512) | static_cast<int32_t>(v > 511);  // luma would wrap in the colour conversion
    const int32_t e = source[n] - std::clamp(v, 0, 255);
    sum += e * e;
  }
  return wraps ? HUGE_VAL : sum;
}

// The error of a smooth block (smooth_block's interpolation) against its
// source, as block_error measures it. For means of 0..255 the samples lie in
// -64..319 (they never wrap) and every sum fits 16 bits, which the compiler
// vectorises; other means take smooth_block itself.
inline double smooth_block_error(int32_t m, const SmoothNeighbours& n, const int16_t* source) {
  if (((m | n.above | n.below | n.left | n.right) & ~255) != 0) {
    int16_t v[16];
    smooth_block(m, n, v);
    return block_error(source, v);
  }
  // The weights of the sides above, below, left and right for each sample.
  static constexpr int16_t wa[16] = {2, 2, 2, 2, 0, 0, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1};
  static constexpr int16_t wb[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 2, 2, 2, 2};
  static constexpr int16_t wl[16] = {2, 0, -1, -1, 2, 0, -1, -1, 2, 0, -1, -1, 2, 0, -1, -1};
  static constexpr int16_t wr[16] = {-1, -1, 0, 2, -1, -1, 0, 2, -1, -1, 0, 2, -1, -1, 0, 2};
  const auto a = static_cast<int16_t>(n.above - m), b = static_cast<int16_t>(n.below - m),
             l = static_cast<int16_t>(n.left - m), r = static_cast<int16_t>(n.right - m);
  const auto base = static_cast<int16_t>(8 * m + 4);
  int32_t sum = 0;
  for (int k = 0; k < 16; ++k) {
    const auto x = static_cast<int16_t>(base + wa[k] * a + wb[k] * b + wl[k] * l + wr[k] * r);
    const auto v = static_cast<int16_t>(x >> 3);
    const auto e = static_cast<int16_t>(source[k] - std::clamp<int16_t>(v, 0, 255));
    sum += e * e;
  }
  return sum;
}

// For each n with a candidate, the coefficients quantised and then moved
// towards cheaper values while the cost falls. Returns the number of choices.
int coded_choices(const CandidateView& candidates, const int16_t* source, int32_t mean, const RdCodebook& codebook,
                  const RateModel& rates, const BlockCostSettings& settings, CodedChoice* out);

// The samples of a coded block with these terms.
void rebuild_coded(const RdCodebook& codebook, int32_t mean, int32_t coef_shift, const Term* terms, int n,
                   int16_t* out);

}  // namespace tolm
