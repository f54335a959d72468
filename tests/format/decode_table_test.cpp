// SPDX-License-Identifier: BSD-3-Clause
// The table-driven decoding of Huffman codes against the bit-by-bit walk:
// the same symbols and the same reader states after every symbol, through
// the end of the stream and beyond it.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "format/file_layout.h"
#include "format/huffman.h"
#include "support/test_images.h"
#include "tolm/tolm.h"

namespace tolm {
namespace {

std::string state_of(const BitReader& r, const uint8_t* base) {
  return "phase " + std::to_string(r.phase) + " current " + std::to_string(r.current) + " next " +
         (r.next ? std::to_string(r.next - base) : std::string("null")) + (r.overrun ? " overrun" : "");
}

bool same(const BitReader& a, const BitReader& b) {
  return a.phase == b.phase && a.current == b.current && a.next == b.next && a.end == b.end && a.overrun == b.overrun;
}

// Decodes up to `limit` symbols from `start` three ways: the walk, the table
// on the reader, and the table through a bit cache. Stops a few symbols
// after the walk's reader overruns. Returns the symbols decoded.
int expect_same_decoding(const DecodeTree& tree, const BitReader& start, int limit, const std::string& what) {
  DecodeTable table;
  build_decode_table(tree, table);
  BitReader walk = start, direct = start, from_cache;
  BitCache cache = cache_bits(start);
  const uint8_t* base = start.next;
  int past_end = 0;
  for (int i = 0; i < limit && past_end < 12; ++i) {
    const uint32_t want = decode_symbol(tree, walk);
    const uint32_t got = decode_symbol(tree, table, direct);
    const uint32_t cached = decode_symbol(tree, table, cache);
    store_bits(cache, from_cache);
    if (got != want || cached != want || !same(direct, walk) || !same(from_cache, walk) ||
        cache.overrun() != walk.overrun) {
      ADD_FAILURE() << what << ", symbol " << i << ": walk " << want << " (" << state_of(walk, base) << "), table "
                    << got << " (" << state_of(direct, base) << "), cache " << cached << " ("
                    << state_of(from_cache, base) << ")";
      return i;
    }
    past_end += walk.overrun;
  }
  return limit;
}

// Every stream of a file with the tree that the decoder reads it with, whole
// and cut short.
void expect_same_decoding_of_file(const std::vector<uint8_t>& file, const std::string& name) {
  Result<FileLayout> layout = read_layout(file);
  ASSERT_TRUE(layout.ok()) << name << ": " << layout.message();
  const auto& streams = layout.value().streams;
  // The stream that carries each tree, and the streams coded with it.
  const struct {
    int tree_slot;
    std::vector<int> slots;
  } codes[] = {{y_code_literals, {y_code_literals, chroma_code_literals}},
               {y_code_runs, {y_code_runs, chroma_code_runs, y_mean_runs, cb_mean_runs, cr_mean_runs}},
               {y_mean_literals, {y_mean_literals, cb_mean_literals, cr_mean_literals}},
               {y_coef_steps, {y_coef_steps, cb_coef_steps, cr_coef_steps}}};
  for (const auto& code : codes) {
    DecodeTree tree;
    BitReader after_tree;
    ASSERT_TRUE(open_tree_stream(streams[code.tree_slot], after_tree, tree)) << name;
    for (int slot : code.slots) {
      BitReader r = after_tree;
      if (slot != code.tree_slot) open_plain_stream(streams[slot], r);
      const std::string what = name + " " + slot_name(slot);
      const int limit = 8 * static_cast<int>(streams[slot].length) + 100;
      expect_same_decoding(tree, r, limit, what);
      // Cut short at every length near the start and the end.
      const uint32_t length = static_cast<uint32_t>(r.end ? r.end - streams[slot].data : 0);
      for (uint32_t cut = 0; cut < length; ++cut) {
        if (cut > 24 && cut + 24 < length) continue;
        BitReader short_reader = r;
        if (r.next > streams[slot].data + cut) continue;  // the cut falls inside the tree
        short_reader.end = streams[slot].data + cut;
        if (cut == 0) short_reader.next = short_reader.end = nullptr;
        expect_same_decoding(tree, short_reader, limit, what + " cut to " + std::to_string(cut));
      }
    }
  }
}

TEST(DecodeTable, MatchesTheWalkOnEveryStreamOfTheConformanceFiles) {
  const std::string dir = std::string(TOLM_SOURCE_DIR) + "/tests/conformance/files";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    expect_same_decoding_of_file(test::read_bytes(entry.path().string()), entry.path().filename().string());
    ++files;
  }
  EXPECT_EQ(files, 10);
}

TEST(DecodeTable, MatchesTheWalkOnEveryStreamOfCorpusEncodes) {
  for (const std::string& name : test::corpus_names()) {
    for (int level : {2, 4}) {
      EncodeOptions options;
      options.quality = quality_for_level(level);
      options.restrain = level == 4;
      Result<std::vector<uint8_t>> file = encode(test::corpus_image(name), options);
      ASSERT_TRUE(file.ok()) << file.message();
      expect_same_decoding_of_file(file.value(), name + " level " + std::to_string(level));
    }
  }
}

// A tree read from its serialised form, as a file would carry it.
DecodeTree read_back(const BitBuffer& serialised) {
  BitReader r;
  DecodeTree tree;
  EXPECT_TRUE(open_tree_stream({serialised.data.data(), serialised.size()}, r, tree));
  return tree;
}

// The serialised tree of a chain: each inner node has a leaf on its left,
// so the codes are 0, 10, 110, ... and the longest has `inner` bits.
BitBuffer chain_tree(int inner) {
  BitBuffer b;
  for (int k = 0; k < inner; ++k) {
    put_bit(b, 1);
    put_bit(b, 0);
    put_bits(b, static_cast<uint32_t>(k), 8);
  }
  put_bit(b, 0);
  put_bits(b, 0xFF, 8);
  return b;
}

// The serialised tree of random shape: every node splits with probability
// `split` while inner nodes remain.
void random_tree(std::mt19937& rng, double split, int& inner_left, BitBuffer& b) {
  if (inner_left > 0 && std::bernoulli_distribution(split)(rng)) {
    --inner_left;
    put_bit(b, 1);
    random_tree(rng, split, inner_left, b);
    random_tree(rng, split, inner_left, b);
    return;
  }
  put_bit(b, 0);
  put_bits(b, rng() & 0xFF, 8);
}

TEST(DecodeTable, MatchesTheWalkForEveryTreeShapeAndStreamLength) {
  std::mt19937 rng(3);
  std::vector<std::pair<std::string, BitBuffer>> trees;
  for (int inner : {0, 1, 2, 9, 10, 11, 40, 255})
    trees.emplace_back("chain of " + std::to_string(inner), chain_tree(inner));
  for (int t = 0; t < 40; ++t) {
    BitBuffer b;
    int inner_left = 255;
    random_tree(rng, 0.45 + 0.01 * t, inner_left, b);
    trees.emplace_back("random tree " + std::to_string(t), std::move(b));
  }
  for (const auto& [name, serialised] : trees) {
    const DecodeTree tree = read_back(serialised);
    // Random bits, and runs of ones and of zeros that drive the walk to the
    // longest codes and to the shortest.
    for (int kind = 0; kind < 3; ++kind) {
      for (uint32_t length : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 40u}) {
        std::vector<uint8_t> bytes(length);
        for (uint8_t& byte : bytes) byte = kind == 0 ? static_cast<uint8_t>(rng()) : kind == 1 ? 0xFF : 0x00;
        // Every starting phase: the first bits of the stream already read.
        for (int skip = 0; skip < 8; ++skip) {
          BitReader r;
          open_plain_stream({bytes.empty() ? nullptr : bytes.data(), length}, r);
          for (int i = 0; i < skip; ++i) read_bit(r);
          expect_same_decoding(tree, r, 1000,
                               name + ", kind " + std::to_string(kind) + ", " + std::to_string(length) + " bytes, " +
                                   std::to_string(skip) + " bits skipped");
        }
      }
    }
  }
}

TEST(DecodeTable, AZeroFilledTreeIsTheSingleLeafZero) {
  // What the decoder holds for a code whose stream is empty.
  const DecodeTree tree;
  DecodeTable table;
  build_decode_table(tree, table);
  const std::vector<uint8_t> bytes = {0xA5, 0x5A, 0xFF};
  BitReader r;
  open_plain_stream({bytes.data(), 3}, r);
  BitCache c = cache_bits(r);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(decode_symbol(tree, table, r), 0u);
    EXPECT_EQ(decode_symbol(tree, table, c), 0u);
  }
  EXPECT_EQ(r.next, bytes.data());
  EXPECT_FALSE(c.overrun());
}

}  // namespace
}  // namespace tolm
