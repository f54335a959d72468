// SPDX-License-Identifier: BSD-3-Clause
#include "encoder/mean_plane.h"

#include <gtest/gtest.h>

#include "format/means.h"

namespace tolm {
namespace {

TEST(BlockMeans, RoundHalvesUp) {
  SamplePlane plane{8, 4, SamplePlane::Samples(32, 1)};
  // Block 0: eight 2s and eight 1s (sum 24, mean 1.5 rounds to 2); block 1:
  // seven 2s (sum 23, mean 1.44 rounds to 1).
  for (int i = 0; i < 8; ++i) plane.row(i / 4)[i % 4] = 2;
  for (int i = 0; i < 7; ++i) plane.row(i / 4)[4 + i % 4] = 2;
  MeanPlane means = compute_block_means(plane, 2, 1);
  EXPECT_EQ(means.values, (std::vector<int16_t>{2, 1}));
}

struct QuantCase {
  int32_t mean, prediction, quant_shift, residual, reconstruction;
};

class QuantiseTest : public ::testing::TestWithParam<QuantCase> {};

TEST_P(QuantiseTest, RoundsToTheStepAndStaysInRange) {
  const QuantCase& c = GetParam();
  QuantisedMean q = quantise_residual(c.mean - c.prediction, c.prediction, c.quant_shift);
  EXPECT_EQ(q.residual, c.residual);
  EXPECT_EQ(q.reconstruction, c.reconstruction);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuantiseTest,
                         ::testing::Values(QuantCase{7, 0, 1, 4, 8},        // step 2, halves away from zero
                                           QuantCase{94, 100, 2, -2, 92},   // step 4, d = -6
                                           QuantCase{255, 250, 3, 0, 250},  // 258 would leave the range
                                           QuantCase{0, 5, 3, 0, 5},        // -3 would leave the range
                                           QuantCase{200, 3, 0, 197, 200},  // step 1 is exact
                                           QuantCase{0, 255, 0, -255, 0}, QuantCase{13, 10, 2, 1, 14},
                                           QuantCase{12, 10, 2, 1, 14}, QuantCase{11, 10, 2, 0, 10}));

TEST(Prediction, UsesLeftAboveOrTheirFlooredAverage) {
  const int16_t plane[] = {10, 20, 30, 13, 0, 0};  // 3 across, 2 down
  EXPECT_EQ(predict_mean(plane, 3, 0, 0), 0);
  EXPECT_EQ(predict_mean(plane, 3, 0, 2), 20);
  EXPECT_EQ(predict_mean(plane, 3, 1, 0), 10);
  EXPECT_EQ(predict_mean(plane, 3, 1, 1), (13 + 20) >> 1);
  const int16_t ten_thirteen[] = {0, 13, 10, 0};
  EXPECT_EQ(predict_mean(ten_thirteen, 2, 1, 1), 11);
}

int total(const SymbolModel& m) {
  int n = 0;
  for (int s = 0; s < 256; ++s) n += m.weight[s];
  return n;
}

TEST(MeanPlaneCoding, ReconstructsInPlaceAndCountsOneEndStepAfterATrailingZero) {
  // Step 1: every reconstruction equals its mean, residuals 10, 0, 0, 0.
  MeanPlane flat{2, 2, {10, 10, 10, 10}};
  SymbolModel means, runs;
  code_mean_residuals(flat, 0, counting_coder(means, runs));
  EXPECT_EQ(flat.values, (std::vector<int16_t>{10, 10, 10, 10}));
  EXPECT_EQ(means.weight[10], 1);
  EXPECT_EQ(means.weight[0], 1);  // one literal 0 for the run, written by the end step
  EXPECT_EQ(runs.weight[2], 1);
  EXPECT_EQ(total(runs), 1);

  // A last residual that is not 0 makes no end step.
  MeanPlane rising{2, 1, {0, 9}};
  SymbolModel m2, r2;
  code_mean_residuals(rising, 0, counting_coder(m2, r2));
  EXPECT_EQ(total(m2), 2);  // literal 0 (run of one) and literal 9
  EXPECT_EQ(total(r2), 1);

  // Step 8: reconstructions are predictions plus multiples of 8, kept in range.
  MeanPlane coarse{3, 1, {7, 255, 250}};
  SymbolModel m3, r3;
  code_mean_residuals(coarse, 3, counting_coder(m3, r3));
  EXPECT_EQ(coarse.values, (std::vector<int16_t>{8, 248, 248}));
}

TEST(MeanPlaneCoding, ASecondWalkOverTheReconstructionsRecoversTheSameResiduals) {
  std::vector<int16_t> values;
  for (int i = 0; i < 7 * 5; ++i) values.push_back(static_cast<int16_t>((i * 83 + 11) % 256));
  for (int shift = 0; shift <= 3; ++shift) {
    MeanPlane plane{7, 5, values};
    std::vector<int32_t> first, second;
    for_each_mean_residual(plane, shift, [&](int32_t r) { first.push_back(r); });
    const std::vector<int16_t> reconstructed = plane.values;
    for_each_mean_residual(plane, shift, [&](int32_t r) { second.push_back(r); });
    EXPECT_EQ(first, second) << shift;
    EXPECT_EQ(plane.values, reconstructed) << shift;
  }
}

TEST(MeanPlaneCoding, ReconstructionIsTheWalkOfTheCoder) {
  // Every shift the settings give and one beyond, on planes of one row, one
  // column and more, with steep edges that push reconstructions to 0 and 255.
  for (const auto& [w, h] : {std::pair{1, 1}, std::pair{9, 1}, std::pair{1, 7}, std::pair{23, 17}}) {
    std::vector<int16_t> values;
    for (int i = 0; i < w * h; ++i)
      values.push_back(static_cast<int16_t>(i % 5 == 0 ? 255 * (i % 2) : (i * 97 + 5) % 256));
    for (int shift = 0; shift <= 4; ++shift) {
      MeanPlane walked{w, h, values}, reconstructed{w, h, values};
      for_each_mean_residual(walked, shift, [](int32_t) {});
      reconstruct_means(reconstructed, shift);
      EXPECT_EQ(reconstructed.values, walked.values) << w << " x " << h << " shift " << shift;
    }
  }
}

TEST(BlockMeans, RowsFilledInPartsEqualTheWholePlane) {
  SamplePlane plane{12, 16, SamplePlane::Samples(12 * 16)};
  for (size_t i = 0; i < plane.samples.size(); ++i) plane.samples[i] = static_cast<uint8_t>(i * 37 % 256);
  const MeanPlane whole = compute_block_means(plane, 3, 4);
  MeanPlane parts = size_block_means(3, 4);
  compute_block_means(plane, parts, 2, 4);
  compute_block_means(plane, parts, 0, 2);
  EXPECT_EQ(parts.values, whole.values);
}

}  // namespace
}  // namespace tolm
