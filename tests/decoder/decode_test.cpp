// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <random>

#include "decoder/decoder_state.h"
#include "format/atom_index.h"
#include "support/stream_builder.h"
#include "support/test_images.h"

namespace tolm {
namespace {

using test::build_tlm;
using test::HeaderFields;
using test::StreamContent;

// A decoder state over a built file, with the given block grids and the
// code and mean arrays allocated, its streams opened.
struct Staged {
  // The readers in s point into these bytes, so the vector must not be resized or replaced while s
  // is in use.
  std::vector<uint8_t> file;
  std::unique_ptr<DecoderState> s = std::make_unique<DecoderState>();

  // The block grid is given separately from the header's image size, so a test can pair its
  // streams with a plane of any shape, such as 6 x 1 blocks. The state is filled by hand in place
  // of a full decode.
  Staged(const StreamContent& content, int32_t y_x, int32_t y_y, int32_t c_x, int32_t c_y, uint8_t quant_shift = 0,
         uint8_t coef_shift = 2) {
    HeaderFields h;
    // Quantiser shift in the high four bits, coefficient shift in the low four: the defaults 0 and
    // 2 give 0x02.
    h.shifts = static_cast<uint8_t>(quant_shift << 4 | coef_shift);
    file = build_tlm(h, content);
    Result<FileLayout> layout = read_layout(file);
    EXPECT_TRUE(layout.ok()) << layout.message();
    s->layout = layout.value();
    s->y_blocks_x = y_x;
    s->y_blocks_y = y_y;
    s->c_blocks_x = c_x;
    s->c_blocks_y = c_y;
    s->y_block_count = int64_t{y_x} * y_y;
    s->c_block_count = int64_t{c_x} * c_y;
    s->quant_shift = quant_shift;
    s->coef_shift = coef_shift;
    // The two mean symbols that continue a chain, scaled by the step: 127 and -128 at shift 0, 508
    // and -512 at shift 2.
    s->escape_high = static_cast<int16_t>(127 << quant_shift);
    s->escape_low = static_cast<int16_t>(-128 * (1 << quant_shift));
    // A coefficient shift of 2 gives a final shift of 10 and a rounding term of 512, half of 1024.
    // At 11 the rounding term is 1 << 0, so 11 is the largest shift this expression allows.
    s->recon_shift = 12 - coef_shift;
    s->recon_round = 1 << (11 - coef_shift);
    fill_reciprocal_table(s->reciprocal);
    // This also fills the trees, whose mean and coefficient values come out already scaled by the
    // shifts, as the Tables test reads them.
    EXPECT_TRUE(open_streams(*s).ok());
    const size_t yc = static_cast<size_t>(s->y_block_count), cc = static_cast<size_t>(s->c_block_count);
    // One code byte and one mean byte per block of the three planes, plus a guard byte at the end.
    // A 6 x 1 luma plane with two 2 x 1 colour planes takes 2 * (6 + 4) + 1 = 21 bytes.
    s->block_data.assign(2 * (yc + 2 * cc) + 1, 0xEE);
    uint8_t* next = s->block_data.data();
    for (int p = 0; p < 3; ++p) {
      const size_t n = p == 0 ? yc : cc;
      // Within a plane the codes come first and the means follow directly, so both pointers stay
      // valid only while block_data keeps its size.
      s->codes[p] = next;
      s->means[p] = next + n;
      next += 2 * n;
    }
  }

