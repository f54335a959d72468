// SPDX-License-Identifier: BSD-3-Clause
// The candidate loops of the atom pursuit: choosing the candidate that lowers
// a block's residual energy most, and deflating the candidates by a chosen
// atom. The plain kernels here are the reference; every faster twin must make
// exactly the same choices and produce exactly the same values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolm {

// Candidates take part only while their squared norm is at least this.
inline constexpr float min_candidate_norm = 0.00001f;

// The outcome of a choice: the best candidate's position in the range (-1
// when none lowers the energy strictly), the energy it leaves, its
// coefficient g = dot / norm and its 1 / norm as a float.
struct Selection {
  int index = -1;
  double energy = 0;
  double g = 0;
  float inverse_norm = 0;
};

// Candidate values are 16 floats each, one candidate after the other.
//
// select: over `count` candidates, the one with the smallest energy
// E - dot * (dot / norm), where dot is the residual's dot product with the
// candidate in double precision and E the residual's energy; only a strict
// improvement counts and ties keep the lower position; candidates below
// min_candidate_norm are skipped.
using SelectKernel = Selection (*)(const float* atoms, const float* norms, int count, const float* residual,
                                   double energy);

// deflate: every candidate w made orthogonal to the chosen atom v:
// p = w . v, R = p / |v|^2 (with the chosen atom's float 1 / norm),
// w -= R v, norm -= float(p) * R; written to out_atoms and out_norms, which
// may be the inputs.
using DeflateKernel = void (*)(const float* chosen, float chosen_inverse_norm, const float* atoms, const float* norms,
                               int count, float* out_atoms, float* out_norms);

// deflate and select in one pass: gives exactly what deflate followed by
// select on the deflated candidates gives. The candidates are in the layout
// of the kernel table (below); out_atoms and out_norms may be the inputs.
using DeflateSelectKernel = Selection (*)(const float* chosen, float chosen_inverse_norm, const float* atoms,
                                          const float* norms, int count, float* out_atoms, float* out_norms,
                                          const float* residual, double energy);

// How a kernel table holds the candidates it works on.
enum class CandidateLayout : uint8_t {
  // Each candidate's 16 values one after the other, as the codebook holds
  // them; every atom is a candidate.
  rows,
  // Blocks of lane_block candidates, value r of the block's candidates side
  // by side (so that each lane of a vector works on one candidate), padded
  // with flat candidates to whole pairs of blocks; atoms that can never be chosen are
  // left out (see build_candidate_bank).
  lanes,
};

inline constexpr int lane_block = 8;

// The atoms one pursuit may choose from, in a table's layout: built once per
// image and afterwards only read, by every thread of the search.
struct CandidateBank {
  CandidateLayout layout = CandidateLayout::rows;
  int count = 0;                // candidates (lanes: not counting the padding)
  std::vector<uint16_t> index;  // codebook index of each candidate, increasing
  const float* values = nullptr;
  const float* norms = nullptr;
  // lanes: 1 / norm of each candidate (0 for the padding), and the values as
  // 16-bit integers for the first pick: in each block, lane l holds values
  // 2k and 2k + 1 of its candidate side by side at [16 k + 2 l]; and an
  // upper bound on the square root of each norm, for lazy deflation.
  std::vector<float> inverse_norms;
  std::vector<int16_t> pairs;
  std::vector<float> root_norms;
  // lanes: the storage behind values and norms (rows point into the atoms).
  std::vector<float> own_values;
  std::vector<float> own_norms;
};

// The first pick of a block: over the bank's candidates, exactly what select
// gives for the block's first residual. That residual is the block's
// deviations, whole numbers, given both as `dev` and as `residual`.
using FirstPickKernel = Selection (*)(const CandidateBank& bank, const int16_t* dev, const float* residual,
                                      double energy);

// The bound kernel of lazy deflation (dsp/pursuit_lazy.h).
struct LazyPassInputs;
using LazyBoundKernel = int (*)(const CandidateBank& bank, const LazyPassInputs& in, float* history, size_t stride,
                                float* estimate, float* bound);

// The first position from `from` on (below `count`) whose bound is at least
// `cut`, or `count`.
using LazyScanKernel = int (*)(const float* bound, int from, int count, float cut);

// A choice over a bank's candidates as built (no deflation): exactly what
// select_atom_plain gives over the atoms the bank was built from, for any
// residual; the position is the bank's (bank.index gives the atom).
using BankSelectKernel = Selection (*)(const CandidateBank& bank, const float* residual, double energy);

