// SPDX-License-Identifier: BSD-3-Clause
// Lazy deflation for the lanes tables: a deflation pass that deflates, and
// evaluates exactly as the plain kernel would, only the candidates that can
// still be chosen. Every other candidate is ruled out by a cheap upper bound
// on the energy the plain kernel would let it remove, a bound that covers
// every rounding of the plain kernel's passes (the proof is in
// pursuit_lazy.cpp). A candidate keeps its exactly deflated state from the
// last pass that evaluated it and is brought up to date, pass by pass with
// the plain arithmetic, when it is evaluated again, so the choices and the
// chosen values are the plain kernel's bits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "dsp/pursuit_kernels.h"

namespace tolm {

// The deflation passes of one block: one after each pick but the last.
inline constexpr int lazy_passes = 7;

// What the bound kernel needs for pass k (k = 1 .. lazy_passes): the atom
// v_k chosen before it and its float 1 / norm c_k, the residual the pass
// selects for, the products of v_k with the atoms chosen before it and of
// every chosen atom with the residual (as floats), and the bound's margins
// per unit of a candidate's root norm and of its norm.
struct LazyPassInputs {
  int pass = 0;
  const float* chosen = nullptr;
  float chosen_inverse_norm = 0;
  const float* residual = nullptr;
  std::array<float, lazy_passes> gram{};   // <v_m, v_k>, m = 1 .. k - 1, at m - 1
  std::array<float, lazy_passes> along{};  // <v_m, residual>, m = 1 .. k, at m - 1
  float dot_margin = 0;
  float norm_margin = 0;
};

// The bound kernel: for every candidate i of the bank, from its original
// values, the estimates R_k (written to history[(k - 1) * stride + i], the
// rows of earlier passes read) and the norm (estimate[i], read as the
// previous pass's estimate, or the bank's norm for pass 1), and an upper
// bound on the energy the plain pass would let it remove (bound[i]).
// Returns the position of the largest bound among the candidates whose norm
// estimate is well above its uncertainty, -1 when there is none.
int lazy_bounds_lanes(const CandidateBank& bank, const LazyPassInputs& in, float* history, size_t stride,
                      float* estimate, float* bound);
int lazy_scan_lanes(const float* bound, int from, int count, float cut);
int lazy_scan_avx2(const float* bound, int from, int count, float cut);
int lazy_bounds_avx2(const CandidateBank& bank, const LazyPassInputs& in, float* history, size_t stride,
                     float* estimate, float* bound);

// A thread's working storage for the lazy passes of a bank of `stride`
// candidates (a whole number of lane blocks): the exact states in the lanes
// layout with their norms and the passes applied to each, and the bound
// kernel's arrays.
struct LazyCandidates {
  float* values = nullptr;
  float* norms = nullptr;
  uint8_t* steps = nullptr;
  float* history = nullptr;  // lazy_passes rows of stride
  float* estimate = nullptr;
  float* bound = nullptr;
  size_t stride = 0;
};

// One block's deflation passes so far: the chosen atoms and the factors of
// the bound, which depend on them only.
struct LazyBlock {
  int passes = 0;
  bool exact = false;  // every candidate deflated every pass, by the kernel
  std::array<std::array<float, 16>, lazy_passes> chosen{};
  std::array<float, lazy_passes> inverse_norm{};
  std::array<double, lazy_passes> size{};        // upper bounds on |v_m|
  std::array<double, lazy_passes> projection{};  // |R_m| <= projection[m] |w_0|
  std::array<double, lazy_passes> error{};       // |R~_m - R_m| <= error[m] |w_0|
  double state_size = 1;                         // |w_j| <= state_size |w_0|
  double drift = 0;                              // the plain states' rounding, per |w_0|
  double norm_size = 1;                          // |n_j| <= norm_size |w_0|^2
  double norm_error = 0;                         // |n~_j - n_j| <= norm_error |w_0|^2
};

// Adds the atom chosen before the block's next pass and computes that
// pass's factors of the bound and the bound kernel's inputs. False when the
// block's chosen atoms do not allow the bound (or the block deflates
// exactly already).
bool prepare_lazy_pass(LazyBlock& block, const float* chosen, float chosen_inverse_norm, const float* residual,
                       LazyPassInputs& in);

// Starts a block: every candidate's state is the bank's.
void start_lazy_block(LazyBlock& block, const LazyCandidates& candidates, int count);

// Deflates by the chosen atom and selects, with exactly the result of the
// plain deflate-and-select pass over all candidates; the chosen candidate's
// deflated values are then in candidates.values.
Selection lazy_deflate_and_select(const PursuitKernels& kernels, const CandidateBank& bank, LazyBlock& block,
                                  const LazyCandidates& candidates, const float* chosen, float chosen_inverse_norm,
                                  const float* residual, double energy);

}  // namespace tolm