  std::vector<uint8_t> codes(int p) const {
    const size_t n = static_cast<size_t>(p == 0 ? s->y_block_count : s->c_block_count);
    return std::vector<uint8_t>(s->codes[p], s->codes[p] + n);
  }
  std::vector<uint8_t> means(int p) const {
    const size_t n = static_cast<size_t>(p == 0 ? s->y_block_count : s->c_block_count);
    return std::vector<uint8_t>(s->means[p], s->means[p] + n);
  }
  // Still 0xEE as long as nothing has written to the byte after the last plane's means.
  uint8_t guard() const { return s->block_data.back(); }
};

TEST(Tables, ReciprocalsOfTheLargestDeviation) {
  ReciprocalTable t;
  fill_reciprocal_table(t);
  // Deviation 0 belongs to a flat atom. Its entry is 0 and not a division by zero, so such an atom
  // adds nothing to a block.
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[1], 4096);
  EXPECT_EQ(t[2], 2048);
  // The quotient is cut, not rounded: 4096 / 24 is 170.67 and gives 170.
  EXPECT_EQ(t[24], 170);
  EXPECT_EQ(t[256], 16);
  EXPECT_EQ(t[511], 8);
}

TEST(Tables, TreeValueEntriesHoldWhatSymbolsStandFor) {
  // The last argument is a quantiser shift of 2; the coefficient shift keeps its default of 2.
  // Symbols are read as signed bytes and multiplied by 4, so 0x80 is -128 * 4 = -512. Codes and
  // runs stay unsigned and unscaled.
  Staged st({}, 4, 4, 2, 2, 2);
  EXPECT_EQ(st.s->mean_tree.left[0x80], -512);
  EXPECT_EQ(st.s->mean_tree.left[0x7F], 508);
  EXPECT_EQ(st.s->mean_tree.left[0xFF], -4);
  EXPECT_EQ(st.s->coef_tree.left[0xFF], -4);
  EXPECT_EQ(st.s->coef_tree.left[0x10], 64);
  EXPECT_EQ(st.s->code_tree.left[9], 9);
  EXPECT_EQ(st.s->run_tree.left[255], 255);
  // Empty streams leave single-leaf trees of symbol 0.
  EXPECT_EQ(st.s->code_tree.root, 0);
}

TEST(BlockCodes, LiteralsAndRunsGiveTheCodes) {
  StreamContent c;
  c.y_codes = {5, 0, 0, 0, 7, 0};
  // A pair holds the first colour plane's code in its low four bits and the second's in its high
  // four: 0x21 gives 1 and 2, 0x90 gives 0 and 9.
  c.chroma_pairs = {0x21, 0x90};
  Staged st(c, 6, 1, 2, 1);
  ASSERT_TRUE(decode_block_codes(*st.s).ok());
  EXPECT_EQ(st.codes(0), (std::vector<uint8_t>{5, 0, 0, 0, 7, 0}));
  EXPECT_EQ(st.codes(1), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(st.codes(2), (std::vector<uint8_t>{2, 9}));
}

TEST(BlockCodes, RunsCrossRowsAndLongRunsSplit) {
  StreamContent c;
  c.y_codes.assign(600, 0);
  // The 596 zeros after this code cross the ends of the 20-block rows. A run covers at most 256
  // blocks, so they need at least three runs.
  c.y_codes[3] = 4;
  c.chroma_pairs.assign(150, 0x11);
  Staged st(c, 20, 30, 10, 15);
  ASSERT_TRUE(decode_block_codes(*st.s).ok());
  std::vector<uint8_t> expected(600, 0);
  expected[3] = 4;
  EXPECT_EQ(st.codes(0), expected);
  EXPECT_EQ(st.codes(2), std::vector<uint8_t>(150, 1));
}

TEST(BlockCodes, AStreamThatEndsBeforeThePlaneIsReported) {
  // Five codes of one bit each for sixty blocks: the byte's spare bits are read
  // as codes, then the stream ends.
  StreamContent c = {};
  c.y_codes = {1, 2, 1, 2, 1};
  Staged st(c, 60, 1, 0, 0);
  Status status = decode_block_codes(*st.s);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "corrupt TLM file: stream y_code_literals ends early");
}

// The census reads the codes once and keeps them: exactly when their own
// decode would take them without refusal, and then as that decode gives them,
// the streams' readers left where it leaves them.
TEST(BlockCodes, CodesTheCensusKeepsAreTheCodesTheirDecodeGives) {
  std::mt19937 rng(7);
  std::vector<uint32_t> mixed;
  // About one code in seven is 9, a raw block, with stretches of zeros between them for the run
  // stream.
  for (int k = 0; k < 1500; ++k) mixed.push_back(rng() % 7 == 0 ? 9 : 0);
  mixed.insert(mixed.begin() + 100, 700, 0);  // a run of more than 256
  struct Case {
    std::string name;
    std::vector<uint32_t> y, pairs;
    int32_t y_x, y_y;
  };
  // The mixed case has 1500 + 700 = 2200 codes, which fill 55 x 40 blocks exactly. The other three
  // named cases each break one rule, so neither way of reading may accept them.
  std::vector<Case> cases = {
      {"Mixed", mixed, {0x00, 0x90, 0x09, 0x00, 0x99, 0x00}, 55, 40},
      {"CodeAboveNine", {0, 0, 9, 12, 0, 0}, {0, 0}, 6, 1},
      {"ChromaPairAboveNine", {0, 0, 0, 0, 0, 0}, {0x00, 0xA0}, 6, 1},
      {"RunPastThePlane", {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0}, 6, 1},
  };
  // Planes longer than their codes: the stream ends first, and what reads
  // past its end (zero bits) fills some of them exactly.
  for (int32_t width = 6; width < 80; ++width) {
    cases.push_back({"StreamEndsFirst" + std::to_string(width), {9, 0, 0, 9, 0, 9}, {0, 0}, width, 1});
  }
  for (const Case& c : cases) {
    StreamContent content;
    content.y_codes = c.y;
    content.chroma_pairs = c.pairs;
    size_t raw = 0;
    for (uint32_t v : c.y) raw += v == 9;
    for (uint32_t v : c.pairs) raw += (v & 15) == 9 ? 1 : 0, raw += (v >> 4) == 9 ? 1 : 0;
    // A raw block takes 16 bytes. Each plane gets enough for the raw blocks of all three together,
    // so a lack of block bytes cannot be why the census turns codes down.
    for (auto& bytes : content.block_bytes) bytes.assign(16 * raw, 0x5A);
    const int32_t c_blocks = static_cast<int32_t>(c.pairs.size());
    // Reading codes moves the readers on, so the two ways of reading each get a state of their own
    // over the same content.
    Staged decoded(content, c.y_x, c.y_y, c_blocks, 1), census(content, c.y_x, c.y_y, c_blocks, 1);
    const Status plain = decode_block_codes(*decoded.s);
    // The check returns ok even for codes that the decode refuses. It then only leaves codes_read
    // false, and the later decode reports the error.
    ASSERT_TRUE(check_streams_hold_codes(*census.s, true).ok()) << c.name;
    EXPECT_EQ(census.s->codes_read, plain.ok()) << c.name << ": " << plain.message();
    // When the codes were refused there is nothing kept to compare.
    if (!plain.ok() || !census.s->codes_read) continue;
    for (int p = 0; p < 3; ++p) {
      const CodeStorage& kept = census.s->code_storage[static_cast<size_t>(p)];
      EXPECT_EQ(std::vector<uint8_t>(kept.codes.get(), kept.codes.get() + kept.size), decoded.codes(p))
          << c.name << " plane " << p;
    }
    for (int slot : {y_code_literals, y_code_runs, chroma_code_literals, chroma_code_runs}) {
      const BitReader& a = decoded.s->readers[static_cast<size_t>(slot)];
      const BitReader& b = census.s->readers[static_cast<size_t>(slot)];
      // The two states read from separate buffers, so positions are compared as offsets from the
      // start of each file.
      EXPECT_EQ(a.next - decoded.file.data(), b.next - census.file.data()) << c.name << " slot " << slot;
      // Equal offsets are not enough for a bit stream: the position inside the byte, the byte held
      // and the overrun mark must agree as well.
      EXPECT_TRUE(a.phase == b.phase && a.current == b.current && a.overrun == b.overrun) << c.name << " slot " << slot;
    }
  }
}

// Codes that break a rule on a plane of 6 luma blocks and 2 blocks in each colour plane, with the
// message expected after the common prefix.
struct BadCodes {
  std::string name;
  StreamContent content;
  std::string message;
};

class BadCodesTest : public ::testing::TestWithParam<BadCodes> {};

TEST_P(BadCodesTest, AreRejectedWithoutWritingPastThePlane) {
  Staged st(GetParam().content, 6, 1, 2, 1);
  Status status = decode_block_codes(*st.s);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "corrupt TLM file: " + GetParam().message);
  // The message alone would not show a run that was written out before it was refused; the guard
  // byte behind the arrays must be intact too.
  EXPECT_EQ(st.guard(), 0xEE);
}

