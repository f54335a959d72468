// SPDX-License-Identifier: BSD-3-Clause
#include "format/reconstruct.h"

namespace tolm {
namespace {

// Entry 0 stays 0, which gives a flat atom the factor 0 and lets its term add nothing. The other
// quotients are cut down to whole numbers: 4096 / 48 gives 85.
constexpr AtomReciprocals make_reciprocals() {
  AtomReciprocals t{};
  for (int i = 1; i < 512; ++i) t[static_cast<size_t>(i)] = 4096 / i;
  return t;
}

constexpr AtomReciprocals reciprocals = make_reciprocals();

}  // namespace

const AtomReciprocals& atom_reciprocals() { return reciprocals; }

CodedBlockSum start_coded_block(int32_t mean, int32_t coef_shift) {
  CodedBlockSum sum;
  sum.shift = 12 - coef_shift;
  // The second part is half a unit, so the final shift rounds. With coef_shift 2, mean 100 starts
  // at 102400 + 512.
  const uint32_t start = (static_cast<uint32_t>(mean) << sum.shift) + (uint32_t{1} << (11 - coef_shift));
  sum.acc.fill(start);
  return sum;
}

void coded_block(const CodebookWindow& window, int32_t mean, int32_t coef_shift, const CodedTerm* terms, int count,
                 int16_t* out) {
  CodedBlockSum sum = start_coded_block(mean, coef_shift);
  for (int t = 0; t < count; ++t) {
    int32_t d[16];
    const int32_t largest = cut_atom(window, terms[t].index, d);
    add_term(sum, term_factor(largest, terms[t].magnitude, terms[t].negative), d);
  }
  finish_coded_block(sum, out);
}

}  // namespace tolm
