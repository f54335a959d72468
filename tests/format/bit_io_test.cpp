// SPDX-License-Identifier: BSD-3-Clause
#include "format/bit_io.h"

#include <gtest/gtest.h>

namespace tolm {
namespace {

// Checks that bits are packed and read back most significant first, and that a read beyond the
// last byte raises overrun. Bits collect in a BitBuffer, which write_stream appends to a file; a
// BitReader opened on a StreamView then gives single bits, pairs or octets. Reading bit by bit is
// the reference that the BitCache is compared with. The view borrows the vector's storage, so the
// vector must outlive each reader opened on it, and an empty vector becomes a null pointer of
// length 0.
StreamView view(const std::vector<uint8_t>& bytes) {
  return {bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size())};
}

TEST(BitBuffer, PacksMostSignificantBitFirstAndOpensBytesAsNeeded) {
  BitBuffer b;
  put_bits(b, 0xA5, 8);
  EXPECT_EQ(b.size(), 1u);
  EXPECT_EQ(b.bit_pos, 0u);
  // A full byte leaves bit_pos at 0, and the next byte is opened only when another bit arrives, so
  // size() counts no unused byte.
  put_bit(b, 1);
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b.bit_pos, 1u);
  EXPECT_EQ(b.data, (std::vector<uint8_t>{0xA5, 0x80}));
  put_bits(b, 0x2B, 6);  // 101011
  EXPECT_EQ(b.data, (std::vector<uint8_t>{0xA5, 0xD6}));
  // Starts at bit 7 of the last byte: the top bit of 0xBEEF turns 0xD6 into 0xD7, and the other 15
  // bits fill 0x7D and the top seven bits of 0xDE.
  put_bits(b, 0xBEEF, 16);
  EXPECT_EQ(b.data, (std::vector<uint8_t>{0xA5, 0xD7, 0x7D, 0xDE}));
  reset_bit_buffer(b);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.bit_pos, 0u);
}

TEST(WriteStream, PadsTheStreamToAMultipleOfFour) {
  for (uint32_t n : {0u, 1u, 5u, 8u}) {
    BitBuffer b;
    for (uint32_t i = 0; i < n; ++i) put_bits(b, 0x10 + i, 8);
    std::vector<uint8_t> file(96, 0);
    uint32_t slot = 0;
    ASSERT_TRUE(write_stream(b, file, slot).ok());
    EXPECT_EQ(slot, 96u);
    // The length word holds the unpadded count: 5 bytes are stored as length 5, five data bytes
    // and three zeros, so the file grows by 12. An empty stream still takes its 4-byte length
    // word.
    const size_t padded = (n + 3) / 4 * 4;
    ASSERT_EQ(file.size(), 96 + 4 + padded) << n;
    EXPECT_EQ(file[96], n);
    EXPECT_EQ(file[97] | file[98] | file[99], 0);
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(file[100 + i], 0x10 + i);
    for (size_t i = n; i < padded; ++i) EXPECT_EQ(file[100 + i], 0);
    EXPECT_EQ(b.size(), 0u);
  }
}

TEST(BitReader, ReadsBitsMostSignificantFirst) {
  const std::vector<uint8_t> bytes = {0xA5, 0x01};
  BitReader r;
  open_plain_stream(view(bytes), r);
  std::string bits;
  for (int i = 0; i < 16; ++i) bits += read_bit(r) ? '1' : '0';
  EXPECT_EQ(bits, "1010010100000001");
  EXPECT_FALSE(r.overrun);
  EXPECT_EQ(read_bit(r), 0u);
  EXPECT_TRUE(r.overrun);
}

TEST(BitReader, ReadsOctetsAtEveryPhase) {
  const std::vector<uint8_t> bytes = {0xB4, 0x5E, 0xC3, 0x77};
  const uint32_t all = 0xB45EC377;
  for (int skip = 0; skip <= 8; ++skip) {
    BitReader r;
    open_plain_stream(view(bytes), r);
    for (int i = 0; i < skip; ++i) read_bit(r);
    // With 3 bits skipped the octet straddles two bytes: the low five bits of 0xB4 and the top
    // three of 0x5E give 0xA2, which is all >> 21 masked to 8 bits.
    EXPECT_EQ(read_octet(r), (all >> (24 - skip)) & 0xFF) << skip;
    EXPECT_EQ(read_octet(r), (all >> (16 - skip)) & 0xFF) << skip;
    // The bit after the octets comes from the right place too.
    EXPECT_EQ(read_bit(r), (all >> (15 - skip)) & 1) << skip;
    EXPECT_FALSE(r.overrun);
  }
}