// The default pairs fill both colour blocks with valid codes, so a case that gives only luma codes
// can fail only on those.
StreamContent codes_of(std::vector<uint32_t> y, std::vector<uint32_t> pairs = {0x11, 0x11}) {
  StreamContent c;
  c.y_codes = std::move(y);
  c.chroma_pairs = std::move(pairs);
  return c;
}

// The runs overshoot by different amounts: a 1 and six zeros make 7 codes for 6 blocks, nine zeros
// overshoot by 3, and three zero pairs meet 2 colour blocks. The pair 0xA1 splits into 1 and 10,
// in the order the message names them.
INSTANTIATE_TEST_SUITE_P(Cases, BadCodesTest,
                         ::testing::Values(BadCodes{"CodeTen", codes_of({1, 2, 10, 1, 1, 1}),
                                                    "block code 10 is above 9"},
                                           BadCodes{"ChromaCodeAboveNine", codes_of({1, 1, 1, 1, 1, 1}, {0x11, 0xA1}),
                                                    "colour-difference block codes 1 and 10 are not both at most 9"},
                                           BadCodes{"RunPastThePlane", codes_of({1, 0, 0, 0, 0, 0, 0}),
                                                    "a run of block codes reaches past the end of the plane"},
                                           BadCodes{"ChromaRunPastThePlane", codes_of({1, 1, 1, 1, 1, 1}, {0, 0, 0}),
                                                    "a run of block codes reaches past the end of the plane"},
                                           BadCodes{"RunOfNineBlocks", codes_of({0, 0, 0, 0, 0, 0, 0, 0, 0}),
                                                    "a run of block codes reaches past the end of the plane"}),
                         [](const ::testing::TestParamInfo<BadCodes>& tp) { return tp.param.name; });

TEST(Means, PredictionPlusResidualInRasterOrder) {
  StreamContent c;
  // On the first row the prediction is the left neighbour, at the start of a later row the one
  // above, and otherwise the average of the two rounded down. In row 1 this gives 100 + 2 = 102,
  // (102 + 100) / 2 + 0 = 101, (101 + 100) / 2 + 1 = 101 and (101 + 97) / 2 - 1 = 98.
  c.residuals[0] = {100, 0, 0, -3, 2, 0, 1, -1};
  Staged st(c, 4, 2, 0, 0);
  ASSERT_TRUE(decode_means(*st.s).ok());
  EXPECT_EQ(st.means(0), (std::vector<uint8_t>{100, 100, 100, 97, 102, 101, 101, 98}));
}

TEST(Means, EscapesAddUpAndScaleWithTheStep) {
  StreamContent c;
  // Across one row: 130, 254 - 130, -128, -127 (step 1).
  c.residuals[0] = {130, 124, -128, -127};
  Staged st(c, 4, 1, 0, 0);
  ASSERT_TRUE(decode_means(*st.s).ok());
  // The residual 130 is coded as the escape 127 and then 3. Means are kept modulo 256, so the last
  // one, 126 - 127 = -1, becomes 255.
  EXPECT_EQ(st.means(0), (std::vector<uint8_t>{130, 254, 126, 255}));

  // Step 4: residual units 127 and -128 are the escapes 508 and -512.
  StreamContent x4;
  x4.residuals[0] = {40, 127, -128, -33};
  Staged st4(x4, 4, 1, 0, 0, 2);
  ASSERT_TRUE(decode_means(*st4.s).ok());
  // The expressions come to 160, 156, 156 and 24: going up by 508 and down by 512 both leave the
  // byte changed by -4 or 0 after wrapping.
  EXPECT_EQ(st4.means(0),
            (std::vector<uint8_t>{160, (160 + 508) & 255, (160 + 508 - 512) & 255, (160 + 508 - 512 - 132) & 255}));
}

