// SPDX-License-Identifier: BSD-3-Clause
// The lanes kernels with WebAssembly SIMD (128 bits: two candidates per
// vector of doubles, four per vector of floats or 32-bit integers). Built
// only for WebAssembly with SIMD; wasm_pursuit_kernels_built() tells.
#pragma once

#include "dsp/pursuit_kernels.h"

namespace tolm {

bool wasm_pursuit_kernels_built();
Selection first_pick_wasm(const CandidateBank& bank, const int16_t* dev, const float* residual, double energy);
Selection deflate_and_select_wasm(const float* chosen, float chosen_inverse_norm, const float* atoms,
                                  const float* norms, int count, float* out_atoms, float* out_norms,
                                  const float* residual, double energy);
Selection select_bank_wasm(const CandidateBank& bank, const float* residual, double energy);
int top_gains_wasm(const CandidateBank& bank, const int16_t* dev, int count, int* positions);
int lazy_bounds_wasm(const CandidateBank& bank, const LazyPassInputs& in, float* history, size_t stride,
                     float* estimate, float* bound);
int lazy_scan_wasm(const float* bound, int from, int count, float cut);

}  // namespace tolm
