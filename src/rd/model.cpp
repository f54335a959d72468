// SPDX-License-Identifier: BSD-3-Clause
#include "rd/model.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "format/atom_index.h"
#include "format/block_codes.h"
#include "format/huffman.h"
#include "format/zero_run.h"

namespace tolm {
namespace {

// The upper parts of the magnitudes in file order: sorted largest first,
// term 0 kept first when its steps are not 2 (as sort_terms orders them).
int sorted_uppers(const int32_t* magnitudes, int n, bool first_steps_two, int32_t* upper) {
  // Insertion: at most eight.
  const int from = first_steps_two ? 0 : 1;
  for (int j = 0; j < n; ++j) {
    const int32_t u = magnitudes[j] / 4;
    int at = j;
    // The strict comparison leaves equal upper parts in their given order. With from at 1 nothing
    // can move ahead of term 0: magnitudes 5, 40, 12 have uppers 1, 10, 3 and stay so, whereas
    // from 0 gives 10, 3, 1.
    for (; at > from && upper[at - 1] < u; --at) upper[at] = upper[at - 1];
    upper[at] = u;
  }
  return n;
}

// Code lengths of a built model; symbols without a code cost the longest
// length plus 2.
std::array<float, 256> lengths_of(const SymbolModel& m) {
  std::array<int32_t, 256> len{};
  int32_t longest = 0;
  for (int s = 0; s < 256; ++s) {
    if (m.weight[static_cast<size_t>(s)] == 0) continue;
    int32_t depth = 0;
    // Every nonzero link on the way up adds one bit, and a link of 0 ends the walk. A link may be
    // negative, so its sign is dropped before it serves as an index. The links must have been set
    // by build_code first.
    for (int32_t l = m.parent[static_cast<size_t>(s)]; l != 0; l = m.parent[static_cast<size_t>(std::abs(l))]) ++depth;
    len[static_cast<size_t>(s)] = depth;
    longest = std::max(longest, depth);
  }
  std::array<float, 256> bits{};
  // This needs a second pass because the longest length is known only after the first. A model
  // with no weights at all prices every symbol at 2 bits.
  for (int s = 0; s < 256; ++s) {
    bits[static_cast<size_t>(s)] = m.weight[static_cast<size_t>(s)] ? static_cast<float>(len[static_cast<size_t>(s)])
                                                                    : static_cast<float>(longest + 2);
  }
  return bits;
}

// Adds the weights only, not the tree links, so a sum must be complete before build_code runs on
// it.
void add_weights(SymbolModel& into, const SymbolModel& from) {
  for (int s = 0; s < 256; ++s) into.weight[static_cast<size_t>(s)] += from.weight[static_cast<size_t>(s)];
}

// Bits per zero of a zero-run sequence: its literal 0s and run symbols
// shared over the zeros they stand for.
float zero_cost(const SymbolModel& literals, const std::array<float, 256>& literal_bits, const SymbolModel& runs,
                const std::array<float, 256>& run_bits) {
  double bits = literals.weight[0] * static_cast<double>(literal_bits[0]);
  double zeros = 0;
  for (int r = 0; r < 256; ++r) {
    const double n = runs.weight[static_cast<size_t>(r)];
    bits += n * run_bits[static_cast<size_t>(r)];
    // Run symbol r stands for r + 1 zeros. Two literals at 3 bits with run symbols 0 and 4 at 2
    // and 4 bits make 12 bits over 1 + 5 zeros, or 2 bits per zero.
    zeros += n * (r + 1);
  }
  // Without runs there is nothing to average, so a zero is priced as a literal with run symbol 0,
  // a run of one.
  if (zeros == 0) return literal_bits[0] + run_bits[0];
  return static_cast<float>(bits / zeros);
}

}  // namespace

void count_coef_symbols(const Term* terms, int n, std::array<int32_t, 256>& counts) {
  int32_t mags[8] = {}, upper[8];
  for (int j = 0; j < n; ++j) mags[j] = std::abs(terms[j].coef);
  // Reads term 0, so n must be at least 1, and the local arrays limit it to 8.
  sorted_uppers(mags, n, steps_are_two(terms[0].index), upper);
  int32_t next = 0;
  for (int j = n - 1; j >= 0; --j) {
    // Each symbol is the rise from the following term's upper part, starting at the last term. It
    // is negative when term 0 is kept first but is smaller, and then wraps to a byte: uppers 1,
    // 10, 3 give 3, 7 and 247.
    ++counts[static_cast<uint8_t>(upper[j] - next)];
    next = upper[j];
  }
}

float magnitude_step_bits(const RateModel& rates, const int32_t* magnitudes, int n, bool first_steps_two) {
  int32_t upper[8];
  sorted_uppers(magnitudes, n, first_steps_two, upper);
  float bits = 0;
  int32_t next = 0;
  for (int j = n - 1; j >= 0; --j) {
    // The steps must be formed exactly as in count_coef_symbols, or the price would be looked up
    // under symbols other than those counted.
    bits += rates.coef[static_cast<uint8_t>(upper[j] - next)];
    next = upper[j];
  }
  return bits;
}

RateModel measure_rates(const std::array<const RdPlane*, 3>& planes, int32_t quant_shift) {
  struct Models {
    SymbolModel code_y, run_y, code_c, run_c, mean, coef;
    std::array<SymbolModel, 3> run_m;
    SymbolModel code, run;
  };
  auto models = std::make_unique<Models>();
  Models& m = *models;

  // Block codes of plane 0, then the chroma pairs.
  auto codes = [](RunCoder coder, size_t count, auto&& symbol) {
    uint32_t last = 1;
    for (size_t k = 0; k < count; ++k) {
      last = symbol(k);
      code_symbol(coder, last);
    }
    if (count > 0 && last == 0) code_symbol(coder, 0, true);
  };
  const RdPlane& y = *planes[0];
  codes(counting_coder(m.code_y, m.run_y), y.count(), [&](size_t k) { return uint32_t{y.codes[k]}; });
  const RdPlane& cb = *planes[1];
  const RdPlane& cr = *planes[2];
  // Both chroma planes are read at the same position, so cr needs at least as many codes as cb.
  codes(counting_coder(m.code_c, m.run_c), cb.count(),
        [&](size_t k) { return uint32_t{make_code_pair(cb.codes[k], cr.codes[k])}; });

  for (size_t p = 0; p < 3; ++p) {
    // A copy, so the caller's planes keep their means whatever the coding does to them.
    MeanPlane means = planes[p]->means;
    // The residual symbols of all planes share one model, while the runs stay apart by plane for
    // the separate zero prices below.
    code_mean_residuals(means, quant_shift, counting_coder(m.mean, m.run_m[p]));
    const RdPlane& plane = *planes[p];
    if (plane.terms.empty()) {
      for (size_t s = 0; s < 256; ++s) m.coef.weight[s] += plane.coef_counts[s];
      continue;
    }
    std::array<int32_t, 256> counts{};
    for (size_t k = 0; k < plane.count(); ++k) {
      const int n = plane.codes[k];
      // Only codes from 1 to max_terms are a number of terms; blocks with other codes add no
      // steps.
      if (n >= 1 && n <= max_terms) count_coef_symbols(plane.terms[k].data(), n, counts);
    }
    for (size_t s = 0; s < 256; ++s) m.coef.weight[s] += counts[s];
  }

  // Luminance and chroma share one code for block codes, and all five run models share another.
  // The parts are kept because each zero price weighs the shared lengths by its own sequence's
  // counts.
  add_weights(m.code, m.code_y);
  add_weights(m.code, m.code_c);
  add_weights(m.run, m.run_y);
  add_weights(m.run, m.run_c);
  for (const SymbolModel& r : m.run_m) add_weights(m.run, r);
  build_code(m.code);
  build_code(m.run);
  build_code(m.mean);
  build_code(m.coef);

  RateModel rates;
  rates.code = lengths_of(m.code);
  rates.mean = lengths_of(m.mean);
  rates.coef = lengths_of(m.coef);
  const std::array<float, 256> run_bits = lengths_of(m.run);
  rates.y_code_zero = zero_cost(m.code_y, rates.code, m.run_y, run_bits);
  rates.pair_zero = zero_cost(m.code_c, rates.code, m.run_c, run_bits);
  for (size_t p = 0; p < 3; ++p) {
    // The literal 0s of a plane's residuals are the weight its runs add.
    SymbolModel zeros;
    // The shared mean model cannot tell whose zeros it counted, so they are recovered from the
    // plane's runs: five run symbols mean five literal 0s.
    for (int r = 0; r < 256; ++r) zeros.weight[0] += m.run_m[p].weight[static_cast<size_t>(r)];
    rates.mean_zero[p] = zero_cost(zeros, rates.mean, m.run_m[p], run_bits);
  }
  return rates;
}

}  // namespace tolm