TEST(Means, AllZeroPlaneReadsOneLiteralAndRunPer256Positions) {
  StreamContent c;
  c.residuals[0].assign(600, 0);
  c.residuals[1].assign(150, 0);
  c.residuals[2].assign(150, 0);
  // A non-zero residual in the last position ends a run of 149 zeros and shows that the run stops
  // at the right block.
  c.residuals[2][149] = 9;
  Staged st(c, 20, 30, 10, 15);
  ASSERT_TRUE(decode_means(*st.s).ok());
  EXPECT_EQ(st.means(0), std::vector<uint8_t>(600, 0));
  EXPECT_EQ(st.means(1), std::vector<uint8_t>(150, 0));
  EXPECT_EQ(st.means(2)[149], 9);
  // Every stream was consumed exactly.
  for (int slot = y_mean_literals; slot <= cr_mean_runs; ++slot) {
    const BitReader& r = st.s->readers[slot];
    EXPECT_FALSE(r.overrun) << slot;
    // Reading one run too many or too few would leave the reader off the end of its stream, even
    // if the means came out right.
    EXPECT_EQ(r.next, r.end) << slot;
  }
}

TEST(Means, EscapeChainsThatNoEncoderWritesAreRefusedByName) {
  struct Case {
    std::vector<uint32_t> literals;
    std::string message;
  };
  // The first chain adds 127 - 128 + 1 = 0, which a plain zero literal would have said. The second
  // consists of nothing but escapes, so without a limit on its length it would go on past its
  // symbols.
  for (const Case& c :
       {Case{{0x7F, 0x80, 0x01}, "corrupt TLM file: escape chain summing to 0 in stream y_mean_literals"},
        Case{std::vector<uint32_t>(600, 0x7F),
             "corrupt TLM file: escape chain longer than any encoder writes in stream y_mean_literals"}}) {
    StreamContent content;
    // The symbols go into the literal stream directly, because a residual value would decide its
    // own chain.
    content.mean_literals[0] = c.literals;
    Staged st(content, 1, 1, 0, 0);
    Status status = decode_means(*st.s);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.message(), c.message);
  }
}

TEST(Means, ARunPastThePlaneIsRejected) {
  StreamContent c;
  // Nine zeros for a plane of 4 x 2 = 8 positions.
  c.residuals[0].assign(9, 0);
  Staged st(c, 4, 2, 0, 0);
  Status status = decode_means(*st.s);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "corrupt TLM file: a run of mean residuals reaches past the end of the plane");
}

// One luminance block of a 1 x 1 plane rebuilt from the given data.
std::vector<int16_t> rebuild_one(uint8_t code, uint8_t mean, const StreamContent& content,
                                 const std::function<void(DecoderState&)>& window = {}) {
  Staged st(content, 1, 1, 0, 0);
  st.s->codes[0][0] = code;
  st.s->means[0][0] = mean;
  // The window is filled before the atom cache is set up on it, so the atoms are cut from the
  // test's bytes. Without a callback the window stays zero, because make_unique value-initialises
  // the state.
  if (window) window(*st.s);
  init_atom_cache(st.s->atoms, st.s->window, st.s->reciprocal);
  WalkStreams in = walk_streams(*st.s);
  std::vector<int16_t> out(16);
  rebuild_block(*st.s, in[0], 0, 0, 0, out.data(), 4);
  return out;
}

TEST(Rebuild, RawBlockGivesItsBytes) {
  StreamContent c;
  for (int i = 0; i < 16; ++i) c.block_bytes[0].push_back(static_cast<uint8_t>(i * 16 + 3));
  // Code 9 takes the 16 bytes as they are; the mean of 50 passed here must leave no trace in the
  // output.
  std::vector<int16_t> out = rebuild_one(9, 50, c);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], i * 16 + 3);
}

void ramp_window(DecoderState& s) {
  // Columns 0, 16, 32, 48 on every row.
  for (int y = 0; y < 38; ++y) {
    // Window rows are 70 bytes apart, the landscape shape, whatever part of them is filled.
    for (int x = 0; x < 4; ++x) s.window.bytes[y * 70 + x] = static_cast<uint8_t>(16 * x);
  }
}

TEST(Rebuild, OneTermAddsTheScaledAtom) {
  for (bool negative : {false, true}) {
    StreamContent c;
    c.coef_steps[0] = {2};  // upper part 2, so magnitude 8 + the low part 2
    // Term 0 at l = 0, s = 0, steps 1 and 1, low part 2.
    c.block_bytes[0] = {static_cast<uint8_t>(negative ? 0xC0 : 0x40), 0x00};
    std::vector<int16_t> out = rebuild_one(1, 100, c, ramp_window);
    // The atom's samples 0, 16, 32, 48 have mean 24, so the deviations are -24, -8, 8 and 24 and
    // the reciprocal of the largest is 170. The first pixel is (100 * 1024 + 512 - 10 * 170 * 24)
    // / 1024 = 60.7, cut to 60. The negative term gives the same four values in reverse.
    const std::vector<int16_t> row =
        negative ? std::vector<int16_t>{140, 113, 87, 60} : std::vector<int16_t>{60, 87, 113, 140};
    for (int y = 0; y < 4; ++y) EXPECT_EQ(std::vector<int16_t>(out.begin() + 4 * y, out.begin() + 4 * y + 4), row);
  }
}

