// SPDX-License-Identifier: BSD-3-Clause
// What the block codes promise, counted before anything sized from the
// header is allocated: a file whose streams cannot hold what its codes call
// for is refused at a cost that grows with the file, not with the image it
// claims.
#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <string>

#include "decoder/decoder_state.h"
#include "format/zero_run.h"

namespace tolm {
namespace {

// The data the codes of one plane call for.
struct PlaneNeeds {
  uint64_t raw = 0;    // raw blocks: 16 block bytes each
  uint64_t coded = 0;  // coded blocks: two block bytes for term 0 each
  uint64_t terms = 0;  // terms of the coded blocks: a magnitude step each, and
                       // one block byte and one six-bit field for every term but the first
};

void add_code(PlaneNeeds& needs, uint32_t code, uint64_t count) {
  if (code == code_raw) {
    needs.raw += count;
  } else if (code >= 1 && code <= max_terms) {
    needs.coded += count;
    needs.terms += count * code;
  }
}

// The length of the shortest code of a tree, 0 for a single leaf.
int shortest_code(const DecodeTree& tree) {
  if (tree.root < 256) return 0;
  std::array<int16_t, 512> level{};
  std::array<int16_t, 256> queue{};
  int head = 0, tail = 0;
  queue[static_cast<size_t>(tail++)] = tree.root;
  level[static_cast<size_t>(tree.root)] = 0;
  while (head < tail) {
    const int16_t n = queue[static_cast<size_t>(head++)];
    for (int16_t child : {tree.left[static_cast<size_t>(n)], tree.right[static_cast<size_t>(n)]}) {
      const auto c = static_cast<size_t>(static_cast<uint16_t>(child));
      const int depth = level[static_cast<size_t>(n)] + 1;
      if (c < 256) return depth;  // breadth first: the first leaf is the shallowest
      if (c > 510 || tail == static_cast<int>(queue.size())) return depth;
      level[c] = static_cast<int16_t>(depth);
      queue[static_cast<size_t>(tail++)] = static_cast<int16_t>(c);
    }
  }
  return 0;
}

// Bits a reader can still give, in the bit discipline (phase a mask) or the
// pair discipline (phase the bits left of `current`).
uint64_t bits_left(const BitReader& r, bool pairs = false) {
  const uint64_t bytes = r.next && r.end ? static_cast<uint64_t>(r.end - r.next) : 0;
  const uint64_t held = pairs ? r.phase : static_cast<uint64_t>(std::bit_width(static_cast<unsigned>(r.phase)));
  return 8 * bytes + held;
}

// Counts the codes of `count` positions from copies of the readers, calling
// take(value, positions) for each item. Stops early where the real decode
// will refuse the file (a stream that ends, a code above 9, a run past the
// plane): what is counted so far still bounds what the file must hold.
// True when every position was read through the streams, with nothing to
// refuse, leaving the readers' states in `literal_end` and `run_end`.
template <class Take>
bool count_codes(const DecoderState& s, const BitReader& literal_reader, const BitReader& run_reader, uint64_t count,
                 Take&& take, BitReader& literal_end, BitReader& run_end) {
  const TableCode codes = s.code(), runs = s.run();
  if (s.code_tree.root < 256 && s.code_tree.left[static_cast<size_t>(s.code_tree.root)] != 0) {
    // One code without bits: every position holds it, whatever the runs say.
    take(static_cast<uint32_t>(s.code_tree.left[static_cast<size_t>(s.code_tree.root)]), count);
    return false;
  }
  if (s.code_tree.root < 256 && s.run_tree.root < 256) return false;  // zeros only, read without bits: nothing needed
  BitCache literals = cache_bits(literal_reader), run_bits = cache_bits(run_reader);
  for (uint64_t pos = 0; pos < count;) {
    const RunItem item = read_symbol_item(literals, codes, run_bits, runs);
    // Every item here takes at least one bit, so the loop ends with the streams.
    if (literals.overrun() || run_bits.overrun() || item.count > count - pos) return false;
    if (!take(static_cast<uint32_t>(item.value), item.count)) return false;
    pos += item.count;
  }
  literal_end = literal_reader;
  run_end = run_reader;
  store_bits(literals, literal_end);
  store_bits(run_bits, run_end);
  return true;
}

// Where the codes of one plane go as they are read: storage that grows with
// the positions the streams hold, never with the size the header claims
// (every item read takes a bit and covers at most 256 positions).
struct CodeStore {
  CodeStorage* storage = nullptr;  // null: the codes are only counted

