// How a decoder rebuilds the samples of a block, as integer rules that an
// encoder can apply too: the smooth block's interpolation from the means
// around it, and the coded block's fixed-point sum of scaled window atoms.
// An encoder that measures its distortion with these functions measures
// exactly what a decoder will show.
#pragma once

#include <array>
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
  auto side = [&](bool inside, int64_t k) { return inside && codes[k] == 0 ? static_cast<int32_t>(means[k]) : m; };
  return {side(i > 0, at - width), side(i < height - 1, at + width), side(j > 0, at - 1), side(j < width - 1, at + 1)};
}

// The 16 values of a smooth block with mean m, row-major, unclamped
// (-64..319 for means of 0..255).
void smooth_block(int32_t m, const SmoothNeighbours& n, int16_t* out);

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
