// SPDX-License-Identifier: BSD-3-Clause
// Static Huffman codes: symbol statistics, code construction, the serialised
// tree, and decoding by walking the tree.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "format/bit_io.h"

namespace tolm {

// Node ids 0..255 are leaves (the symbol itself); inner nodes are 256..510 in
// the order they are made.
struct SymbolModel {
  int32_t root = 0;
  int32_t symbol_count = 0;
  std::array<int32_t, 512> weight{};
  std::array<int32_t, 512> left{};
  std::array<int32_t, 512> right{};
  // +p when the node is the left child of p, -p when it is the right child,
  // 0 for the root and for nodes outside the tree.
  std::array<int32_t, 512> parent{};
};

inline void count_symbol(SymbolModel& m, uint32_t s) { ++m.weight[s & 0xFF]; }

// Builds the tree from the counts, with the heap's tie-breaks.
void build_code(SymbolModel& m);

// Appends the code of s (nothing for the root of a one-symbol model). A
// symbol that was never counted has no code: the buffer is marked so that
// write_stream fails.
void put_code(BitBuffer& b, const SymbolModel& m, uint32_t s);

// Appends the serialised tree rooted at `node` (nothing for an empty model).
void write_tree(const SymbolModel& m, int32_t node, BitBuffer& b);

// The decoder's tree. For leaves, left[s] holds the value the symbol stands
// for; for inner nodes 256..510, left and right are the children.
struct DecodeTree {
  int16_t root = 0;
  std::array<int16_t, 512> left{};
  std::array<int16_t, 512> right{};
};

// Reads a serialised tree. Fails (returns false) on a tree of more than 255
// inner nodes or one that runs past the end of its stream.
[[nodiscard]] bool read_tree(BitReader& r, DecodeTree& tree);

// Opens a stream whose data starts with a tree and reads the tree, leaving
// the reader on the bit after it. An empty stream has no tree: `tree` is left
// as it is. Returns false for a malformed tree.
[[nodiscard]] bool open_tree_stream(const StreamView& stream, BitReader& r, DecodeTree& tree);

// The next symbol of a stream read in the bit discipline, one bit per step
// of the walk: the reference that the table-driven decoding below matches.
inline uint32_t decode_symbol(const DecodeTree& tree, BitReader& r) {
  uint32_t n = static_cast<uint16_t>(tree.root);
  while (n >= 256) n = static_cast<uint16_t>(read_bit(r) ? tree.right[n] : tree.left[n]);
  return n;
}

// A look-up table over the next `decode_table_bits` bits of a stream: entry
// v tells where the walk from the root ends when those bits are v, and after
// how many of them. A code of at most that many bits ends on its leaf; a
// longer one ends on the inner node reached after all of them, from which the
// walk goes on bit by bit.
inline constexpr int decode_table_bits = 10;

struct DecodeTable {
  // Node id (a symbol when below 256) in the low 9 bits, the bits taken in
  // the high 7. A tree that is a single leaf takes no bits at all.
  std::array<uint16_t, 1u << decode_table_bits> entries{};
};

// Builds the table of a tree read by read_tree (or the single leaf of a
// zero-filled tree).
void build_decode_table(const DecodeTree& tree, DecodeTable& table);

// The same symbol as decode_symbol(tree, r), leaving the reader in the same
// state, with most codes found in one step. Near the end of a stream it takes
// the bit-by-bit walk, so a stream that ends early behaves exactly as there.
inline uint32_t decode_symbol(const DecodeTree& tree, const DecodeTable& table, BitReader& r) {
  if (r.end - r.next < 2) return decode_symbol(tree, r);
  // The unread bits of `current` and the two bytes after it: at least 16 bits.
  const uint32_t held = static_cast<uint32_t>(std::bit_width(r.phase));
  const uint32_t window =
      (static_cast<uint32_t>(r.current) & ((1u << held) - 1)) << 16 | static_cast<uint32_t>(r.next[0]) << 8 | r.next[1];
  const uint32_t entry = table.entries[window >> (held + 16 - decode_table_bits)];
  const uint32_t taken = entry >> 9;
  if (taken <= held) {
    const uint32_t left = held - taken;
    r.phase = static_cast<uint8_t>(left ? 1u << (left - 1) : 0u);
  } else {
    // Bits from the following bytes: the last byte touched becomes `current`,
    // exactly as reading them one at a time leaves it.
    const uint32_t beyond = taken - held;
    const uint32_t bytes = (beyond + 7) / 8;
    const uint32_t left = 8 * bytes - beyond;
    r.current = r.next[bytes - 1];
    r.next += bytes;
    r.phase = static_cast<uint8_t>(left ? 1u << (left - 1) : 0u);
  }
  uint32_t n = entry & 0x1FF;
  while (n >= 256) n = static_cast<uint16_t>(read_bit(r) ? tree.right[n] : tree.left[n]);
  return n;
}

// The same through a cache of the stream's bits.
inline uint32_t decode_symbol(const DecodeTree& tree, const DecodeTable& table, BitCache& c) {
  refill(c);
  const uint32_t entry = table.entries[c.bits >> (64 - decode_table_bits)];
  const uint32_t taken = entry >> 9;
  c.bits <<= taken;
  c.count -= taken;
  uint32_t n = entry & 0x1FF;
  while (n >= 256) n = static_cast<uint16_t>(take_bit(c) ? tree.right[n] : tree.left[n]);
  return n;
}

// The two ways of reading a tree's codes, each giving the symbol or the value
// entry it stands for: bit by bit (the reference) and through the table.
struct SerialCode {
  const DecodeTree* tree = nullptr;

  uint32_t symbol(BitReader& r) const { return decode_symbol(*tree, r); }
  int32_t value(BitReader& r) const { return tree->left[symbol(r)]; }
};

struct TableCode {
  const DecodeTree* tree = nullptr;
  const DecodeTable* table = nullptr;

  uint32_t symbol(BitReader& r) const { return decode_symbol(*tree, *table, r); }
  uint32_t symbol(BitCache& c) const { return decode_symbol(*tree, *table, c); }
  template <class Reader>
  int32_t value(Reader& r) const {
    return tree->left[symbol(r)];
  }
};

}  // namespace tolm
