// SPDX-License-Identifier: BSD-3-Clause
// How a decoder rebuilds the samples of a block, as integer rules that an
// encoder can apply too: the smooth block's interpolation from the means
// around it, and the coded block's fixed-point sum of scaled window atoms.
// An encoder that measures its distortion with these functions measures
// exactly what a decoder will show.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "format/window.h"

namespace tolm {

// Entry 0 is 0 and entry i is 4096 / i: the division by an atom's largest
// deviation turned into a multiplication.
using AtomReciprocals = std::array<int32_t, 512>;
const AtomReciprocals& atom_reciprocals();

// The means a smooth block leans towards: each side's neighbour when it lies
// in the plane and is smooth itself, else the block's own mean.
struct SmoothNeighbours {
  int32_t above, below, left, right;
};

// The neighbour means of block (i, j) of a plane `width` x `height` blocks,
// from its block codes and means in raster order.
template <class Code, class Mean>
SmoothNeighbours smooth_neighbours(const Code* codes, const Mean* means, int32_t width, int32_t height, int32_t i,
                                   int32_t j) {
  const int64_t at = static_cast<int64_t>(i) * width + j;
  const int32_t m = means[at];
  // A side outside the plane looks at the block itself, which gives m
  // whatever its code: no branch is needed.
  auto side = [&](bool inside, int64_t k) {
    const int64_t look = inside ? k : at;
    return codes[look] == 0 ? static_cast<int32_t>(means[look]) : m;
  };
  return {side(i > 0, at - width), side(i < height - 1, at + width), side(j > 0, at - 1), side(j < width - 1, at + 1)};
}

// The 16 values of a smooth block with mean m, unclamped (-64..319 for means
// of 0..255): value (y, x) = (8 m + 4 + a[y] (A - m) + b[y] (B - m) + a[x]
// (L - m) + b[x] (R - m)) >> 3 with the side weights a = 2, 0, -1, -1 and b =
// -1, -1, 0, 2. Written as 4 rows of 4, `stride` samples apart.
inline void smooth_block(int32_t m, const SmoothNeighbours& n, int16_t* out, ptrdiff_t stride = 4) {
  // With means of 0..255 every term and sum lies within -1526..3574, which
  // 16 bits hold.
  const auto a = static_cast<int16_t>(n.above - m), b = static_cast<int16_t>(n.below - m);
  const auto l = static_cast<int16_t>(n.left - m), r = static_cast<int16_t>(n.right - m);
  const int16_t column[4] = {static_cast<int16_t>(2 * l - r), static_cast<int16_t>(-r), static_cast<int16_t>(-l),
                             static_cast<int16_t>(2 * r - l)};
  const auto centre = static_cast<int16_t>(8 * m + 4);
  const int16_t row[4] = {static_cast<int16_t>(centre + 2 * a - b), static_cast<int16_t>(centre - b),
                          static_cast<int16_t>(centre - a), static_cast<int16_t>(centre + 2 * b - a)};
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) out[y * stride + x] = static_cast<int16_t>((row[y] + column[x]) >> 3);
  }
}

// A coded block is summed in 16 unsigned 32-bit accumulators: each starts at
// (mean << (12 - u)) + 2^(11 - u) for the coefficient shift u, each term adds
// f x d[n] for its atom's mean-free values d, with f = reciprocal[largest |d|]
// times the term's magnitude, negated for a negative term, and each sample is
// the accumulator taken as signed and shifted right by 12 - u, kept to its
// low 16 bits. The sums wrap as unsigned values; an encoder never writes a
// block whose sums would.
struct CodedBlockSum {
  std::array<uint32_t, 16> acc{};
  int32_t shift = 0;
};

CodedBlockSum start_coded_block(int32_t mean, int32_t coef_shift);

// The factor of a term: reciprocal[largest] x magnitude, negated when the
// term is negative.
inline int32_t term_factor(int32_t largest, int32_t magnitude, bool negative) {
  const int32_t f = atom_reciprocals()[static_cast<size_t>(largest)] * magnitude;
  return negative ? -f : f;
}

template <class Value>
inline void add_term(CodedBlockSum& sum, int32_t factor, const Value* d) {
  for (int n = 0; n < 16; ++n) sum.acc[n] += static_cast<uint32_t>(factor) * static_cast<uint32_t>(d[n]);
}

inline void finish_coded_block(const CodedBlockSum& sum, int16_t* out) {
  for (int n = 0; n < 16; ++n) out[n] = static_cast<int16_t>(static_cast<int32_t>(sum.acc[n]) >> sum.shift);
}

// One term as the decoder sees it: the atom, the magnitude |coef| and the sign.
struct CodedTerm {
  uint16_t index = 0;
  int32_t magnitude = 0;
  bool negative = false;
};

// The samples of a coded block with the given mean and terms, atoms cut from
// `window`.
void coded_block(const CodebookWindow& window, int32_t mean, int32_t coef_shift, const CodedTerm* terms, int count,
                 int16_t* out);

}  // namespace tolm
