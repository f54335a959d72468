// SPDX-License-Identifier: BSD-3-Clause
#include "format/huffman.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace tolm {
namespace {

// Bits come out most significant first. The expression (8 - bit_pos) % 8 is the number of unused
// bits in the last byte: three bytes with bit_pos 3 give 24 - 5 = 19 bits, while bit_pos 0 means a
// full last byte and takes nothing off. An empty buffer gives an empty string.
std::string bits_of(const BitBuffer& b) {
  std::string s;
  const size_t count = 8 * b.data.size() - (8 - b.bit_pos) % 8;
  for (size_t i = 0; i < count; ++i) s += (b.data[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
  return s;
}

// A fresh buffer holds nothing but this one code, so its bits are the code itself. The lone symbol
// of a one-symbol model gives an empty string.
std::string code_of(const SymbolModel& m, uint32_t s) {
  BitBuffer b;
  put_code(b, m, s);
  return bits_of(b);
}

std::string octet(uint32_t v) {
  std::string s;
  for (int i = 7; i >= 0; --i) s += (v >> i) & 1 ? '1' : '0';
  return s;
}

// A serialised tree written out: bits as 0 and 1, {hh} for a symbol's eight
// bits in hexadecimal, blanks for readability.
std::string tree_bits(const std::string& text) {
  std::string bits;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      // For "{42}" the two digits after the brace are parsed in base 16 and become 01000010.
      // Adding 3 leaves i on the closing brace, which the loop's own increment then passes.
      bits += octet(static_cast<uint32_t>(std::stoul(text.substr(i + 1, 2), nullptr, 16)));
      i += 3;
    } else if (text[i] != ' ') {
      bits += text[i];
    }
  }
  return bits;
}

struct HuffmanCase {
  std::string name;
  std::map<uint32_t, int> counts;
  std::map<uint32_t, std::string> codes;
  std::string tree;
  // Inner nodes are numbered from 256 in the order they are made, so n > 1 symbols put the root at
  // 254 + n: 257 for three, 259 for five. A lone symbol is its own root, here 0x37.
  int32_t root;
};

class HuffmanExampleTest : public ::testing::TestWithParam<HuffmanCase> {};

TEST_P(HuffmanExampleTest, GivesTheCodesAndTreeBits) {
  const HuffmanCase& c = GetParam();
  SymbolModel m;
  for (auto [s, n] : c.counts) {
    for (int i = 0; i < n; ++i) count_symbol(m, s);
  }
  build_code(m);
  EXPECT_EQ(m.root, c.root);
  EXPECT_EQ(m.symbol_count, static_cast<int32_t>(c.counts.size()));
  for (auto& [s, code] : c.codes) EXPECT_EQ(code_of(m, s), code) << "symbol " << s;
  BitBuffer tree;
  // The tree is written from the given node down: a 1 for an inner node followed by its left and
  // right subtrees, or a 0 and eight symbol bits for a leaf. A step to the left is a 0 in the
  // code, so in OneHeavyFourLight the leaf 03, reached after three 1 bits, has the code 000.
  write_tree(m, m.root, tree);
  EXPECT_EQ(bits_of(tree), c.tree);

  // The tree read back decodes every code to its symbol.
  BitBuffer stream;
  // The codes follow the last tree bit directly, without padding to a byte, so the reader must
  // stop at exactly that bit.
  write_tree(m, m.root, stream);
  for (auto& [s, code] : c.codes) put_code(stream, m, s);
  BitReader r;
  DecodeTree dt;
  ASSERT_TRUE(open_tree_stream({stream.data.data(), stream.size()}, r, dt));
  // The map is walked in the same order as when the codes were written. In the SingleLeaf case no
  // code bits exist, and the symbol comes from the root alone.
  for (auto& [s, code] : c.codes) EXPECT_EQ(decode_symbol(dt, r), s);
  EXPECT_FALSE(r.overrun);
}

// Equal weights allow several codes of the same total length, and both sides of the format depend
// on one fixed choice, so these cases pin the tie-breaking too. In ThreeEqual, 0x41 and 0x43 are
// joined to weight 10 and 0x42 with weight 5 becomes the left child of the root.
INSTANTIATE_TEST_SUITE_P(
    Examples, HuffmanExampleTest,
    ::testing::Values(
        HuffmanCase{"ThreeEqual",
                    {{0x41, 5}, {0x42, 5}, {0x43, 5}},
                    {{0x42, "0"}, {0x41, "10"}, {0x43, "11"}},
                    tree_bits("1 0{42} 1 0{41} 0{43}"),
                    257},
        HuffmanCase{"OneAndTwo", {{0x41, 1}, {0x42, 2}}, {{0x41, "0"}, {0x42, "1"}}, tree_bits("1 0{41} 0{42}"), 256},
        HuffmanCase{"OneHeavyFourLight",
                    {{0, 4}, {1, 1}, {2, 1}, {3, 1}, {4, 1}},
                    {{0, "1"}, {1, "010"}, {2, "001"}, {3, "000"}, {4, "011"}},
                    tree_bits("1 1 1 0{03} 0{02} 1 0{01} 0{04} 0{00}"),
                    259},
        HuffmanCase{"SingleLeaf", {{0x37, 12}}, {{0x37, ""}}, tree_bits("0{37}"), 0x37}),
    [](const ::testing::TestParamInfo<HuffmanCase>& tp) { return tp.param.name; });

// Each of n leaves takes 1 + 8 bits and each of the n - 1 inner nodes takes one, which makes 9n +
// n - 1 = 10n - 1: 29 bits for three leaves, 19 for two.
TEST(Huffman, TreeBitCountsAreTenPerLeafLessOne) {
  SymbolModel three, two;
  for (uint32_t s : {0x41, 0x42, 0x43}) {
    for (int i = 0; i < 5; ++i) count_symbol(three, s);
  }
  count_symbol(two, 0x41);
  count_symbol(two, 0x42);
  count_symbol(two, 0x42);
  build_code(three);
  build_code(two);
  BitBuffer a, b;
  write_tree(three, three.root, a);
  write_tree(two, two.root, b);
  EXPECT_EQ(bits_of(a).size(), 29u);
  EXPECT_EQ(bits_of(b).size(), 19u);
}

// Building and writing must both accept a model without symbols. The zero-run coder's run model is
// in this state whenever a sequence has no zero.
TEST(Huffman, AnEmptyModelWritesNoTree) {
  SymbolModel m;
  build_code(m);
  EXPECT_EQ(m.symbol_count, 0);
  BitBuffer b;
  write_tree(m, m.root, b);
  EXPECT_EQ(b.size(), 0u);
}

TEST(Huffman, ASingleLeafTreeDecodesWithoutReadingBits) {
  BitBuffer b;
  // A tree written by hand: the 0 marks a leaf and the next eight bits are its symbol.
  put_bit(b, 0);
  put_bits(b, 0x9A, 8);
  BitReader r;
  DecodeTree t;
  ASSERT_TRUE(open_tree_stream({b.data.data(), b.size()}, r, t));
  const uint8_t* after_tree = r.next;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(decode_symbol(t, r), 0x9Au);
  EXPECT_EQ(r.next, after_tree);
  EXPECT_FALSE(r.overrun);
}

// An empty stream counts as success and leaves the tree untouched, so a true result does not prove
// that a tree was read.
TEST(Huffman, AnEmptyTreeStreamLeavesTheTreeAlone) {
  DecodeTree t;
  t.root = 7;
  BitReader r;
  ASSERT_TRUE(open_tree_stream(StreamView{}, r, t));
  EXPECT_EQ(t.root, 7);
}

TEST(Huffman, RandomSequencesRoundTripThroughAStream) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 40; ++trial) {
    // The alphabet runs from 1 symbol in trial 0, where all codes are empty, up to 253 in trial
    // 36; trial 37 wraps round to 4.
    const int alphabet = 1 + trial * 7 % 256;
    std::geometric_distribution<int> skew(0.02 + 0.02 * (trial % 10));
    std::vector<uint32_t> symbols(500 + trial * 50);
    // Multiplying by 37, which is odd, modulo 256 keeps different values different while
    // scattering them over the byte range: 7 becomes 259 % 256 = 3.
    for (auto& s : symbols) s = static_cast<uint32_t>(skew(rng) % alphabet * 37 % 256);
    SymbolModel m;
    for (uint32_t s : symbols) count_symbol(m, s);
    build_code(m);
    BitBuffer b;
    write_tree(m, m.root, b);
    for (uint32_t s : symbols) put_code(b, m, s);
    std::vector<uint8_t> file;
    uint32_t slot = 0;
    ASSERT_TRUE(write_stream(b, file, slot).ok());
    // write_stream puts the length in front of the data as four bytes, lowest first, so the stream
    // proper starts at offset 4.
    const uint32_t length = file[0] | file[1] << 8 | file[2] << 16 | file[3] << 24;
    BitReader r;
    DecodeTree t;
    ASSERT_TRUE(open_tree_stream({file.data() + 4, length}, r, t));
    for (size_t i = 0; i < symbols.size(); ++i) ASSERT_EQ(decode_symbol(t, r), symbols[i]) << trial << " " << i;
    EXPECT_FALSE(r.overrun);
  }
}

