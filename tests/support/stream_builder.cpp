// SPDX-License-Identifier: BSD-3-Clause
#include "support/stream_builder.h"

#include "format/file_layout.h"
#include "format/zero_run.h"

namespace tolm::test {
namespace {

// A sequence ending in a symbol with a zero low byte gets one more call with the last argument
// true: 5, 0, 0 makes four calls, while 0, 5 makes two and an empty sequence none.
void feed_symbols(RunCoder c, const std::vector<uint32_t>& seq) {
  for (uint32_t s : seq) code_symbol(c, s);
  if (!seq.empty() && (seq.back() & 0xFF) == 0) code_symbol(c, 0, true);
}

void feed_residuals(RunCoder c, const std::vector<int32_t>& seq) {
  for (int32_t r : seq) code_residual(c, r);
  if (!seq.empty() && seq.back() == 0) code_residual(c, 0, true);
}

}  // namespace

// Works in two passes: the first counts symbols, the second writes them with the codes built from
// those counts. Both must feed the same symbols in the same way, or the second could meet one
// without a code.
std::vector<uint8_t> build_tlm(const HeaderFields& hf, const StreamContent& c) {
  SymbolModel code, run, mean, coef;
  feed_symbols(counting_coder(code, run), c.y_codes);
  feed_symbols(counting_coder(code, run), c.chroma_pairs);
  for (size_t p = 0; p < 3; ++p) {
    if (!c.mean_literals[p].empty()) {
      for (uint32_t literal : c.mean_literals[p]) count_symbol(mean, literal);
    } else {
      feed_residuals(counting_coder(mean, run), c.residuals[p]);
    }
  }
  for (const auto& steps : c.coef_steps) {
    for (uint32_t s : steps) count_symbol(coef, s);
  }
  // Built only after all counting, since the run model gathers symbols from the code streams and
  // the mean streams alike.
  build_code(code);
  build_code(run);
  build_code(mean);
  build_code(coef);

  // Reserves the header's space so that the streams land at their final offsets.
  std::vector<uint8_t> file(file_header_size, 0);
  FileHeader h;
  BitBuffer a, b;
  auto put = [&](BitBuffer& buffer, int slot) { (void)write_stream(buffer, file, h.stream_offset[slot]); };
  // Each tree goes ahead of the first stream that uses it, and later streams of the same kind
  // share it.
  write_tree(code, code.root, a);
  write_tree(run, run.root, b);
  feed_symbols(emitting_coder(a, code, b, run), c.y_codes);
  put(a, y_code_literals);
  put(b, y_code_runs);
  feed_symbols(emitting_coder(a, code, b, run), c.chroma_pairs);
  put(a, chroma_code_literals);
  put(b, chroma_code_runs);
  write_tree(mean, mean.root, a);
  for (int p = 0; p < 3; ++p) {
    if (!c.mean_literals[p].empty()) {
      for (uint32_t literal : c.mean_literals[p]) put_code(a, mean, literal);
    } else {
      feed_residuals(emitting_coder(a, mean, b, run), c.residuals[p]);
    }
    // Literal and run slots alternate by plane, hence the step of two. A plane given as raw
    // literals still fills its run slot.
    put(a, y_mean_literals + 2 * p);
    put(b, y_mean_runs + 2 * p);
  }
  write_tree(coef, coef.root, a);
  for (int p = 0; p < 3; ++p) {
    for (uint32_t s : c.coef_steps[p]) put_code(a, coef, s);
    put(a, y_coef_steps + p);
  }
  for (int p = 0; p < 3; ++p) {
    for (uint8_t v : c.block_bytes[p]) put_bits(a, v, 8);
    put(a, y_block_bytes + p);
  }
  for (int p = 0; p < 3; ++p) {
    for (uint8_t v : c.term_fields[p]) put_bits(a, v, 6);
    put(a, y_term_fields + p);
  }
  // The header is completed last, when the size and all stream offsets are known.
  h.file_size = static_cast<uint32_t>(file.size());
  h.width = hf.width;
  h.height = hf.height;
  h.window_x = hf.window_x;
  h.window_y = hf.window_y;
  h.window_portrait = hf.window_portrait;
  h.shifts = hf.shifts;
  h.chroma_factor_x = hf.chroma_factor_x;
  h.chroma_factor_y = hf.chroma_factor_y;
  const auto bytes = serialise_header(h);
  std::copy(bytes.begin(), bytes.end(), file.begin());
  return file;
}

}  // namespace tolm::test
