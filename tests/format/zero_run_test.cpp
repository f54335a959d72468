// SPDX-License-Identifier: BSD-3-Clause
#include "format/zero_run.h"

#include <gtest/gtest.h>

#include <random>

namespace tolm {
namespace {

// Codes a sequence in both passes as the encoder does and gives back the
// literal and run symbols as they stand in their two streams.
struct Coded {
  std::vector<uint32_t> literals, runs;
  BitBuffer literal_stream, run_stream;
  SymbolModel literal_model, run_model;
};

// A run of zeros stays pending until something ends it. A non-zero value does so by itself, but a
// sequence that ends in zero needs the extra call with true. Its 0 is not counted as another zero:
// the last zero of ShortRuns gives run symbol 0, a run of one.
void feed(RunCoder& c, const std::vector<int32_t>& seq, bool residual) {
  for (int32_t v : seq) residual ? code_residual(c, v) : code_symbol(c, static_cast<uint32_t>(v));
  if (!seq.empty() && seq.back() == 0) residual ? code_residual(c, 0, true) : code_symbol(c, 0, true);
}

std::vector<uint32_t> decode_all(const BitBuffer& stream, const SymbolModel& m) {
  BitBuffer b = stream;
  BitReader r;
  open_plain_stream({b.data.data(), b.size()}, r);
  DecodeTree t;
  EXPECT_TRUE(read_tree(r, t));
  // The stream does not say how many symbols it holds, so the count is the sum of the model's
  // weights. With a one-symbol tree the bits could not tell either, since its codes are empty.
  int total = 0;
  for (int s = 0; s < 256; ++s) total += m.weight[s];
  std::vector<uint32_t> out;
  for (int i = 0; i < total; ++i) out.push_back(decode_symbol(t, r));
  EXPECT_FALSE(r.overrun);
  return out;
}

std::unique_ptr<Coded> code(const std::vector<int32_t>& seq, bool residual) {
  // The coders made below write into these models and streams when feed runs, so the object has to
  // stay in place through both passes.
  auto c = std::make_unique<Coded>();
  RunCoder counting = counting_coder(c->literal_model, c->run_model);
  feed(counting, seq, residual);
  // The order matters: codes can be built only after the whole sequence is counted, and each tree
  // must stand in its stream before the first code. The second pass must feed the same sequence,
  // or it would meet symbols that were never counted.
  build_code(c->literal_model);
  build_code(c->run_model);
  write_tree(c->literal_model, c->literal_model.root, c->literal_stream);
  write_tree(c->run_model, c->run_model.root, c->run_stream);
  RunCoder emitting = emitting_coder(c->literal_stream, c->literal_model, c->run_stream, c->run_model);
  feed(emitting, seq, residual);
  // A model without symbols has written no tree, so there would be nothing to read back.
  if (c->literal_model.symbol_count) c->literals = decode_all(c->literal_stream, c->literal_model);
  if (c->run_model.symbol_count) c->runs = decode_all(c->run_stream, c->run_model);
  return c;
}

std::vector<int32_t> zeros(int n) { return std::vector<int32_t>(n, 0); }

struct RunCase {
  std::string name;
  std::vector<int32_t> sequence;
  bool residual;
  std::vector<uint32_t> literals, runs;
};

class ZeroRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(ZeroRunTest, WritesTheLiteralAndRunSymbols) {
  const RunCase& c = GetParam();
  auto coded = code(c.sequence, c.residual);
  EXPECT_EQ(coded->literals, c.literals);
  EXPECT_EQ(coded->runs, c.runs);
  // Without a zero the run model stays empty and writes no tree.
  if (c.runs.empty()) {
    EXPECT_EQ(coded->run_stream.size(), 0u);
  }
}

std::vector<int32_t> concat(std::vector<int32_t> a, const std::vector<int32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A run of n zeros, at most 256, is the literal 0 with run symbol n - 1; 300 zeros split into 256
// + 44 and give runs 255 and 43. Residuals are signed bytes in which 0x7F and 0x80 are escapes
// that add 127 or -128 and go on: 130 is 0x7F, 0x03, and -255 is 0x80, 0x81. A value of exactly
// 127 or -128 therefore needs a closing 0x00, while -127 fits in the single byte 0x81.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZeroRunTest,
    ::testing::Values(RunCase{"ShortRuns", {5, 0, 0, 0, 7, 0}, false, {5, 0, 7, 0}, {2, 0}},
                      RunCase{"ExactlyTwoHundredFiftySixZeros", zeros(256), false, {0}, {255}},
                      RunCase{"TwoHundredFiftySevenZeros", zeros(257), false, {0, 0}, {255, 0}},
                      RunCase{"ThreeHundredZeros", zeros(300), false, {0, 0}, {255, 43}},
                      RunCase{"NoZerosNoRuns", {3, 9, 1}, false, {3, 9, 1}, {}},
                      RunCase{"NonZeroLastNeedsNoEndStep", {0, 0, 4}, false, {0, 4}, {1}},
                      RunCase{"Residual130", {130}, true, {0x7F, 0x03}, {}},
                      RunCase{"Residual254", {254}, true, {0x7F, 0x7F, 0x00}, {}},
                      RunCase{"Residual127", {127}, true, {0x7F, 0x00}, {}},
                      RunCase{"ResidualMinus128", {-128}, true, {0x80, 0x00}, {}},
                      RunCase{"ResidualMinus255", {-255}, true, {0x80, 0x81}, {}},
                      RunCase{"ResidualMinus127", {-127}, true, {0x81}, {}},
                      RunCase{"LargeResidualAfterPendingZeros", {0, 0, 200, 0}, true, {0, 0x7F, 0x49, 0}, {1, 0}},
                      RunCase{"ResidualZerosAcrossTheCut", concat(zeros(256), {-3}), true, {0, 0xFD}, {255}}),
    [](const ::testing::TestParamInfo<RunCase>& tp) { return tp.param.name; });

TEST(ZeroRun, RandomSequencesReadBackThroughTheDecoderRules) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 30; ++trial) {
    const bool residual = trial % 2;
    // Residual trials are the odd ones, so the shift is 1 or 3 there and 0 for symbols.
    const int quant_shift = residual ? trial % 4 : 0;
    std::vector<int32_t> seq;
    while (seq.size() < 3000) {
      int kind = static_cast<int>(rng() % 10);
      if (kind < 4) {
        // From trial 10 on, runs can be up to 700 zeros long and must be split at 256.
        seq.insert(seq.end(), 1 + rng() % (trial < 10 ? 20 : 700), 0);
      } else if (residual) {
        seq.push_back(static_cast<int32_t>(rng() % 511) - 255);
      } else {
        seq.push_back(static_cast<int32_t>(1 + rng() % 9));
      }
    }
    // Every third trial ends in a zero and so depends on the closing step in feed.
    if (trial % 3 == 0) seq.back() = 0;
    auto coded = code(seq, residual);

    // The decoder's trees carry values: symbols as signed bytes shifted by
    // quant_shift for residuals, symbols as themselves otherwise.
    auto read = [](BitBuffer& b, DecodeTree& t) {
      BitReader r;
      open_plain_stream({b.data.data(), b.size()}, r);
      // Without any zero the run stream is empty and has no tree; its reader is then just an empty
      // one.
      if (b.size()) {
        EXPECT_TRUE(read_tree(r, t));
      }
      return r;
    };
    DecodeTree lt, rt;
    BitReader lr = read(coded->literal_stream, lt);
    BitReader rr = read(coded->run_stream, rt);
    for (int s = 0; s < 256; ++s) {
      // The entries of left below 256 hold the values of the leaves. With shift 3 the symbol 0xFD,
      // which is -3, becomes -24.
      lt.left[s] = static_cast<int16_t>(residual ? static_cast<int8_t>(s) * (1 << quant_shift) : s);
      rt.left[s] = static_cast<int16_t>(s);
    }
    std::vector<int32_t> back;
    while (back.size() < seq.size()) {
      RunItem item;
      if (residual) {
        // The two escapes are given in the same scaled units as the leaf values, 1016 and -1024
        // for shift 3; otherwise no escape would be recognised and chains would break up into
        // separate items.
        ASSERT_EQ(read_residual_item(lr, lt, rr, rt, static_cast<int16_t>(127 << quant_shift),
                                     static_cast<int16_t>(-128 * (1 << quant_shift)), item),
                  ResidualRead::ok);
        // The value is a multiple of the step, so the shift back loses nothing.
        item.value >>= quant_shift;
      } else {
        item = read_symbol_item(lr, lt, rr, rt);
      }
      back.insert(back.end(), item.count, item.value);
    }
    EXPECT_EQ(back, seq) << trial;
    EXPECT_FALSE(lr.overrun);
    EXPECT_FALSE(rr.overrun);
  }
}