TEST(Huffman, MalformedTreesAreRejected) {
  // More than 255 inner nodes: a long run of 1 bits.
  std::vector<uint8_t> ones(64, 0xFF);
  BitReader r;
  DecodeTree t;
  EXPECT_FALSE(open_tree_stream({ones.data(), static_cast<uint32_t>(ones.size())}, r, t));

  // A tree cut short, at every length.
  SymbolModel m;
  // Forty symbols with weights 1 to 40 give a tree of 10 * 40 - 1 = 399 bits, which is 50 bytes
  // with a single padding bit. Even the longest cut, 49 bytes or 392 bits, therefore loses tree
  // bits.
  for (uint32_t s = 0; s < 40; ++s) {
    for (uint32_t i = 0; i <= s; ++i) count_symbol(m, s * 5);
  }
  build_code(m);
  BitBuffer b;
  write_tree(m, m.root, b);
  // The lengths start at 1 because an empty stream is accepted.
  for (uint32_t len = 1; len < b.size(); ++len) {
    BitReader cut;
    DecodeTree ct;
    EXPECT_FALSE(open_tree_stream({b.data.data(), len}, cut, ct)) << len;
  }
  BitReader whole;
  DecodeTree wt;
  EXPECT_TRUE(open_tree_stream({b.data.data(), b.size()}, whole, wt));
}

