// SPDX-License-Identifier: BSD-3-Clause
#include "format/extension.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "io/little_endian.h"

namespace tolm {
namespace {

// Checks how a block of typed chunks is written after a file's streams, read back and reported
// when damaged. Blocks come from serialise_extension or append_extension, and read_extension gets
// the offset where the streams end and looks for the block there. Several tests share one 91-byte
// sample file and patch or cut it at offsets worked out from the 12-byte block header and the 12
// bytes that a chunk adds to its data.
std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Stream bytes standing in for a file's streams, then a block of two chunks.
constexpr uint64_t streams = 40;
// The tests' offsets depend on these data sizes: the block starts at 40, the first chunk at 52
// with 7 data bytes, the second at 52 + 12 + 7 = 71 with 8, and the file ends at 91.
std::vector<uint8_t> file_with_block() {
  std::vector<uint8_t> file(streams, 0x55);
  const std::vector<ExtensionChunk> chunks{{chunk_icc, bytes_of("profile")}, {chunk_exif, bytes_of("II*-exif")}};
  const std::vector<uint8_t> block = serialise_extension(chunks);
  file.insert(file.end(), block.begin(), block.end());
  return file;
}

TEST(Extension, Crc32IsTheCommonCheckValue) {
  EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u);
  // Continued in two parts, the same.
  EXPECT_EQ(crc32(bytes_of("6789"), crc32(bytes_of("12345"))), 0xCBF43926u);
}

TEST(Extension, BlockIsSignatureVersionLengthThenChunksEachWithItsCrc) {
  const std::vector<ExtensionChunk> chunks{{chunk_xmp, bytes_of("<x/>")}};
  const std::vector<uint8_t> block = serialise_extension(chunks);
  ASSERT_EQ(block.size(), extension_header_size + chunk_overhead + 4);
  EXPECT_EQ(std::string(block.begin(), block.begin() + 4), "TLMX");
  EXPECT_EQ(block[4], 1);
  // The length field leaves out the 12-byte block header: 12 + 4 = 16 here, in a block of 28
  // bytes.
  EXPECT_EQ(get_le32(&block[8]), chunk_overhead + 4);
  EXPECT_EQ(std::string(block.begin() + 12, block.begin() + 16), "XMP ");
  EXPECT_EQ(get_le32(&block[16]), 4u);
  // The CRC covers the type and the data but not the length field between them.
  EXPECT_EQ(get_le32(&block[24]), crc32(bytes_of("XMP <x/>")));
  EXPECT_TRUE(serialise_extension({}).empty());
}

TEST(Extension, ChunksReadBackInOrderWithTheirData) {
  const std::vector<uint8_t> file = file_with_block();
  const ExtensionBlock block = read_extension(file, streams);
  ASSERT_TRUE(block.present);
  EXPECT_TRUE(block.damage.empty());
  EXPECT_EQ(block.offset, streams);
  EXPECT_EQ(block.size, file.size() - streams);
  ASSERT_EQ(block.chunks.size(), 2u);
  EXPECT_EQ(block.chunks[0].type, chunk_icc);
  EXPECT_EQ(std::string(block.chunks[0].data.begin(), block.chunks[0].data.end()), "profile");
  // Chunk offsets count from the start of the file, not of the block: 40 + 12 + 12 + 7 = 71.
  EXPECT_EQ(block.chunks[1].offset, streams + 12 + 12 + 7);
  EXPECT_TRUE(block.chunks[1].intact);
}

TEST(Extension, AppendingCountsTheBlockInTheFileSizeAndLeavesTheRestAlone) {
  std::vector<uint8_t> file(96, 7);
  const std::vector<uint8_t> before = file;
  ASSERT_TRUE(append_extension(file, {}));
  EXPECT_EQ(file, before);  // nothing to carry, no block
  ASSERT_TRUE(append_extension(file, std::vector<ExtensionChunk>{{chunk_grey, {}}}));
  EXPECT_EQ(get_le32(&file[4]), file.size());
  EXPECT_EQ(file.size(), 96u + 12 + 12);
  // The comparison starts at byte 8 because bytes 4 to 7 now hold the new file size, 120.
  EXPECT_TRUE(std::equal(before.begin() + 8, before.end(), file.begin() + 8));
  EXPECT_TRUE(read_extension(file, 96).damage.empty());
}

TEST(Extension, BytesWithoutTheSignatureAreNoBlock) {
  std::vector<uint8_t> file(streams, 0);
  EXPECT_FALSE(read_extension(file, streams).present);  // nothing after the streams
  // Only the fourth letter differs from the signature. A block cut to 7 bytes with the right
  // signature still counts as present, so it is the signature that decides.
  file.insert(file.end(), {'T', 'L', 'M', 'Y', 1, 0, 0, 0});
  EXPECT_FALSE(read_extension(file, streams).present);
}

// Each kind of damage: what of the block is still used, and that it is said.
TEST(Extension, DamageDropsOnlyTheChunksItTouchesAndIsReported) {
  const std::vector<uint8_t> sound = file_with_block();
  // first_data skips the block header and the first chunk's type and length; second is where the
  // next chunk's type starts, so second - 1 is the last CRC byte of the first chunk.
  const size_t first_data = streams + 12 + 8, second = streams + 12 + 12 + 7;
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::vector<bool> intact;  // of the chunks listed
    const char* message;
  };
  // A chunk whose header is complete is listed even if its data is cut or its length is wrong, but
  // one cut within its header is not, hence the single entry for that case. Cutting at second
  // leaves 12 + 7 = 19 bytes after the block header, the number in the message. The length
  // 0xFFFFFFF8 plus the 12 bytes of overhead would wrap to 4 in 32 bits, and must still be found
  // too long.
  const std::vector<Case> cases{
      {"a flipped data byte", [&](auto& f) { f[first_data + 2] ^= 1; }, {false, true}, "CRC does not match"},
      {"a flipped CRC byte", [&](auto& f) { f[second - 1] ^= 0x80; }, {false, true}, "CRC does not match"},
      {"a renamed chunk", [&](auto& f) { f[second] = 'e'; }, {true, false}, "chunk eXIF"},
      {"cut inside the last chunk", [&](auto& f) { f.resize(f.size() - 3); }, {true, false}, "cut short"},
      {"cut between chunks", [&](auto& f) { f.resize(second); }, {true}, "cut short: 19 of its"},
      {"cut inside a chunk header", [&](auto& f) { f.resize(second + 5); }, {true}, "cut short in its header"},
      {"cut inside the block header", [&](auto& f) { f.resize(streams + 7); }, {}, "cut short in its header"},
      {"a length past the block", [&](auto& f) { put_le32(&f[second + 4], 1000); }, {true, false}, "runs past"},
      {"a length past 4 GiB", [&](auto& f) { put_le32(&f[second + 4], 0xFFFFFFF8u); }, {true, false}, "runs past"},
      {"a block length past the file", [&](auto& f) { put_le32(&f[streams + 8], 5000); }, {true, true}, "cut short"},
      {"an unknown version", [&](auto& f) { f[streams + 4] = 2; }, {}, "version 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> file = sound;
    c.damage(file);
    const ExtensionBlock block = read_extension(file, streams);
    EXPECT_TRUE(block.present);
    std::string damage;
    for (const std::string& line : block.damage) damage += line + "\n";
    EXPECT_NE(damage.find(c.message), std::string::npos) << damage;
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same count.
    ASSERT_EQ(block.chunks.size(), c.intact.size());
    for (size_t i = 0; i < c.intact.size(); ++i) {
      EXPECT_EQ(block.chunks[i].intact, c.intact[i]) << i;
      if (!block.chunks[i].intact) {
        // A damaged chunk stays in the list with its type and offset, but its bytes are withheld
        // from the caller.
        EXPECT_TRUE(block.chunks[i].data.empty());
      }
    }
  }
}

// The block ends where its length field says, so the 9 extra bytes are neither parsed as a chunk
// nor reported as damage.
TEST(Extension, BytesAfterTheBlockAreNotPartOfIt) {
  std::vector<uint8_t> file = file_with_block();
  const size_t end = file.size();
  file.insert(file.end(), 9, 0xEE);
  const ExtensionBlock block = read_extension(file, streams);
  EXPECT_TRUE(block.damage.empty());
  EXPECT_EQ(block.size, end - streams);
  EXPECT_EQ(block.chunks.size(), 2u);
}

}  // namespace
}  // namespace tolm
