// SPDX-License-Identifier: BSD-3-Clause
#include "format/huffman.h"

#include <algorithm>
#include <cstdlib>

namespace tolm {
namespace {

// Restores a min-heap on weight below slot i. On equal weights the left child is preferred and a
// parent stays above its child, so changing either comparison can change the tree's shape and the
// codes written.
void sift_down(const SymbolModel& m, std::array<int32_t, 256>& h, int n, int i) {
  for (;;) {
    int c = 2 * i + 1;
    if (c >= n) return;
    if (c + 1 < n && m.weight[h[c + 1]] < m.weight[h[c]]) ++c;
    if (m.weight[h[c]] >= m.weight[h[i]]) return;
    std::swap(h[i], h[c]);
    i = c;
  }
}

}  // namespace

// Merges the two lightest nodes until one is left; the first one taken becomes the left child.
// Weights a=1, b=2, c=4 first join a and b as node 256 with weight 3, then 256 and c as 257,
// giving the codes 00, 01 and 1. The parent links must be zero on entry, because they are not
// cleared here.
void build_code(SymbolModel& m) {
  std::array<int32_t, 256> h{};
  int n = 0;
  for (int s = 0; s < 256; ++s) {
    if (m.weight[s] != 0) h[n++] = s;
  }
  m.symbol_count = n;
  for (int i = n / 2 - 1; i >= 0; --i) sift_down(m, h, n, i);
  m.root = h[0];
  int32_t next_id = 256;
  while (n > 1) {
    const int32_t d = h[0];
    h[0] = h[--n];
    if (n > 1) sift_down(m, h, n, 0);
    const int32_t e = h[0];
    const int32_t p = next_id++;
    m.root = p;
    m.weight[p] = m.weight[d] + m.weight[e];
    // The new node takes the slot of e, so the second removal and the insertion share one sift.
    h[0] = p;
    if (n > 1) sift_down(m, h, n, 0);
    m.parent[d] = p;
    m.parent[e] = -p;
    m.left[p] = d;
    m.right[p] = e;
  }
}

void put_code(BitBuffer& b, const SymbolModel& m, uint32_t s) {
  s &= 0xFF;
  // Only the root of a one-symbol model has no parent link and an empty
  // code; any other symbol without one was never counted.
  if (m.parent[s] == 0 && !(m.symbol_count == 1 && m.root == static_cast<int32_t>(s))) {
    b.missing_code = true;
    return;
  }
  // The walk runs from leaf to root and so finds the last bit first; the bits are kept and then
  // written backwards. With at most 255 inner nodes no code is longer than 255 bits.
  uint8_t bits[256];
  size_t count = 0;
  for (int32_t l = m.parent[s]; l != 0; l = m.parent[static_cast<size_t>(std::abs(l))]) bits[count++] = l < 0;
  while (count > 0) put_bit(b, bits[--count]);
}

void write_tree(const SymbolModel& m, int32_t node, BitBuffer& b) {
  if (m.symbol_count == 0) return;
  if (node < 256) {
    put_bit(b, 0);
    put_bits(b, static_cast<uint32_t>(node), 8);
    return;
  }
  // A preorder walk: three symbols take 2 inner bits and 3 leaves of 9 bits, 29 bits in all.
  put_bit(b, 1);
  write_tree(m, m.left[node], b);
  write_tree(m, m.right[node], b);
}

namespace {

// Reads one node; `counter` is the id of the next inner node. Recursion is
// bounded: every level makes an inner node, and there are at most 255.
bool read_node(BitReader& r, DecodeTree& tree, int32_t& counter, int16_t& out) {
  if (r.overrun) return false;
  if (read_bit(r)) {
    // Keeps ids within 256..510, inside the tree's 512-entry arrays and the table's 9-bit node
    // field.
    if (counter > 510) return false;
    const int32_t id = counter++;
    int16_t child = 0;
    if (!read_node(r, tree, counter, child)) return false;
    tree.left[id] = child;
    if (!read_node(r, tree, counter, child)) return false;
    tree.right[id] = child;
    out = static_cast<int16_t>(id);
    return true;
  }
  out = static_cast<int16_t>(read_octet(r));
  return !r.overrun;
}

}  // namespace

bool read_tree(BitReader& r, DecodeTree& tree) {
  int32_t counter = 256;
  int16_t root = 0;
  if (!read_node(r, tree, counter, root)) return false;
  tree.root = root;
  return true;
}

namespace {

void fill_table(const DecodeTree& tree, uint32_t node, uint32_t code, uint32_t depth, DecodeTable& table) {
  if (node < 256 || depth == decode_table_bits) {
    // Every bit pattern that starts with this code ends here.
    const uint32_t span = 1u << (decode_table_bits - depth);
    // Code 01 at depth 2 has a span of 256, so it fills entries 256..511.
    const auto entry = static_cast<uint16_t>(depth << 9 | node);
    std::fill_n(table.entries.begin() + code * span, span, entry);
    return;
  }
  fill_table(tree, static_cast<uint16_t>(tree.left[node]), code << 1, depth + 1, table);
  fill_table(tree, static_cast<uint16_t>(tree.right[node]), code << 1 | 1, depth + 1, table);
}

}  // namespace

// The leaves and cut-off nodes cover all 1024 entries, so nothing of an earlier table remains.
void build_decode_table(const DecodeTree& tree, DecodeTable& table) {
  fill_table(tree, static_cast<uint16_t>(tree.root), 0, 0, table);
}

bool open_tree_stream(const StreamView& stream, BitReader& r, DecodeTree& tree) {
  open_plain_stream(stream, r);
  if (stream.length == 0) return true;
  return read_tree(r, tree);
}

}  // namespace tolm