TEST(Huffman, ReadingCodesPastTheStreamEndIsReported) {
  SymbolModel m;
  // Eight equal weights give eight codes of three bits. Tree and codes take 79 + 24 = 103 bits, so
  // 13 bytes leave one spare bit: the first eight symbols fit, and the next eight must run out.
  for (uint32_t s = 0; s < 8; ++s) count_symbol(m, s);
  build_code(m);
  BitBuffer b;
  write_tree(m, m.root, b);
  for (uint32_t s = 0; s < 8; ++s) put_code(b, m, s);
  const uint32_t length = b.size();
  BitReader r;
  DecodeTree t;
  ASSERT_TRUE(open_tree_stream({b.data.data(), length}, r, t));
  for (int i = 0; i < 8; ++i) decode_symbol(t, r);
  EXPECT_FALSE(r.overrun);
  for (int i = 0; i < 8; ++i) decode_symbol(t, r);
  EXPECT_TRUE(r.overrun);
  // However many codes are asked for, the read position stops at the end of the stream.
  EXPECT_EQ(r.next, b.data.data() + length);
}

}  // namespace
}  // namespace tolm

namespace tolm {
namespace {

// put_code returns no error for a symbol without a code; the buffer remembers the fault and
// write_stream reports it later.
TEST(Huffman, ASymbolThatWasNeverCountedFailsTheStreamInsteadOfWritingNothing) {
  SymbolModel m;
  count_symbol(m, 3);
  count_symbol(m, 4);
  build_code(m);
  std::vector<uint8_t> file;
  uint32_t slot = 0;
  BitBuffer b;
  put_code(b, m, 3);
  EXPECT_TRUE(write_stream(b, file, slot).ok());
  put_code(b, m, 5);
  Status status = write_stream(b, file, slot);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "internal error: the encoder wrote a symbol that its model never counted");
  // Resetting also clears the remembered fault, without which the next write_stream on this buffer
  // would fail again.
  reset_bit_buffer(b);

  // The root of a one-symbol model has the empty code and is no fault.
  SymbolModel single;
  count_symbol(single, 7);
  build_code(single);
  put_code(b, single, 7);
  EXPECT_TRUE(write_stream(b, file, slot).ok());
  // Symbol 8 must fail although 7 in the same model legitimately writes no bits, so an empty code
  // alone cannot be the sign of an uncounted symbol.
  put_code(b, single, 8);
  EXPECT_FALSE(write_stream(b, file, slot).ok());
}

}  // namespace
}  // namespace tolm