TEST(Rebuild, AnAtomOfEqualSamplesLeavesTheBlockFlat) {
  StreamContent c;
  c.coef_steps[0] = {30};
  c.block_bytes[0] = {0x60, 0x40};  // l = 0, s = 1 (a zero area of the window), low part 3
  // No window callback, so the atom is cut from zeros. Its largest deviation is 0, the reciprocal
  // entry for that is 0, and the mean 77 comes through unchanged whatever the coefficient.
  std::vector<int16_t> out = rebuild_one(1, 77, c);
  EXPECT_EQ(out, std::vector<int16_t>(16, 77));
}

TEST(Rebuild, ExtraTermsComeFirstWithTheirSixBitFields) {
  // Two terms: the extra term (step 2, magnitude 8 + 1) and term 0 (step
  // change 0, magnitude 8 + 2); both sample the ramp with step 2 from l = 0.
  StreamContent c;
  // The second entry is a change from the first, so both terms have the upper part 2, worth 8.
  c.coef_steps[0] = {2, 0};
  c.block_bytes[0] = {0x40, 0x58, 0x00};  // extra: l 0, low 1; term 0: 0x5800 = both steps 2, low 2
  c.term_fields[0] = {0x20};              // s 0, negative
  auto window = [](DecoderState& s) {
    for (int y = 0; y < 38; ++y) {
      // Each level fills two columns, so sampling columns 0, 2, 4 and 6 gives 0, 16, 32 and 48
      // again. A step of 1 would read 0, 0, 16, 16 and fail.
      for (int x = 0; x < 7; ++x) s.window.bytes[y * 70 + x] = static_cast<uint8_t>(16 * (x / 2));
    }
  };
  std::vector<int16_t> out = rebuild_one(2, 100, c, window);
  // Net magnitude +10 - 9 = +1 on the ramp -24, -8, 8, 24 (m = 24, reciprocal
  // 170): (100 * 1024 + 512 + 170 * 4 * d / 4) / 1024 rounded down.
  for (int y = 0; y < 4; ++y) {
    EXPECT_EQ(std::vector<int16_t>(out.begin() + 4 * y, out.begin() + 4 * y + 4),
              (std::vector<int16_t>{96, 99, 101, 104}));
  }
}

// A 16 x 16 file (or 16 x 16 with restrained sub-sampling) whose blocks are
// all raw: luminance blocks carry 10 + 10 k in the k-th block read, the
// colour differences 128, so each decoded pixel is grey of its block's value.
std::vector<uint8_t> raw_file(uint8_t chroma_factor_y) {
  HeaderFields h;
  h.chroma_factor_y = chroma_factor_y;
  StreamContent c;
  // The colour planes are 8 samples wide and 8 or 16 high, which makes 2 x 2 or 2 x 4 blocks.
  const int chroma_blocks = chroma_factor_y == 2 ? 4 : 8;
  c.y_codes.assign(16, 9);
  c.chroma_pairs.assign(chroma_blocks, 0x99);
  c.residuals[0].assign(16, 0);
  c.residuals[1].assign(chroma_blocks, 0);
  c.residuals[2].assign(chroma_blocks, 0);
  // Block k is filled with 10 + 10 k, from 10 to 160, so a decoded grey tells which position in
  // the stream it was read from.
  for (int k = 0; k < 16; ++k) c.block_bytes[0].insert(c.block_bytes[0].end(), 16, static_cast<uint8_t>(10 + 10 * k));
  c.block_bytes[1].assign(16 * chroma_blocks, 128);
  c.block_bytes[2].assign(16 * chroma_blocks, 128);
  return build_tlm(h, c);
}

TEST(Walk, VisitsLuminanceBlocksUnitByUnit) {
  for (uint8_t factor : {uint8_t{2}, uint8_t{1}}) {
    Result<RgbImage> image = decode(raw_file(factor));
    ASSERT_TRUE(image.ok()) << image.message();
    // The order in which the walk reads luminance blocks (row, column).
    std::vector<std::pair<int, int>> order;
    if (factor == 2) {
      // With 2 x 2 sub-sampling a unit is 8 x 8 pixels and holds four luma blocks, read as (0, 0),
      // (0, 1), (1, 0), (1, 1) before the next unit starts at (0, 2).
      for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
          for (auto [dr, dc] : {std::pair{0, 0}, {0, 1}, {1, 0}, {1, 1}}) order.push_back({2 * i + dr, 2 * j + dc});
        }
      }
    } else {
      // With 2 x 1 a unit is only one luma block high, so going unit by unit is the same as going
      // row by row.
      for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) order.push_back({r, c});
      }
    }
    for (size_t k = 0; k < order.size(); ++k) {
      auto [row, column] = order[k];
      // Samples a pixel inside the 4 x 4 block and not on its edge.
      EXPECT_EQ(test::pixel(image.value(), 4 * column + 1, 4 * row + 2),
                (test::Rgb{static_cast<uint8_t>(10 + 10 * k), static_cast<uint8_t>(10 + 10 * k),
                           static_cast<uint8_t>(10 + 10 * k)}))
          << int(factor) << " " << k;
    }
  }
}

TEST(Walk, BlockBytesThatRunOutAreReported) {
  std::vector<uint8_t> file = raw_file(2);
  // Shorten the luminance block bytes by one: the length word of slot 13.
  Result<FileLayout> layout = read_layout(file);
  ASSERT_TRUE(layout.ok());
  const uint32_t at = layout.value().header.stream_offset[y_block_bytes];
  // The length is stored with its low byte first.
  const uint32_t length = file[at] | file[at + 1] << 8;
  ASSERT_EQ(length, 256u);
  // 256 is stored as 0x00, 0x01; 0xFF, 0x00 makes it 255. Sixteen raw blocks need 16 * 16 = 256
  // bytes, so the last one is short.
  file[at] = 0xFF;
  file[at + 1] = 0;
  Result<RgbImage> image = decode(file);
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.message(), "corrupt TLM file: stream y_block_bytes ends early");
}

