// SPDX-License-Identifier: BSD-3-Clause
#include "encoder/symbol_order.h"

#include <utility>

#include "format/atom_index.h"

namespace tolm {

int literal_slot(int sequence) {
  if (sequence == y_codes) return y_code_literals;
  if (sequence == code_pairs) return chroma_code_literals;
  if (sequence < y_steps) return y_mean_literals + 2 * (sequence - y_means);
  if (sequence < y_bytes) return y_coef_steps + (sequence - y_steps);
  if (sequence < y_fields) return y_block_bytes + (sequence - y_bytes);
  return y_term_fields + (sequence - y_fields);
}

void sort_terms(BlockRecord* records, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    BlockRecord& r = records[k];
    if (r.kind < 2 || r.kind > max_terms) continue;
    const int n = r.kind;
    const int start = steps_are_two(r.terms[0].index) ? 0 : 1;
    for (int i = start; i < n; ++i) {
      int best = i;
      for (int j = i + 1; j < n; ++j) {
        if (upper_magnitude(r.terms[static_cast<size_t>(j)]) > upper_magnitude(r.terms[static_cast<size_t>(best)])) {
          best = j;
        }
      }
      std::swap(r.terms[static_cast<size_t>(i)], r.terms[static_cast<size_t>(best)]);
    }
  }
}

namespace {

// The format's bit writer as an output of put_block_bytes.
struct BufferOut {
  BitBuffer& b;
  void put(uint32_t value, uint32_t n) { put_bits(b, value, static_cast<int>(n)); }
};

}  // namespace

void write_block_bytes(const BlockRecord* records, size_t count, BitBuffer& b) {
  BufferOut out{b};
  put_block_bytes(records, count, out);
}

}  // namespace tolm
