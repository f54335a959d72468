#include "encoder/stream_assembly.h"

#include <gtest/gtest.h>

namespace tolm {
namespace {

BlockRecord coded(std::vector<std::pair<int16_t, uint16_t>> terms) {
  BlockRecord r;  // records are not cleared: only the bytes of the kind count
  r.code = 0;
  r.kind = static_cast<uint8_t>(terms.size());
  for (size_t j = 0; j < terms.size(); ++j) r.terms[j] = {terms[j].first, terms[j].second};
  return r;
}

std::vector<uint32_t> steps_of(const BlockRecord& r) {
  std::vector<uint32_t> steps;
  int32_t previous = 0;
  for (int j = r.kind - 1; j >= 0; --j) {
    const int32_t m = std::abs(r.terms[j].coef) / 4;
    steps.push_back(static_cast<uint32_t>(m - previous) & 0xFF);
    previous = m;
  }
  return steps;
}

constexpr uint16_t step2 = 6144;  // both steps 2

TEST(SortTerms, OrdersByMagnitudeLargestFirst) {
  BlockRecord r = coded({{-20, step2 + 1}, {100, step2 + 2}, {45, step2 + 3}});
  sort_terms(&r, 1);
  EXPECT_EQ(r.terms[0].coef, 100);
  EXPECT_EQ(r.terms[0].index, step2 + 2);
  EXPECT_EQ(r.terms[1].coef, 45);
  EXPECT_EQ(r.terms[2].coef, -20);
  EXPECT_EQ(steps_of(r), (std::vector<uint32_t>{5, 6, 14}));
}

TEST(SortTerms, KeepsATermZeroWithOtherStepsFirst) {
  BlockRecord r = coded({{-20, 2048 + 1}, {45, step2 + 3}, {100, step2 + 2}});
  sort_terms(&r, 1);
  EXPECT_EQ(r.terms[0].coef, -20);
  EXPECT_EQ(r.terms[1].coef, 100);
  EXPECT_EQ(r.terms[2].coef, 45);
  EXPECT_EQ(steps_of(r), (std::vector<uint32_t>{11, 14, 0xEC}));
}

TEST(SortTerms, SwapsAndTakesTheFirstOfEqualMagnitudes) {
  // 8, 9 and 11 all have upper part 2: the swap that brings 40 forward moves
  // 8 to the end, and the first of the equal ones found stays in place.
  BlockRecord r = coded({{8, step2 + 1}, {9, step2 + 2}, {11, step2 + 3}, {40, step2 + 4}});
  sort_terms(&r, 1);
  EXPECT_EQ(r.terms[0].coef, 40);
  EXPECT_EQ(r.terms[1].coef, 9);
  EXPECT_EQ(r.terms[2].coef, 11);
  EXPECT_EQ(r.terms[3].coef, 8);
  EXPECT_EQ(r.terms[3].index, step2 + 1);
}

TEST(BlockBytes, RawBlocksAndDescriptorsInRecordOrder) {
  std::vector<BlockRecord> records(4);
  records[0] = coded({{-3, 6144 + 64 * 17 + 5}});  // term 0 only: 0xFC, 0x45
  records[1] = coded({});                          // smooth: nothing
  records[2].kind = 9;
  for (int i = 0; i < 16; ++i) records[2].raw[i] = static_cast<uint8_t>(200 + i);
  records[3] = coded({{7, 6144 + 2}, {-3, 6144 + 64 * 17 + 5}});  // extra byte, then term 0
  BitBuffer b;
  write_block_bytes(records.data(), records.size(), b);
  std::vector<uint8_t> expected = {0xFC, 0x45};
  for (int i = 0; i < 16; ++i) expected.push_back(static_cast<uint8_t>(200 + i));
  expected.insert(expected.end(), {0xC5, 0x78, 0x02});
  EXPECT_EQ(b.data, expected);
}

}  // namespace
}  // namespace tolm
