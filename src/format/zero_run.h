// SPDX-License-Identifier: BSD-3-Clause
// Zero-run coding of byte symbol sequences and the escape layer for mean
// residuals. The same rules count symbols and emit them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/huffman.h"

namespace tolm {

// The zero-run scheme over any pair of outputs, one called with each literal
// and one with each run symbol. A zero is held back until the run it belongs
// to ends: a literal 0 and a run symbol r stand for r + 1 zeros, at most 256;
// `end`, made with s = 0 after a sequence whose last symbol was 0, writes the
// run still held. A mean residual outside -127..126 is a chain of escapes
// (127 or -128) and the literal that completes it.
template <class Literal, class Run>
class ZeroRun {
 public:
  ZeroRun(Literal literal, Run run, int32_t run_length = 0) : literal_(literal), run_(run), run_length_(run_length) {}

  void symbol(uint32_t s, bool end = false) {
    s &= 0xFF;
    if (s == 0) {
      if (run_length_ < 256 && !end) {
        ++run_length_;
        return;
      }
      literal_(0);
      run_(static_cast<uint32_t>(run_length_ - 1));
      run_length_ = 1;
      return;
    }
    if (run_length_ > 0) {
      literal_(0);
      run_(static_cast<uint32_t>(run_length_ - 1));
      run_length_ = 0;
    }
    literal_(s);
  }

  void residual(int32_t r, bool end = false) {
    if (r >= -127 && r <= 126) {
      symbol(static_cast<uint32_t>(r) & 0xFF, end);
      return;
    }
    const int32_t e = r >= 127 ? 127 : -128;
    const uint32_t escape = static_cast<uint32_t>(e) & 0xFF;
    symbol(escape);
    for (r -= e; r >= 127 || r <= -128; r -= e) literal_(escape);
    literal_(static_cast<uint32_t>(r) & 0xFF);
  }

  // The zeros held back, not yet written.
  int32_t run_length() const { return run_length_; }