// A valid all-smooth file of the given header fields.
std::vector<uint8_t> smooth_file(const HeaderFields& h) {
  StreamContent c;
  const int y_blocks = (h.width / 4) * (h.height / 4);
  // The lower bounds keep this helper working for the invalid headers it is also used with: a
  // sub-sampling factor of 0 would otherwise divide by zero.
  const int c_blocks = std::max(1, (h.width / 8) * (h.height / (4 * std::max<int>(1, h.chroma_factor_y))));
  c.y_codes.assign(y_blocks, 0);
  c.chroma_pairs.assign(c_blocks, 0);
  for (int p = 0; p < 3; ++p) c.residuals[p].assign(p == 0 ? y_blocks : c_blocks, 0);
  // Only the first residual is non-zero. The others predict from it, so the whole luma plane has
  // the mean 12. A height of 0 leaves no blocks, hence the condition.
  if (y_blocks > 0) c.residuals[0][0] = 12;
  return build_tlm(h, c);
}

TEST(Decode, AnAllSmoothFileDecodesFlat) {
  Result<RgbImage> image = decode(smooth_file({}));
  ASSERT_TRUE(image.ok()) << image.message();
  EXPECT_EQ(image.value().width, 16);
  EXPECT_EQ(image.value().height, 16);
  // Luma 12 with neutral colour differences (means 0 give -128, clamped).
  for (int32_t y = 0; y < 16; ++y) {
    // Comparing with pixel (0, 0) checks that the image is flat, not which colour it has.
    for (int32_t x = 0; x < 16; ++x) EXPECT_EQ(test::pixel(image.value(), x, y), test::pixel(image.value(), 0, 0));
  }
}

// A default header with one change, and the message expected after the common prefix.
struct BadHeader {
  std::string name;
  HeaderFields fields;
  std::string message;
};

// Lets a case be written as a change to the default header, so that only the field under test
// differs from a file that decodes.
HeaderFields fields(std::function<void(HeaderFields&)> change) {
  HeaderFields h;
  change(h);
  return h;
}

class BadHeaderTest : public ::testing::TestWithParam<BadHeader> {};

TEST_P(BadHeaderTest, IsRejectedBeforeAnythingIsAllocated) {
  Result<RgbImage> image = decode(smooth_file(GetParam().fields));
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.message(), "corrupt TLM file: " + GetParam().message);
}

// The messages carry the offending numbers and so also fix which check speaks. The packed shifts
// read as 0x1C for a mean shift of 1 and a coefficient shift of 12, and 0x92 for 9 and 2; in each
// only one is out of range.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadHeaderTest,
    ::testing::Values(
        BadHeader{"ChromaX1", fields([](auto& h) { h.chroma_factor_x = 1; }),
                  "colour sub-sampling 1 x 2 is neither 2 x 1 nor 2 x 2"},
        BadHeader{"ChromaY3", fields([](auto& h) { h.chroma_factor_y = 3; }),
                  "colour sub-sampling 2 x 3 is neither 2 x 1 nor 2 x 2"},
        BadHeader{"ChromaY0", fields([](auto& h) { h.chroma_factor_y = 0; }),
                  "colour sub-sampling 2 x 0 is neither 2 x 1 nor 2 x 2"},
        BadHeader{"Narrow", fields([](auto& h) { h.width = 8; }), "image size 8 x 16 is below the minimum of 16 x 16"},
        BadHeader{"Empty", fields([](auto& h) { h.height = 0; }), "image size 16 x 0 is below the minimum of 16 x 16"},
        BadHeader{"WidthNotUnits", fields([](auto& h) { h.width = 20; }),
                  "image size 20 x 16 does not fill whole coding units of 8 x 8 pixels"},
        BadHeader{"HeightNotUnits", fields([](auto& h) { h.height = 20; }),
                  "image size 16 x 20 does not fill whole coding units of 8 x 8 pixels"},
        BadHeader{"WindowRight", fields([](auto& h) { h.window_x = 1; }),
                  "codebook window at (1, 0) reaches past the plane of 4 x 4 block means"},
        BadHeader{"WindowDown", fields([](auto& h) { h.window_y = 65535; }),
                  "codebook window at (0, 65535) reaches past the plane of 4 x 4 block means"},
        BadHeader{"CoefShift12", fields([](auto& h) { h.shifts = 0x1C; }), "coefficient shift 12 is above 11"},
        BadHeader{"QuantShift9", fields([](auto& h) { h.shifts = 0x92; }), "mean quantiser shift 9 is above 8"}),
    [](const ::testing::TestParamInfo<BadHeader>& tp) { return tp.param.name; });

TEST(Decode, AcceptsTheExtremeShiftsTheArithmeticAllows) {
  // The pairs of limits: mean shift 8 and coefficient shift 11, alone, together and both 0. One
  // more on either side is refused in the table above.
  for (int shifts : {0x80, 0x0B, 0x00, 0x8B}) {
    HeaderFields h;
    h.shifts = static_cast<uint8_t>(shifts);
    EXPECT_TRUE(decode(smooth_file(h)).ok()) << int(shifts);
  }
}

