// SPDX-License-Identifier: BSD-3-Clause
#include "encoder/symbol_order.h"

#include <utility>

#include "format/atom_index.h"

namespace tolm {

// Maps a symbol sequence to the stream slot of its literals, and appends records' block bytes to a
// bit buffer. Mean sequences advance by two slots, since each one's runs take the slot between:
// sequence 4 gives 4 + 2 * 2 = 8.
int literal_slot(int sequence) {
  if (sequence == y_codes) return y_code_literals;
  if (sequence == code_pairs) return chroma_code_literals;
  if (sequence < y_steps) return y_mean_literals + 2 * (sequence - y_means);
  if (sequence < y_bytes) return y_coef_steps + (sequence - y_steps);
  if (sequence < y_fields) return y_block_bytes + (sequence - y_bytes);
  return y_term_fields + (sequence - y_fields);
}

namespace {

// The format's bit writer as an output of put_block_bytes.
struct BufferOut {
  BitBuffer& b;
  void put(uint32_t value, uint32_t n) { put_bits(b, value, static_cast<int>(n)); }
};

}  // namespace

// Appends without resetting `b`. Every record adds whole bytes or nothing, so a byte-aligned
// buffer stays aligned.
void write_block_bytes(const BlockRecord* records, size_t count, BitBuffer& b) {
  BufferOut out{b};
  put_block_bytes(records, count, out);
}

}  // namespace tolm