 private:
  Literal literal_;
  Run run_;
  int32_t run_length_;
};

template <class Literal, class Run>
ZeroRun<Literal, Run> zero_run(Literal literal, Run run, int32_t run_length = 0) {
  return ZeroRun<Literal, Run>(literal, run, run_length);
}

// The zeros held back after `zeros` zeros that follow a non-zero symbol (or
// start the sequence): a run is written at every 257th zero, leaving one.
inline int32_t pending_run(size_t zeros) { return zeros == 0 ? 0 : static_cast<int32_t>((zeros - 1) % 256 + 1); }

// The scheme into Huffman models (counting) or bit buffers through them.
struct RunCoder {
  int32_t run_length = 0;               // zeros received and not yet written
  BitBuffer* literal_buffer = nullptr;  // both buffers null: counting mode
  SymbolModel* literal_model = nullptr;
  BitBuffer* run_buffer = nullptr;
  SymbolModel* run_model = nullptr;
};

inline RunCoder counting_coder(SymbolModel& literals, SymbolModel& runs) {
  return RunCoder{0, nullptr, &literals, nullptr, &runs};
}
inline RunCoder emitting_coder(BitBuffer& literal_buffer, SymbolModel& literals, BitBuffer& run_buffer,
                               SymbolModel& runs) {
  return RunCoder{0, &literal_buffer, &literals, &run_buffer, &runs};
}

// Feeds one byte symbol. `end` marks the end-of-sequence step, made with s = 0
// after a sequence whose last symbol was 0.
void code_symbol(RunCoder& coder, uint32_t s, bool end = false);

// Feeds one signed mean residual, escaping values outside -127..126.
void code_residual(RunCoder& coder, int32_t r, bool end = false);

// What one read of a zero-run coded sequence yields: `count` copies of
// `value` (a run of zeros, or one non-zero value).
struct RunItem {
  int32_t value = 0;
  uint32_t count = 1;
};

inline bool overran(const BitReader& r) { return r.overrun; }
inline bool overran(const BitCache& c) { return c.overrun(); }

// Reads one item of a byte-symbol sequence: a non-zero literal, or a literal
// 0 and a run symbol r standing for r + 1 zeros. The values are the trees'
// value entries. `Code` is SerialCode or TableCode (huffman.h), `Reader` a
// BitReader or, with TableCode, a BitCache.
template <class Reader, class Code>
RunItem read_symbol_item(Reader& literals, const Code& literal_code, Reader& runs, const Code& run_code) {
  const int32_t v = literal_code.value(literals);
  if (v != 0) return {v, 1};
  const int32_t r = run_code.value(runs);
  return {0, static_cast<uint32_t>(r & 0xFF) + 1};
}

// How reading one mean residual ends. A chain of escapes is refused when it
// is longer than any encoder writes, or when it sums to 0: no encoder writes
// that (a chain's total is at least 127 steps in magnitude), and whether a
// run would follow such a total is not something a file can settle.
enum class ResidualRead : uint8_t { ok, chain_too_long, chain_sums_to_zero, ends_early };

// The literals that follow an escape, added to it (16-bit arithmetic) while
// each one added is an escape too. Rare, so kept out of line to leave the
// common path small.
template <class Reader, class Code>
[[gnu::noinline]] ResidualRead add_escaped_literals(Reader& literals, const Code& mean_code, int16_t escape_high,
                                                    int16_t escape_low, int16_t& v) {
  // A 16-bit total wraps after 65536 / 127 escapes; no residual needs more.
  constexpr int max_escapes = 65536 / 127 + 2;
  int16_t w = 0;
  int count = 0;
  do {
    if (overran(literals)) return ResidualRead::ends_early;
    if (++count > max_escapes) return ResidualRead::chain_too_long;
    w = static_cast<int16_t>(mean_code.value(literals));
    v = static_cast<int16_t>(v + w);  // 16-bit arithmetic, wrapping as the format defines
  } while (w == escape_high || w == escape_low);
  if (overran(literals)) return ResidualRead::ends_early;
  return v == 0 ? ResidualRead::chain_sums_to_zero : ResidualRead::ok;
}

// Reads one item of a residual sequence: a literal whose value is an escape
// is followed by further literals added to it while each one added is an
// escape too; a literal 0 that is no part of a chain starts a run, read from
// the run stream.
template <class Reader, class Code>
[[nodiscard]] ResidualRead read_residual_item(Reader& literals, const Code& mean_code, Reader& runs,
                                              const Code& run_code, int16_t escape_high, int16_t escape_low,
                                              RunItem& item) {
  auto v = static_cast<int16_t>(mean_code.value(literals));
  if (v == escape_high || v == escape_low) [[unlikely]] {
    const ResidualRead chain = add_escaped_literals(literals, mean_code, escape_high, escape_low, v);
    item = {v, 1};
    return chain;
  }
  if (v != 0) {
    item = {v, 1};
    return ResidualRead::ok;
  }
  const int32_t r = run_code.value(runs);
  item = {0, static_cast<uint32_t>(r & 0xFF) + 1};
  return ResidualRead::ok;
}

// The same, reading codes bit by bit.
inline RunItem read_symbol_item(BitReader& literals, const DecodeTree& literal_tree, BitReader& runs,
                                const DecodeTree& run_tree) {
  return read_symbol_item(literals, SerialCode{&literal_tree}, runs, SerialCode{&run_tree});
}
[[nodiscard]] inline ResidualRead read_residual_item(BitReader& literals, const DecodeTree& mean_tree, BitReader& runs,
                                                     const DecodeTree& run_tree, int16_t escape_high,
                                                     int16_t escape_low, RunItem& item) {
  return read_residual_item(literals, SerialCode{&mean_tree}, runs, SerialCode{&run_tree}, escape_high, escape_low,
                            item);
}

}  // namespace tolm