TEST(Decode, AHugeImageClaimedByATinyFileNeedsMemoryFirst) {
  HeaderFields h;
  // 65528 is 8 * 8191, so the size passes the whole-unit check and the decode gets as far as the
  // memory check.
  h.width = 65528;
  h.height = 65528;
  DecodeOptions options;
  // 64 MiB, against more than 12 GB for three bytes per pixel.
  options.memory_limit = 64u << 20;
  options.max_pixels = 0;  // as the program decodes: only the memory check
  Result<RgbImage> image = decode(build_tlm(h, {}), options);
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.message(), "not enough memory");
  EXPECT_EQ(image.code(), StatusCode::out_of_memory);
}

TEST(Decode, AMemoryLimitOfExactlyWhatTheDecodeNeedsIsEnough) {
  Result<std::vector<uint8_t>> file = encode(test::make_pattern_image(160, 96), {});
  ASSERT_TRUE(file.ok()) << file.message();
  Result<FileLayout> layout = read_layout(file.value());
  ASSERT_TRUE(layout.ok()) << layout.message();
  auto state = std::make_unique<DecoderState>();
  // The state must be prepared first, since the estimate below is worked out from it.
  ASSERT_TRUE(prepare_decoder(layout.value(), {}, *state).ok());
  // An image this small is decoded on one thread however many are asked for.
  const uint64_t needed = decode_memory_needed(*state, 1);
  for (int threads : {1, 0}) {
    DecodeOptions options;
    options.threads = threads;
    options.memory_limit = needed;
    Result<RgbImage> image = decode(file.value(), options);
    EXPECT_TRUE(image.ok()) << image.message() << " with a limit of " << needed << " bytes";
    // The limit is inclusive: the exact figure is enough, and one byte less is refused.
    options.memory_limit = needed - 1;
    EXPECT_EQ(decode(file.value(), options).message(), "not enough memory");
  }
}

TEST(Decode, ATinyFileWhoseCodesNeedDataItLacksIsRefusedBeforeTheImageIsAllocated) {
  // 32768 x 32768 pixels, every block raw, not one block byte: the codes
  // come from one-leaf trees and take no bits, so the file is some 180 bytes.
  HeaderFields h;
  h.width = 32768;
  h.height = 32768;
  StreamContent c;
  // One distinct symbol gives a tree of a single leaf, so the same code can be read for any number
  // of blocks without using a bit.
  c.y_codes = {9};
  c.chroma_pairs = {0x99};
  const std::vector<uint8_t> file = build_tlm(h, c);
  EXPECT_LT(file.size(), 200u);
  DecodeOptions options;
  options.max_pixels = 0;
  options.memory_limit = 4u << 20;  // a thousandth of what the image would take
  Result<RgbImage> image = decode(file, options);
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.message(), "corrupt TLM file: stream y_block_bytes ends early");
  // The status code tells the two refusals apart: corrupt_data and not out_of_memory means that
  // the streams were checked against the codes before the memory limit was applied.
  EXPECT_EQ(image.code(), StatusCode::corrupt_data);
}

// A change that shortens one stream of otherwise complete content, and the full message expected.
struct ShortStream {
  std::string name;
  std::function<void(StreamContent&)> cut;
  std::string message;
};

class ShortStreamTest : public ::testing::TestWithParam<ShortStream> {};

TEST_P(ShortStreamTest, IsFoundFromTheCodesBeforeAnyPlaneIsAllocated) {
  // 64 x 64 pixels: 256 luma and 64 + 64 chroma blocks, every one coded with
  // three terms, and streams that hold exactly what that needs, but one.
  HeaderFields h;
  h.width = 64;
  h.height = 64;
  StreamContent c;
  // Code 3 means three terms: three steps, two bytes for term 0, and one byte and one six-bit
  // field for each of the two extra terms. That makes the 4 block bytes and 2 fields per block
  // below.
  c.y_codes.assign(256, 3);
  c.chroma_pairs.assign(64, 0x33);
  for (int p = 0; p < 3; ++p) {
    const size_t blocks = p == 0 ? 256 : 64;
    // Residuals of 1 and -1 contain no zero, so no runs are involved and the literals are two
    // symbols of one bit.
    for (size_t k = 0; k < blocks; ++k) c.residuals[static_cast<size_t>(p)].push_back(k % 2 ? 1 : -1);
    c.coef_steps[static_cast<size_t>(p)].assign(3 * blocks, 1);
    c.coef_steps[static_cast<size_t>(p)][0] = 2;  // two step symbols: codes of one bit
    c.block_bytes[static_cast<size_t>(p)].assign(4 * blocks, 0xC5);
    c.term_fields[static_cast<size_t>(p)].assign(2 * blocks, 0x11);
  }
  DecodeOptions options;
  options.memory_limit = 1;  // anything the check would let through would fail on memory instead
  Result<RgbImage> whole = decode(build_tlm(h, c), options);
  // The uncut content is the control: it passes the stream check and fails only on the limit of
  // one byte. Without it, a check that refused everything would also pass.
  EXPECT_EQ(whole.message(), "not enough memory");
  GetParam().cut(c);
  Result<RgbImage> image = decode(build_tlm(h, c), options);
  EXPECT_EQ(image.message(), GetParam().message);
}