  void start(uint64_t count, const BitReader& literals, const BitReader& runs) {
    if (!storage) return;
    const uint64_t bits =
        8 * (static_cast<uint64_t>(literals.end - literals.next) + static_cast<uint64_t>(runs.end - runs.next) + 2);
    storage->size = 0;
    storage->capacity = static_cast<size_t>(std::min(count, 256 * bits));
    storage->codes.reset(new uint8_t[storage->capacity]);  // not cleared: written before read
  }
  void put(uint8_t code, uint64_t n) {
    if (!storage) return;
    CodeStorage& c = *storage;
    // The bound above holds for the codes the census takes (it stops where
    // a read goes past a stream's end): no growth in practice.
    if (n > c.capacity - c.size) {
      const size_t capacity = std::max<size_t>(2 * c.capacity, c.size + static_cast<size_t>(n));
      std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
      std::copy_n(c.codes.get(), c.size, grown.get());
      c.codes = std::move(grown);
      c.capacity = capacity;
    }
    if (n == 1) {
      c.codes[c.size++] = code;
    } else {
      std::fill_n(c.codes.get() + c.size, n, code);
      c.size += static_cast<size_t>(n);
    }
  }
};

Status ends_early(int slot) { return corrupt(std::string("stream ") + slot_name(slot) + " ends early"); }

}  // namespace

Status check_streams_hold_codes(DecoderState& s, bool keep_codes) {
  std::array<PlaneNeeds, 3> needs{};
  std::array<CodeStore, 3> store{};
  if (keep_codes) {
    for (size_t p = 0; p < 3; ++p) store[p].storage = &s.code_storage[p];
  }
  s.codes_read = false;
  BitReader ends[4];
  store[0].start(static_cast<uint64_t>(s.y_block_count), s.readers[y_code_literals], s.readers[y_code_runs]);
  const bool luma = count_codes(
      s, s.readers[y_code_literals], s.readers[y_code_runs], static_cast<uint64_t>(s.y_block_count),
      [&](uint32_t code, uint64_t n) {
        if (code > code_raw) return false;
        add_code(needs[0], code, n);
        store[0].put(static_cast<uint8_t>(code), n);
        return true;
      },
      ends[0], ends[1]);
  for (size_t p = 1; p < 3; ++p) {
    store[p].start(static_cast<uint64_t>(s.c_block_count), s.readers[chroma_code_literals],
                   s.readers[chroma_code_runs]);
  }
  const bool chroma = count_codes(
      s, s.readers[chroma_code_literals], s.readers[chroma_code_runs], static_cast<uint64_t>(s.c_block_count),
      [&](uint32_t pair, uint64_t n) {
        const uint8_t cb = pair_cb(static_cast<uint8_t>(pair)), cr = pair_cr(static_cast<uint8_t>(pair));
        if (cb > code_raw || cr > code_raw) return false;
        add_code(needs[1], cb, n);
        add_code(needs[2], cr, n);
        store[1].put(cb, n);
        store[2].put(cr, n);
        return true;
      },
      ends[2], ends[3]);

  const uint64_t step_bits = static_cast<uint64_t>(shortest_code(s.coef_tree));
  for (int p = 0; p < 3; ++p) {
    const PlaneNeeds& n = needs[static_cast<size_t>(p)];
    const uint64_t extra = n.terms - n.coded;
    const uint64_t bytes = 16 * n.raw + 2 * n.coded + extra;
    if (s.layout.streams[static_cast<size_t>(y_block_bytes + p)].length < bytes) return ends_early(y_block_bytes + p);
    if (bits_left(s.readers[static_cast<size_t>(y_term_fields + p)], true) < 6 * extra) {
      return ends_early(y_term_fields + p);
    }
    if (bits_left(s.readers[static_cast<size_t>(y_coef_steps + p)]) < step_bits * n.terms) {
      return ends_early(y_coef_steps + p);
    }
  }
  // Every position of a plane takes a mean: at least one literal per run of
  // up to 256 of them.
  const uint64_t mean_bits = static_cast<uint64_t>(shortest_code(s.mean_tree));
  for (int p = 0; p < 3; ++p) {
    const uint64_t positions = static_cast<uint64_t>(p == 0 ? s.y_block_count : s.c_block_count);
    const int slot = y_mean_literals + 2 * p;
    if (bits_left(s.readers[static_cast<size_t>(slot)]) < mean_bits * ((positions + 255) / 256))
      return ends_early(slot);
  }
  if (keep_codes && luma && chroma) {
    // Read whole, with nothing the decode of the codes would refuse: that
    // decode would give these codes and leave the readers so.
    s.readers[y_code_literals] = ends[0];
    s.readers[y_code_runs] = ends[1];
    s.readers[chroma_code_literals] = ends[2];
    s.readers[chroma_code_runs] = ends[3];
    s.codes_read = true;
  }
  return Status();
}

}  // namespace tolm
