// Static Huffman codes: symbol statistics, code construction, the serialised
// tree, and decoding by walking the tree.
#pragma once

#include <array>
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

// The next symbol of a stream read in the bit discipline.
inline uint32_t decode_symbol(const DecodeTree& tree, BitReader& r) {
  uint32_t n = static_cast<uint16_t>(tree.root);
  while (n >= 256) n = static_cast<uint16_t>(read_bit(r) ? tree.right[n] : tree.left[n]);
  return n;
}

}  // namespace tolm
