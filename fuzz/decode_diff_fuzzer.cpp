// SPDX-License-Identifier: BSD-3-Clause
// The decoder's fast paths against its plain ones, on arbitrary bytes: the
// look-up-table Huffman decoding (with and without its bit cache) against
// the bit-by-bit walk on every stream that holds codes, and a whole decode
// with the fastest kernels on several threads against the plain kernels on
// one, exact and deblocked. Any difference in a symbol, a reader's state, a status or a pixel is
// a fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "decoder/decode.h"
#include "decoder/decoder_state.h"
#include "dsp/kernels.h"

namespace {

using namespace tolm;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fast and plain decoding differ: %s\n", what);
  __builtin_trap();
}

bool same(const BitReader& a, const BitReader& b) {
  return a.phase == b.phase && a.current == b.current && a.next == b.next && a.overrun == b.overrun;
}

// Up to `limit` symbols of one stream three ways, until it ends.
void compare_codes(const DecodeTree& tree, const DecodeTable& table, const BitReader& start, int limit) {
  BitReader serial = start, tabled = start;
  BitCache cached = cache_bits(start);
  for (int i = 0; i < limit && !serial.overrun; ++i) {
    const uint32_t a = decode_symbol(tree, serial);
    const uint32_t b = decode_symbol(tree, table, tabled);
    const uint32_t c = decode_symbol(tree, table, cached);
    if (a != b || a != c) fault("a symbol");
    if (!same(serial, tabled)) fault("the state of a reader");
    if (serial.overrun != cached.overrun()) fault("the end of a cached stream");
    BitReader stored = start;
    store_bits(cached, stored);
    if (!serial.overrun && !same(serial, stored)) fault("the state a cache gives back");
  }
}

void compare_streams(std::span<const uint8_t> bytes) {
  Result<FileLayout> layout = read_layout(bytes);
  if (!layout.ok()) return;
  auto s = std::make_unique<DecoderState>();
  if (!read_decoder_header(layout.value(), *s).ok() || !open_streams(*s).ok()) return;
  struct Coded {
    int slot;
    const DecodeTree* tree;
    const DecodeTable* table;
  };
  const Coded streams[] = {
      {y_code_literals, &s->code_tree, &s->code_table},      {y_code_runs, &s->run_tree, &s->run_table},
      {chroma_code_literals, &s->code_tree, &s->code_table}, {chroma_code_runs, &s->run_tree, &s->run_table},
      {y_mean_literals, &s->mean_tree, &s->mean_table},      {y_mean_runs, &s->run_tree, &s->run_table},
      {cb_mean_literals, &s->mean_tree, &s->mean_table},     {cb_mean_runs, &s->run_tree, &s->run_table},
      {cr_mean_literals, &s->mean_tree, &s->mean_table},     {cr_mean_runs, &s->run_tree, &s->run_table},
      {y_coef_steps, &s->coef_tree, &s->coef_table},         {cb_coef_steps, &s->coef_tree, &s->coef_table},
      {cr_coef_steps, &s->coef_tree, &s->coef_table}};
  for (const Coded& c : streams) compare_codes(*c.tree, *c.table, s->readers[static_cast<size_t>(c.slot)], 4096);
}

Result<RgbImage> decode_with(std::span<const uint8_t> bytes, const KernelTable& kernels, int threads, bool deblock) {
  DecodeOptions options;
  options.memory_limit = 2u << 20;
  options.deblock = deblock;
  RgbImage image;
  const Status status = decode_into(
      bytes, options, kernels,
      [&image](int32_t width, int32_t height) {
        image.width = width;
        image.height = height;
        image.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 3, 0);
        return Result<PixelTarget>(
            PixelTarget{image.pixels.data(), static_cast<ptrdiff_t>(width) * 3, PixelLayout::rgb});
      },
      threads);
  if (!status.ok()) return status;
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  compare_streams(bytes);
  for (const bool deblock : {false, true}) {
    const Result<RgbImage> fast = decode_with(bytes, kernels(), 3, deblock);
    const Result<RgbImage> plain = decode_with(bytes, plain_kernels(), 1, deblock);
    if (fast.ok() != plain.ok() || fast.code() != plain.code() || fast.message() != plain.message()) {
      fault(deblock ? "the outcome of a deblocked decode" : "the outcome of a decode");
    }
    if (fast.ok() && fast.value().pixels != plain.value().pixels) {
      fault(deblock ? "the pixels of a deblocked decode" : "the pixels of a decode");
    }
  }
  return 0;
}