// Because decoding never consumes a bit here, overrun can never stop the loop; the limit on the
// chain's length has to.
TEST(ZeroRun, AnEscapeChainThatNeverEndsIsRefused) {
  // A one-leaf mean tree whose symbol is the escape reads no bits at all.
  DecodeTree mean, run;
  mean.root = 0x7F;
  mean.left[0x7F] = 127;
  BitReader literals, runs;
  open_plain_stream(StreamView{}, literals);
  open_plain_stream(StreamView{}, runs);
  RunItem item;
  EXPECT_EQ(read_residual_item(literals, mean, runs, run, 127, -128, item), ResidualRead::chain_too_long);
}

TEST(ZeroRun, AStreamThatEndsInsideAnEscapeChainEndsEarly) {
  SymbolModel m;
  count_symbol(m, 0x7F);
  count_symbol(m, 0x03);
  build_code(m);
  // The tree's 19 bits and five one-bit codes fill three bytes: the stream
  // ends right after the escape, with no padding bits to read as codes.
  BitBuffer b;
  write_tree(m, m.root, b);
  // Both symbols have one-bit codes, so writing 0x03 more often than it was counted still gives
  // the expected stream size.
  for (int i = 0; i < 4; ++i) put_code(b, m, 0x03);
  put_code(b, m, 0x7F);
  ASSERT_EQ(b.size(), 3u);
  ASSERT_EQ(b.bit_pos, 0u);
  BitReader literals, runs;
  DecodeTree mean, run;
  ASSERT_TRUE(open_tree_stream({b.data.data(), b.size()}, literals, mean));
  for (int s = 0; s < 256; ++s) mean.left[s] = static_cast<int8_t>(s);
  open_plain_stream(StreamView{}, runs);
  RunItem item;
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(read_residual_item(literals, mean, runs, run, 127, -128, item), ResidualRead::ok);
  // The 127 already read must not be handed out as a value, since the rest of its chain is absent.
  EXPECT_EQ(read_residual_item(literals, mean, runs, run, 127, -128, item), ResidualRead::ends_early);
}

