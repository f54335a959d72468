// SPDX-License-Identifier: BSD-3-Clause
// The rate side of the rate-distortion encoder: what the symbols of one
// set of block decisions cost in bits under the Huffman codes that those
// decisions would build.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "colour/planes.h"
#include "encoder/mean_plane.h"
#include "selfsim/block_record.h"

namespace tolm {

// The decisions of one plane, by raster position: block codes, the terms of
// coded blocks (any order; the file's order follows from sort_terms) and the
// reconstructed means.
struct RdPlane {
  int32_t blocks_x = 0;
  int32_t blocks_y = 0;
  PlaneGeometry tile{1, 1};
  std::vector<uint8_t> codes;
  std::vector<std::array<Term, 8>> terms;
  MeanPlane means;
  // While `terms` is empty: how often each coefficient-step symbol occurs
  // in the terms the plane stands for (the seed's), which the code lengths
  // then count instead.
  std::array<int32_t, 256> coef_counts{};

  size_t count() const { return codes.size(); }
};

// Bits per symbol of the four symbol classes, and per zero of the zero-run
// sequences (a run's literal 0 and run symbol shared out over its zeros).
struct RateModel {
  std::array<float, 256> code{};
  std::array<float, 256> mean{};
  std::array<float, 256> coef{};
  float y_code_zero = 1;  // a luminance block code 0
  float pair_zero = 1;    // a chroma code pair 0
  std::array<float, 3> mean_zero{1, 1, 1};

  // Bits of a mean residual (in steps) of plane p, escapes included.
  float residual_bits(int32_t s, int p) const {
    if (s == 0) return mean_zero[static_cast<size_t>(p)];
    if (s >= -127 && s <= 126) return mean[static_cast<uint8_t>(s)];
    const int32_t e = s >= 127 ? 127 : -128;
    float bits = mean[static_cast<uint8_t>(e)];
    for (s -= e; s >= 127 || s <= -128; s -= e) bits += mean[static_cast<uint8_t>(e)];
    return bits + mean[static_cast<uint8_t>(s)];
  }
};

// Term descriptors and fields that are stored with a fixed number of bits.
inline constexpr float raw_block_bits = 128;
inline constexpr float first_term_bits = 16;
inline constexpr float extra_term_bits = 14;

// Bits of the coefficient-magnitude steps of a coded block whose terms have
// these magnitudes (|coef|), term 0 first: the terms in the order the file
// carries them (term 0 stays first when its steps are not 2).
float magnitude_step_bits(const RateModel& rates, const int32_t* magnitudes, int n, bool first_steps_two);

// Counts every symbol the three planes' decisions would write, builds the
// codes as stream assembly would, and gives their lengths. Symbols that do
// not occur get the longest length plus 2. Planes without terms add their
// coef_counts (none for a trial of the means alone).
RateModel measure_rates(const std::array<const RdPlane*, 3>& planes, int32_t quant_shift);

// Counts the coefficient-step symbols of a coded block's terms (n of them)
// into `counts`, as the file carries them.
void count_coef_symbols(const Term* terms, int n, std::array<int32_t, 256>& counts);

}  // namespace tolm
