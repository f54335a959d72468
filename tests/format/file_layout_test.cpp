// SPDX-License-Identifier: BSD-3-Clause
#include "format/file_layout.h"

#include <gtest/gtest.h>

#include "format/atom_index.h"
#include "format/bit_io.h"
#include "format/block_codes.h"

namespace tolm {
namespace {

// A file of 19 streams with the given lengths, laid out as the writer does.
std::vector<uint8_t> file_with_streams(const std::vector<uint32_t>& lengths) {
  // Header space is reserved first so that the offsets write_stream reports are already final; the
  // header itself is copied in last, once the file size is known.
  std::vector<uint8_t> file(file_header_size, 0);
  FileHeader h;
  for (int k = 0; k < stream_count; ++k) {
    BitBuffer b;
    // Each data byte of stream k is k, so a test can tell from the content which stream it was
    // given.
    for (uint32_t i = 0; i < lengths[k]; ++i) put_bits(b, k, 8);
    EXPECT_TRUE(write_stream(b, file, h.stream_offset[k]).ok());
  }
  h.file_size = static_cast<uint32_t>(file.size());
  auto bytes = serialise_header(h);
  std::copy(bytes.begin(), bytes.end(), file.begin());
  return file;
}

// Overwrites four bytes in place, lowest byte first. There is no bounds check, so at + 3 must lie
// inside the file.
void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(FileHeader, SerialisesEveryFieldLittleEndianAtItsOffset) {
  FileHeader h;
  h.file_size = 0x01020304;
  h.width = 640;
  h.height = 480;
  h.window_x = 0x1234;
  h.window_y = 0xABCD;
  h.window_portrait = 1;
  h.shifts = 0x12;
  h.chroma_factor_x = 2;
  h.chroma_factor_y = 1;
  // The extra 0x01000000 gives the last offset a nonzero top byte, so b[95] shows that all four
  // bytes are written. The offsets start at byte 20, which puts number 18 at 20 + 4 * 18 = 92.
  for (int k = 0; k < stream_count; ++k) h.stream_offset[k] = 96 + 8 * k + (k == 18 ? 0x01000000 : 0);
  auto b = serialise_header(h);
  const std::vector<uint8_t> front(b.begin(), b.begin() + 24);
  EXPECT_EQ(front, (std::vector<uint8_t>{'T',  'L',  'M',  0,    4, 3,    2, 1, 0x80, 2, 0xE0, 1,
                                         0x34, 0x12, 0xCD, 0xAB, 1, 0x12, 2, 1, 96,   0, 0,    0}));
  EXPECT_EQ(b[92], 96 + 8 * 18);
  EXPECT_EQ(b[95], 1);
  FileHeader back = parse_header(b);
  // Compares the headers by serialising again, so a field lost in parsing shows up as a differing
  // byte.
  EXPECT_EQ(serialise_header(back), b);
  // The two shifts share the byte 0x12: the high nibble gives 1 and the low nibble gives 2.
  EXPECT_EQ(back.quant_shift(), 1);
  EXPECT_EQ(back.coef_shift(), 2);
}

TEST(Layout, LocatesEveryStreamAfterItsLengthWord) {
  std::vector<uint32_t> lengths(stream_count);
  // Lengths cycle through 0 to 4, which covers empty streams, each amount of padding and a length
  // that needs none.
  for (int k = 0; k < stream_count; ++k) lengths[k] = static_cast<uint32_t>(k % 5);
  std::vector<uint8_t> file = file_with_streams(lengths);
  Result<FileLayout> layout = read_layout(file);
  ASSERT_TRUE(layout.ok()) << layout.message();
  for (int k = 0; k < stream_count; ++k) {
    EXPECT_EQ(layout.value().streams[k].length, lengths[k]);
    if (lengths[k]) {
      EXPECT_EQ(layout.value().streams[k].data[0], k);
      // The stream data points into the file vector, past the 4-byte length word, so the file must
      // outlive the layout and must not be reallocated meanwhile.
      EXPECT_EQ(layout.value().streams[k].data, file.data() + layout.value().header.stream_offset[k] + 4);
    } else {
      EXPECT_EQ(layout.value().streams[k].data, nullptr);
    }
  }
}

// One way to spoil a valid file: damage edits the bytes in place, and message is the start of the
// error expected from read_layout.
struct BadLayout {
  std::string name;
  std::function<void(std::vector<uint8_t>&)> damage;
  std::string message;
};

class BadLayoutTest : public ::testing::TestWithParam<BadLayout> {};

TEST_P(BadLayoutTest, IsRejected) {
  // Nineteen streams of 3 bytes take 8 bytes each with length word and padding, so stream k starts
  // at 96 + 8 * k and the file has 248 bytes. The offsets and sizes in the cases rely on this.
  std::vector<uint8_t> file = file_with_streams(std::vector<uint32_t>(stream_count, 3));
  GetParam().damage(file);
  Result<FileLayout> layout = read_layout(file);
  ASSERT_FALSE(layout.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test and a case may
  // leave out the end of the message.
  EXPECT_EQ(layout.message().rfind(GetParam().message, 0), 0u) << layout.message();
}

// The end in each message is offset + 4 + padded length. LengthPastEnd sets the word at 240 to 5,
// giving 240 + 4 + 8 = 252. HugeLength rounds 0xFFFFFFFF up to 4294967296 and adds 100, a sum that
// no longer fits in 32 bits. OffsetsDecrease moves stream 6 to 100, inside stream 0, which runs
// from 96 to 104.
INSTANTIATE_TEST_SUITE_P(Cases, BadLayoutTest,
                         ::testing::Values(BadLayout{"NoMagic", [](auto& f) { f[0] = 'B'; }, "not a TLM file"},
                                           BadLayout{"Empty", [](auto& f) { f.clear(); }, "not a TLM file"},
                                           BadLayout{"ShorterThanHeader", [](auto& f) { f.resize(95); },
                                                     "corrupt TLM file: 95 bytes is shorter than the 96-byte header"},
                                           BadLayout{"FirstOffsetInsideHeader", [](auto& f) { put32(f, 20, 92); },
                                                     "corrupt TLM file: stream y_code_literals at offset 92 overlaps"},
                                           BadLayout{
                                               "OffsetsDecrease", [](auto& f) { put32(f, 20 + 4 * 6, 100); },
                                               "corrupt TLM file: stream cb_mean_literals at offset 100 overlaps"},
                                           // A stream that ends past the file's last byte, padding
                                           // included, makes the file truncated, whatever the cause.
                                           BadLayout{"OffsetOutsideFile", [](auto& f) { put32(f, 92, 0xFFFFFFF0u); },
                                                     "the file is truncated: stream 18 ends at byte 4294967284 of 248"},
                                           BadLayout{"LengthPastEnd", [](auto& f) { put32(f, f.size() - 8, 5); },
                                                     "the file is truncated: stream 18 ends at byte 252 of 248"},
                                           BadLayout{"HugeLength", [](auto& f) { put32(f, 96, 0xFFFFFFFFu); },
                                                     "the file is truncated: stream 0 ends at byte 4294967396 of 248"},
                                           // The file is 248 bytes long.
                                           BadLayout{"CutInsideALengthWord", [](auto& f) { f.resize(243); },
                                                     "the file is truncated: stream 18 ends at byte 244 of 243"},
                                           BadLayout{"CutInsideTheLastPadding", [](auto& f) { f.resize(247); },
                                                     "the file is truncated: stream 18 ends at byte 248 of 247"}),
                         [](const ::testing::TestParamInfo<BadLayout>& tp) { return tp.param.name; });

TEST(Layout, BytesAfterTheLastStreamAreLeftAlone) {
  std::vector<uint8_t> file = file_with_streams(std::vector<uint32_t>(stream_count, 3));
  ASSERT_EQ(file.size(), 248u);
  // The header still says 248 bytes while the vector now holds 253; streams_end must come from the
  // last stream and not from the size of the vector.
  file.insert(file.end(), {1, 2, 3, 4, 5});
  Result<FileLayout> layout = read_layout(file);
  ASSERT_TRUE(layout.ok()) << layout.message();
  EXPECT_EQ(streams_end(layout.value()), 248u);
  EXPECT_EQ(layout.value().streams[18].length, 3u);
}

TEST(Descriptors, TermZeroPacksIndexLowBitsAndSign) {
  // l = 5, s = 31, both steps 2, low part 0, negative.
  TermFields t = unpack_term0(0x9FC5);
  EXPECT_EQ(t, (TermFields{atom_index(5, 31, 2, 2), 0, true}));
  // Bits 0 to 12 hold the index, here 8133 or 0x1FC5, bits 13 and 14 the low two bits of the
  // magnitude, and bit 15 the sign. For -4 the low bits are 0, so only 0x8000 is added.
  EXPECT_EQ(pack_term0(atom_index(5, 31, 2, 2), -4), 0x9FC5);
  // Coefficient -3 at index 6144 + 64 * 17 + 5: bytes 0xFC, 0x45.
  EXPECT_EQ(pack_term0(6144 + 64 * 17 + 5, -3), 0xFC45);
  EXPECT_EQ(unpack_term0(0x0802), (TermFields{atom_index(2, 0, 2, 1), 0, false}));
}

TEST(Descriptors, ExtraTermsSplitIntoAByteAndASixBitField) {
  const uint16_t index = 6144 + 64 * 17 + 5;
  // The byte holds l = 5 in its low six bits and the low magnitude bits, 3, above them: 0xC0 + 5.
  // The field holds s = 17 with the sign as 0x20, giving 0x31.
  EXPECT_EQ(pack_extra_byte(index, -3), 0xC5);
  EXPECT_EQ(pack_extra_field(index, -3), 0x31);
  // Neither part has room for the steps, so unpacking puts the atom in the group where both are 2.
  EXPECT_EQ(unpack_extra_term(0xC5, 0x31), (TermFields{atom_index(5, 17, 2, 2), 3, true}));
  EXPECT_EQ(pack_extra_field(index, 255), 0x11);
  // Cb takes the low nibble and Cr the high one, so (1, 2) becomes 0x21.
  EXPECT_EQ(make_code_pair(1, 2), 0x21);
  EXPECT_EQ(make_code_pair(0, 9), 0x90);
  EXPECT_EQ(pair_cb(0x90), 0);
  EXPECT_EQ(pair_cr(0x90), 9);
}

TEST(AtomIndex, PartsRoundTripOverTheFourStepGroups) {
  for (uint32_t index = 0; index < atom_count; ++index) {
    const AtomIndexParts a = atom_index_parts(index);
    // Rebuilding each index from its parts also proves that no two indices share the same parts.
    ASSERT_EQ(atom_index(a.l, a.s, a.sl, a.ss), index);
    ASSERT_EQ(steps_are_two(index), index >= step_two_group_first) << index;
  }
  // Within a group the index is 64 * s + l, and the step pair selects the group's base: 6144 when
  // both are 2, 2048 for (2, 1) and 4096 for (1, 2). The last two checks would catch swapped step
  // arguments, which a round trip alone could miss.
  EXPECT_EQ(atom_index(5, 3, 2, 2), 6144 + 64 * 3 + 5);
  EXPECT_EQ(atom_index(5, 0, 2, 1), 2048 + 5);
  EXPECT_EQ(atom_index(5, 0, 1, 2), 4096 + 5);
}

}  // namespace
}  // namespace tolm
