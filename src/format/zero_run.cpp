#include "format/zero_run.h"

namespace tolm {
namespace {

void write_literal(RunCoder& c, uint32_t s) {
  if (c.literal_buffer) {
    put_code(*c.literal_buffer, *c.literal_model, s);
  } else {
    count_symbol(*c.literal_model, s);
  }
}

void write_run(RunCoder& c, uint32_t s) {
  if (c.run_buffer) {
    put_code(*c.run_buffer, *c.run_model, s);
  } else {
    count_symbol(*c.run_model, s);
  }
}

}  // namespace

void code_symbol(RunCoder& c, uint32_t s, bool end) {
  s &= 0xFF;
  if (s == 0) {
    if (c.run_length < 256 && !end) {
      ++c.run_length;
      return;
    }
    write_literal(c, 0);
    write_run(c, static_cast<uint32_t>(c.run_length - 1));
    c.run_length = 1;
    return;
  }
  if (c.run_length > 0) {
    write_literal(c, 0);
    write_run(c, static_cast<uint32_t>(c.run_length - 1));
    c.run_length = 0;
  }
  write_literal(c, s);
}

void code_residual(RunCoder& c, int32_t r, bool end) {
  if (r >= -127 && r <= 126) {
    code_symbol(c, static_cast<uint32_t>(r) & 0xFF, end);
    return;
  }
  const int32_t e = r >= 127 ? 127 : -128;
  const uint32_t escape = static_cast<uint32_t>(e) & 0xFF;
  code_symbol(c, escape);
  for (r -= e; r >= 127 || r <= -128; r -= e) write_literal(c, escape);
  write_literal(c, static_cast<uint32_t>(r) & 0xFF);
}

RunItem read_symbol_item(BitReader& literals, const DecodeTree& literal_tree, BitReader& runs,
                         const DecodeTree& run_tree) {
  const int32_t v = literal_tree.left[decode_symbol(literal_tree, literals)];
  if (v != 0) return {v, 1};
  const int32_t r = run_tree.left[decode_symbol(run_tree, runs)];
  return {0, static_cast<uint32_t>(r & 0xFF) + 1};
}

bool read_residual_item(BitReader& literals, const DecodeTree& mean_tree, BitReader& runs, const DecodeTree& run_tree,
                        int16_t escape_high, int16_t escape_low, RunItem& item) {
  int16_t v = mean_tree.left[decode_symbol(mean_tree, literals)];
  if (v == escape_high || v == escape_low) {
    // A 16-bit total wraps after 65536 / 127 escapes; no residual needs more.
    constexpr int max_escapes = 65536 / 127 + 2;
    int16_t w = 0;
    int count = 0;
    do {
      if (++count > max_escapes || literals.overrun) return false;
      w = mean_tree.left[decode_symbol(mean_tree, literals)];
      v = static_cast<int16_t>(v + w);  // 16-bit arithmetic, wrapping as the format defines
    } while (w == escape_high || w == escape_low);
    item = {v, 1};
    return true;
  }
  if (v != 0) {
    item = {v, 1};
    return true;
  }
  const int32_t r = run_tree.left[decode_symbol(run_tree, runs)];
  item = {0, static_cast<uint32_t>(r & 0xFF) + 1};
  return true;
}

}  // namespace tolm