struct EscapeCase {
  std::string name;
  std::vector<uint32_t> literals;  // the mean literals, as the stream holds them (step 1)
  ResidualRead outcome;
  // Compared only when the outcome is ok; the refused cases carry a 0 that nothing looks at.
  int32_t residual;  // when read
};

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, ChainsAddUpOrAreRefused) {
  const EscapeCase& c = GetParam();
  SymbolModel m;
  for (uint32_t s : c.literals) count_symbol(m, s);
  build_code(m);
  BitBuffer b;
  write_tree(m, m.root, b);
  for (uint32_t s : c.literals) put_code(b, m, s);
  BitReader literals, runs;
  DecodeTree mean, run;
  ASSERT_TRUE(open_tree_stream({b.data.data(), b.size()}, literals, mean));
  // The tree in the stream holds plain symbols 0 to 255. Turning them into signed values after the
  // tree is read makes 0x80 the -128 that is passed as the lower escape.
  for (int s = 0; s < 256; ++s) mean.left[s] = static_cast<int8_t>(s);
  open_plain_stream(StreamView{}, runs);
  RunItem item;
  ASSERT_EQ(read_residual_item(literals, mean, runs, run, 127, -128, item), c.outcome);
  if (c.outcome == ResidualRead::ok) {
    EXPECT_EQ(item.value, c.residual);
    EXPECT_EQ(item.count, 1u);
    // The run stream is empty, so reading even one run symbol would set overrun.
    EXPECT_FALSE(runs.overrun);  // no run is read after a chain
  }
}

// The last two chains add up to 127 - 128 + 1 = 0 in either order. The encoder writes a zero only
// as a run, so a chain with that sum is refused rather than taken as a residual of 0.
INSTANTIATE_TEST_SUITE_P(
    Chains, EscapeTest,
    ::testing::Values(EscapeCase{"OneThirty", {0x7F, 0x03}, ResidualRead::ok, 130},
                      EscapeCase{"TwoFiftyFour", {0x7F, 0x7F, 0x00}, ResidualRead::ok, 254},
                      EscapeCase{"OneTwentySeven", {0x7F, 0x00}, ResidualRead::ok, 127},
                      EscapeCase{"OneTwentySevenThenOneTwentySix", {0x7F, 0x7E}, ResidualRead::ok, 253},
                      EscapeCase{"MinusOneTwentyEight", {0x80, 0x00}, ResidualRead::ok, -128},
                      EscapeCase{"MinusTwoFiftyFive", {0x80, 0x81}, ResidualRead::ok, -255},
                      EscapeCase{"BothEscapesSummingToZero", {0x7F, 0x80, 0x01}, ResidualRead::chain_sums_to_zero, 0},
                      EscapeCase{"DownAndBackToZero", {0x80, 0x7F, 0x01}, ResidualRead::chain_sums_to_zero, 0}),
    [](const ::testing::TestParamInfo<EscapeCase>& tp) { return tp.param.name; });

}  // namespace
}  // namespace tolm