TEST(BitReader, AnOctetEndingAStreamReadsNothingBeyondIt) {
  const std::vector<uint8_t> bytes = {0x12, 0x34};
  BitReader r;
  open_plain_stream(view(bytes), r);
  EXPECT_EQ(read_octet(r), 0x12u);
  EXPECT_EQ(read_octet(r), 0x34u);
  EXPECT_FALSE(r.overrun);
  read_bit(r);
  EXPECT_TRUE(r.overrun);

  BitReader after_bits;
  open_plain_stream(view(bytes), after_bits);
  // Eight single reads end on the same byte boundary as one octet, but reach it by another path.
  for (int i = 0; i < 8; ++i) read_bit(after_bits);
  EXPECT_EQ(read_octet(after_bits), 0x34u);
  EXPECT_FALSE(after_bits.overrun);
}

TEST(BitReader, ReadsPairsFromTheTopOfEachByte) {
  const std::vector<uint8_t> bytes = {0xB4, 0x1B};
  BitReader r;
  open_plain_stream(view(bytes), r);
  std::vector<uint32_t> pairs;
  for (int i = 0; i < 8; ++i) pairs.push_back(read_pair(r));
  EXPECT_EQ(pairs, (std::vector<uint32_t>{2, 3, 1, 0, 0, 1, 2, 3}));
  EXPECT_FALSE(r.overrun);
  read_pair(r);
  EXPECT_TRUE(r.overrun);
}

TEST(BitReader, AnEmptyStreamReadsAsOverrunWithoutTouchingMemory) {
  BitReader r;
  open_plain_stream(StreamView{}, r);
  EXPECT_EQ(r.next, nullptr);
  EXPECT_EQ(read_octet(r), 0u);
  EXPECT_TRUE(r.overrun);
}

TEST(BitCache, GivesTheBitsAndLeavesTheStateOfReadingThemOneByOne) {
  const std::vector<uint8_t> bytes = {0xB4, 0x5E, 0xC3, 0x77, 0x01, 0x80, 0xFF, 0x00, 0x3C, 0xA5, 0x5A};
  for (size_t length : {size_t{0}, size_t{1}, size_t{2}, size_t{9}, bytes.size()}) {
    const std::vector<uint8_t> stream(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    for (int skip = 0; skip < 8; ++skip) {
      BitReader start;
      open_plain_stream(view(stream), start);
      // On the empty stream these reads already overrun, so the cache is also started from a
      // reader that is past its end.
      for (int i = 0; i < skip; ++i) read_bit(start);
      // Through the end of the stream and 20 bits beyond it.
      for (size_t taken = 0; taken <= 8 * length + 20; ++taken) {
        BitReader one_by_one = start, back;
        BitCache cache = cache_bits(start);
        std::string want, got;
        for (size_t i = 0; i < taken; ++i) {
          want += read_bit(one_by_one) ? '1' : '0';
          got += take_bit(cache) ? '1' : '0';
        }
        // Turns the cache back into a reader, whose position must match exactly, so that decoding
        // can go on from there with either one.
        store_bits(cache, back);
        EXPECT_EQ(got, want);
        EXPECT_EQ(cache.overrun(), one_by_one.overrun) << length << " " << skip << " " << taken;
        EXPECT_EQ(back.phase, one_by_one.phase) << length << " " << skip << " " << taken;
        EXPECT_EQ(back.current, one_by_one.current) << length << " " << skip << " " << taken;
        EXPECT_EQ(back.next, one_by_one.next) << length << " " << skip << " " << taken;
        EXPECT_EQ(back.overrun, one_by_one.overrun) << length << " " << skip << " " << taken;
      }
    }
  }
}

}  // namespace
}  // namespace tolm