// The largest gains of a ranking bank (build_ranking_bank) for a block whose
// deviations `dev` are whole numbers: the candidates of norm at least
// min_candidate_norm are offered in increasing position to a list of at
// most `count` (1 to max_top_gains), best first. With d2 = dot^2 (the dot
// product of the atom and dev, exact) and n the norm, a candidate enters a
// list that is not full; once full, only when d2 > fl64(s n) and
// fl64(d2 / n) > s, s being the last entry's score, which it then replaces;
// it goes in behind every entry whose score is not below its own. Writes
// the positions in list order and returns their number.
inline constexpr int max_top_gains = 8;
using TopGainsKernel = int (*)(const CandidateBank& bank, const int16_t* dev, int count, int* positions);

struct PursuitKernels {
  CandidateLayout layout = CandidateLayout::rows;
  FirstPickKernel first_pick = nullptr;
  DeflateSelectKernel deflate_and_select = nullptr;
  // Null: every deflation pass deflates every candidate.
  LazyBoundKernel lazy_bounds = nullptr;
  LazyScanKernel lazy_scan = nullptr;
  BankSelectKernel select = nullptr;
  TopGainsKernel top_gains = nullptr;
};

// Floats that a candidate set of `count` candidates takes in a layout.
size_t candidate_floats(CandidateLayout layout, int count);

// Builds the bank of `count` atoms (values and norms as the codebook holds
// them; the first has codebook index `first_index`). The rows layout points
// at the atoms, which must outlive the bank. The lanes layout leaves out
//   - atoms whose norm is below min_candidate_norm: deflation never raises a
//     norm (it subtracts float(p) * p * c, with the chosen atom's 1 / norm
//     c > 0, which is never negative, and rounds the difference), so such an
//     atom is skipped by every pass;
//   - atoms equal to an earlier one (values and norm): deflation treats each
//     candidate by itself, so equal atoms stay equal through every pass and
//     the earlier one wins every tie.
// It needs whole-number values of magnitude at most 255 and norms that are
// their sums of squares, as every codebook atom has; it returns false,
// leaving the bank empty, for other atoms.
bool build_candidate_bank(CandidateLayout layout, const float* atoms, const float* norms, int count,
                          uint16_t first_index, CandidateBank& bank);

// Builds the bank the top_gains kernels rank: like build_candidate_bank,
// but the lanes layout keeps every atom of norm at least
// min_candidate_norm, equal ones too (a later equal atom may still take a
// place in the list), and holds no float values (values is null): only the
// 16-bit values, the norms and their reciprocals.
bool build_ranking_bank(CandidateLayout layout, const float* atoms, const float* norms, int count, uint16_t first_index,
                        CandidateBank& bank);

// Candidate `position`'s 16 values in a candidate set of the layout, and
// their placing there.
void candidate_values(CandidateLayout layout, const float* values, int position, float* out);
void store_candidate(CandidateLayout layout, float* values, int position, const float* in);

// The plain reference kernels (rows layout).
Selection select_atom_plain(const float* atoms, const float* norms, int count, const float* residual, double energy);
void deflate_candidates_plain(const float* chosen, float chosen_inverse_norm, const float* atoms, const float* norms,
                              int count, float* out_atoms, float* out_norms);
Selection deflate_and_select_plain(const float* chosen, float chosen_inverse_norm, const float* atoms,
                                   const float* norms, int count, float* out_atoms, float* out_norms,
                                   const float* residual, double energy);
Selection first_pick_plain(const CandidateBank& bank, const int16_t* dev, const float* residual, double energy);

// The plain choices over banks (rows layout).
Selection select_bank_plain(const CandidateBank& bank, const float* residual, double energy);
int top_gains_plain(const CandidateBank& bank, const int16_t* dev, int count, int* positions);

// The lanes twins, in portable code and with AVX2 (only to be called where
// the processor has it).
Selection select_bank_lanes(const CandidateBank& bank, const float* residual, double energy);
int top_gains_lanes(const CandidateBank& bank, const int16_t* dev, int count, int* positions);
Selection select_bank_avx2(const CandidateBank& bank, const float* residual, double energy);
int top_gains_avx2(const CandidateBank& bank, const int16_t* dev, int count, int* positions);

// The lanes kernels in portable code: the fallback for processors without a
// faster twin.
Selection first_pick_lanes(const CandidateBank& bank, const int16_t* dev, const float* residual, double energy);
Selection deflate_and_select_lanes(const float* chosen, float chosen_inverse_norm, const float* atoms,
                                   const float* norms, int count, float* out_atoms, float* out_norms,
                                   const float* residual, double energy);

// The lanes kernels with AVX2; only present on x86-64 and only to be called
// where the processor has AVX2.
bool avx2_kernels_built();
Selection first_pick_avx2(const CandidateBank& bank, const int16_t* dev, const float* residual, double energy);
Selection deflate_and_select_avx2(const float* chosen, float chosen_inverse_norm, const float* atoms,
                                  const float* norms, int count, float* out_atoms, float* out_norms,
                                  const float* residual, double energy);

}  // namespace tolm
