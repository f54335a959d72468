// SPDX-License-Identifier: BSD-3-Clause
// Atom pursuit: a block's deviations from its mean approximated by a short
// sum of codebook atoms, chosen one at a time by an order-recursive
// orthogonal matching pursuit, then fitted by least squares and quantised.
// The candidate loops are kernels of the dsp layer.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "dsp/pursuit_kernels.h"
#include "dsp/pursuit_lazy.h"
#include "format/atom_index.h"
#include "selfsim/block_record.h"
#include "selfsim/codebook.h"

namespace tolm {

struct SearchTarget {
  int16_t dc = 0;
  std::array<int16_t, 16> dev{};  // sample minus dc, row-major
  std::array<float, 16> residual{};
  float energy = 0;  // sum of squares of residual
};

// The candidates one pursuit chooses from, in the layout of the kernel table,
// built once per image from the codebook: the group sampled with step 2 both
// ways (every pick of the default mode, every later pick of the thorough
// mode) and, for the thorough mode's first pick, the whole codebook.
struct CandidateBanks {
  CandidateBank group;
  CandidateBank whole;  // empty unless built for the thorough mode
};

// Builds the banks of the table's layout; `whole` also the whole codebook.
// Falls back to the rows layout, with the plain kernels, should the codebook
// hold atoms the lanes layout cannot (it never does); returns the kernels to
// use with the banks. Given a pool, the two banks of the thorough mode are
// built at once on two of its threads.
const PursuitKernels& build_candidate_banks(const Codebook& codebook, const PursuitKernels& kernels, bool whole,
                                            CandidateBanks& banks, const WorkerPool* pool = nullptr);

// The deflated working copy of the group's candidates: one per thread of a
// search, filled by a block's first deflation straight from the bank; with
// the lanes tables also the arrays of lazy deflation. Sized for `count`
// candidates in the layout (the default fits any group).
struct CandidateSet {
  explicit CandidateSet(int count = step_two_group_size, CandidateLayout layout = CandidateLayout::lanes)
      : atoms(candidate_floats(layout, count)),
        norms(atoms.size() / 16),
        stride(layout == CandidateLayout::lanes ? norms.size() : 0),
        steps(stride),
        history(static_cast<size_t>(lazy_passes) * stride),
        estimate(stride),
        bound(stride) {}

  std::vector<float> atoms;
  std::vector<float> norms;
  size_t stride;
  std::vector<uint8_t> steps;
  std::vector<float> history;
  std::vector<float> estimate;
  std::vector<float> bound;
  LazyBlock block;

  LazyCandidates lazy() {
    return {atoms.data(), norms.data(), steps.data(), history.data(), estimate.data(), bound.data(), stride};
  }
};

struct ChosenAtom {
  std::array<float, 16> values{};
  double coefficient = 0;
  float inverse_norm = 0;
};

// Picks the candidate that lowers the target's energy most (strictly; ties
// to the lower index) among `count` candidates whose first has codebook index
// `first_index`, subtracts its projection from the residual and returns its
// codebook index, or no_atom when none lowers the energy.
// Candidates one after the other, as the codebook holds them (the plain
// kernel).
uint16_t select_atom(const float* atoms, const float* norms, int count, uint16_t first_index, SearchTarget& target,
                     ChosenAtom& chosen);

// Replaces the n x n row-major matrix by its inverse (Gauss elimination with
// partial pivoting in single precision).
void invert_matrix(float* matrix, int n);

// The coefficient of an atom's largest value, quantised with the coefficient
// shift and limited to -256..252 beyond the stored range.
int16_t quantise_coefficient(double y, int coef_shift);

// Stores the block raw: its samples, kind 9. Returns the block code 9.
uint8_t store_raw(BlockRecord& record, const SearchTarget& target);

// Codes one block that is not smooth into `record`: terms and kind 1..8, or
// kind 9 with the raw samples. Returns the block code. The target is as the
// block search builds it: its residual still equals its deviations. The
// banks are those built for `kernels` (with the whole codebook when
// whole_codebook_first).
uint8_t code_block(BlockRecord& record, SearchTarget& target, const Codebook& codebook, const CandidateBanks& banks,
                   CandidateSet& candidates, float quality, int coef_shift, bool whole_codebook_first,
                   const PursuitKernels& kernels);

}  // namespace tolm