// The bit-coded streams are cut by more than one symbol, because a single missing one can vanish
// in the spare bits of the last byte: 127 and 128 six-bit fields both take 96 bytes. Block bytes
// are whole, so one missing byte is enough there.
INSTANTIATE_TEST_SUITE_P(
    Streams, ShortStreamTest,
    ::testing::Values(ShortStream{"LumaBlockBytes", [](StreamContent& c) { c.block_bytes[0].pop_back(); },
                                  "corrupt TLM file: stream y_block_bytes ends early"},
                      ShortStream{"CrBlockBytes", [](StreamContent& c) { c.block_bytes[2].resize(100); },
                                  "corrupt TLM file: stream cr_block_bytes ends early"},
                      ShortStream{"CbTermFields", [](StreamContent& c) { c.term_fields[1].resize(120); },
                                  "corrupt TLM file: stream cb_term_fields ends early"},
                      ShortStream{"LumaSteps", [](StreamContent& c) { c.coef_steps[0].resize(500); },
                                  "corrupt TLM file: stream y_coef_steps ends early"},
                      ShortStream{"CrMeans", [](StreamContent& c) { c.residuals[2].clear(); },
                                  "corrupt TLM file: stream cr_mean_literals ends early"}),
    [](const ::testing::TestParamInfo<ShortStream>& tp) { return tp.param.name; });

TEST(DecodeFile, RefusesADirectoryAsInput) {
  const test::TempDir temp;
  const std::string dir = temp.path();
  Status status = decode_file(dir, dir + "/out.bmp");
  ASSERT_FALSE(status.ok());
  // The tail of the message is the system's text for EISDIR as Linux words it.
  EXPECT_EQ(status.message(), "cannot open '" + dir + "': Is a directory");
}

TEST(Decode, MalformedTreesAreReported) {
  std::vector<uint8_t> file = smooth_file({});
  Result<FileLayout> layout = read_layout(file);
  ASSERT_TRUE(layout.ok());
  // Fill the mean tree's stream with one bits: an endless chain of inner nodes.
  const uint32_t at = layout.value().header.stream_offset[y_mean_literals];
  const uint32_t length = file[at] | file[at + 1] << 8;
  // Filling starts 4 bytes in, after the length field, so the stream keeps its length and only its
  // content, which begins with the tree, is damaged.
  std::fill_n(file.begin() + at + 4, length, 0xFF);
  Result<RgbImage> image = decode(file);
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.message(), "corrupt TLM file: malformed Huffman tree in stream y_mean_literals");
}

}  // namespace
}  // namespace tolm

namespace tolm {
namespace {

TEST(Atoms, TheCacheHoldsWhatCuttingGivesForEveryAtom) {
  // A window of random bytes (multiples of 16, as the fill makes them) in
  // both shapes: every atom's samples, mean and reciprocal as cut_atom has
  // them, whether cut first, found cached, or cut into a scratch copy.
  std::mt19937 rng(29);
  ReciprocalTable reciprocal;
  fill_reciprocal_table(reciprocal);
  for (bool portrait : {false, true}) {
    CodebookWindow window;
    // Both shapes have the same 2660 bytes; only the row length changes, and with it the bytes
    // that an atom index picks.
    window.width = portrait ? 38 : 70;
    window.height = portrait ? 70 : 38;
    for (uint8_t& b : window.bytes) b = static_cast<uint8_t>((rng() % 16) * 16);
    // Some flat regions, so that flat atoms occur.
    std::fill_n(window.bytes.begin() + 300, 400, uint8_t{64});
    AtomCache cache;
    init_atom_cache(cache, window, reciprocal);
    // The first pass cuts the atoms, the second meets those the cache has kept.
    for (int pass = 0; pass < 2; ++pass) {
      for (uint32_t index = 0; index < atom_count; ++index) {
        int32_t d[16];
        // d receives the deviations from the atom's mean, and the return value is the largest of
        // them, the index into the reciprocal table.
        const int32_t largest = cut_atom(window, index, d);
        CutAtom scratch;
        // The result refers either into the cache or to scratch, so scratch has to live as long as
        // a is used.
        const CutAtom& a = cached_atom(cache, index, scratch);
        CutAtom direct;
        cut_into(window, reciprocal, index, direct);
        // The cast gives both elements the type const CutAtom*, without which the type of the list
        // could not be deduced.
        for (const CutAtom* atom : {&a, static_cast<const CutAtom*>(&direct)}) {
          EXPECT_EQ(atom->reciprocal, reciprocal[static_cast<size_t>(largest)]) << index;
          for (int n = 0; n < 16; ++n) ASSERT_EQ(atom->samples[n] - atom->mean, d[n]) << index << " " << n;
        }
      }
    }
    // Once the step-two group is cut the cache is only read: other atoms come
    // in the scratch copy, the same as before.
    AtomCache shared;
    init_atom_cache(shared, window, reciprocal);
    cut_step_two_group(shared);
    for (uint32_t index = 0; index < atom_count; ++index) {
      CutAtom scratch, direct;
      const CutAtom& a = cached_atom(shared, index, scratch);
      // The address shows where an atom came from: indices from step_two_group_first on must be
      // served by the cache, lower ones by the scratch copy.
      EXPECT_EQ(&a == &scratch, index < step_two_group_first) << index;
      cut_into(window, reciprocal, index, direct);
      EXPECT_EQ(a.samples, direct.samples) << index;
      EXPECT_EQ(a.mean, direct.mean) << index;
      EXPECT_EQ(a.reciprocal, direct.reciprocal) << index;
    }
  }
}

}  // namespace
}  // namespace tolm
