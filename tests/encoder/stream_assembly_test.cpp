// SPDX-License-Identifier: BSD-3-Clause
#include "encoder/stream_assembly.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "format/block_codes.h"
#include "format/zero_run.h"
#include "io/tasks.h"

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

// The file as the format describes its writing, one stream after the other
// through the format's bit writer and zero-run coder: the reference that the
// assembly in pieces must match byte for byte.
std::vector<uint8_t> reference_file(const std::array<PlaneRecords, 3>& planes, const EncoderSettings& s) {
  std::vector<uint8_t> file(file_header_size, 0);
  FileHeader header;
  auto models = std::make_unique<std::array<SymbolModel, 4>>();
  SymbolModel& code_model = (*models)[0];
  SymbolModel& run_model = (*models)[1];
  SymbolModel& mean_model = (*models)[2];
  SymbolModel& coef_model = (*models)[3];
  std::array<MeanPlane, 3> means;
  for (size_t p = 0; p < 3; ++p) means[p] = *planes[p].means;
  auto codes = [&](RunCoder coder, int sequence) {
    const size_t n = static_cast<size_t>(s.blocks[sequence].x) * static_cast<size_t>(s.blocks[sequence].y);
    uint32_t last = 1;
    for (size_t k = 0; k < n; ++k) {
      last = sequence == 0 ? (*planes[0].records)[k].code
                           : make_code_pair((*planes[1].records)[k].code, (*planes[2].records)[k].code);
      code_symbol(coder, last);
    }
    if (n > 0 && last == 0) code_symbol(coder, 0, true);
  };
  auto steps = [&](size_t p, auto&& f) {
    for (const BlockRecord& r : *planes[p].records) {
      if (r.kind < 1 || r.kind > max_terms) continue;
      int32_t previous = 0;
      for (int j = r.kind - 1; j >= 0; --j) {
        const int32_t m = std::abs(r.terms[static_cast<size_t>(j)].coef) / 4;
        f(static_cast<uint32_t>(m - previous) & 0xFF);
        previous = m;
      }
    }
  };
  for (size_t p = 0; p < 3; ++p) code_mean_residuals(means[p], s.quant_shift, counting_coder(mean_model, run_model));
  codes(counting_coder(code_model, run_model), 0);
  codes(counting_coder(code_model, run_model), 1);
  for (size_t p = 0; p < 3; ++p) steps(p, [&](uint32_t v) { count_symbol(coef_model, v); });
  for (SymbolModel* m : {&mean_model, &coef_model, &run_model, &code_model}) build_code(*m);

  BitBuffer primary, runs;
  auto put = [&](BitBuffer& b, int slot) { EXPECT_TRUE(write_stream(b, file, header.stream_offset[slot]).ok()); };
  write_tree(code_model, code_model.root, primary);
  write_tree(run_model, run_model.root, runs);
  for (int sequence = 0; sequence < 2; ++sequence) {
    codes(emitting_coder(primary, code_model, runs, run_model), sequence);
    put(primary, 2 * sequence);
    put(runs, 2 * sequence + 1);
  }
  write_tree(mean_model, mean_model.root, primary);
  for (int p = 0; p < 3; ++p) {
    code_mean_residuals(means[p], s.quant_shift, emitting_coder(primary, mean_model, runs, run_model));
    put(primary, y_mean_literals + 2 * p);
    put(runs, y_mean_runs + 2 * p);
  }
  write_tree(coef_model, coef_model.root, primary);
  for (int p = 0; p < 3; ++p) {
    steps(static_cast<size_t>(p), [&](uint32_t v) { put_code(primary, coef_model, v); });
    put(primary, y_coef_steps + p);
  }
  for (int p = 0; p < 3; ++p) {
    write_block_bytes(planes[p].records->data(), planes[p].records->size(), primary);
    put(primary, y_block_bytes + p);
  }
  for (int p = 0; p < 3; ++p) {
    for (const BlockRecord& r : *planes[p].records) {
      for (int j = r.kind - 1; r.kind >= 2 && r.kind <= max_terms && j >= 1; --j) {
        put_bits(primary, pack_extra_field(r.terms[static_cast<size_t>(j)].index, r.terms[static_cast<size_t>(j)].coef),
                 6);
      }
    }
    put(primary, y_term_fields + p);
  }
  write_header(header, s, static_cast<uint32_t>(file.size()));
  const auto bytes = serialise_header(header);
  std::copy(bytes.begin(), bytes.end(), file.begin());
  return file;
}

// Records and reconstructed means of a made-up image, of the kinds that
// matter to the pieces the assembly cuts: zero runs of every length around
// the places where pieces may start, escaped mean residuals, every kind of
// record.
struct Planes {
  EncoderSettings settings;
  std::array<std::vector<BlockRecord>, 3> records;
  std::array<MeanPlane, 3> means;

  std::array<PlaneRecords, 3> view() const {
    return {PlaneRecords{&records[0], &means[0]}, PlaneRecords{&records[1], &means[1]},
            PlaneRecords{&records[2], &means[2]}};
  }
};

// flat_top: the top half smooth and flat (zero symbols from the start of
// every sequence past the first place a piece may start), the rest mixed.
enum class Content { mixed, all_smooth, no_zeros, flat_top };

Planes make_planes(int32_t width, int32_t height, int quant_shift, Content content, uint32_t seed) {
  Planes planes;
  EncoderSettings& s = planes.settings;
  s = make_settings(EncodeOptions{}, width, height);
  s.quant_shift = static_cast<uint8_t>(quant_shift);
  std::mt19937 random(seed);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  for (size_t p = 0; p < 3; ++p) {
    const int32_t bx = s.blocks[p].x, by = s.blocks[p].y;
    const size_t n = static_cast<size_t>(bx) * static_cast<size_t>(by);
    // Zero stretches of these lengths end at, or run across, the places
    // where a piece may start (multiples of 16384 symbols).
    std::vector<uint8_t> zero(n, 0);
    size_t at = 0;
    for (size_t length : {255u, 256u, 257u, 300u, 512u, 513u, 1000u, 1u}) {
      at += 16384;
      if (at + 600 > n) break;
      for (size_t k = at + (length % 3) * 200 - std::min<size_t>(length, at); k < at + (length % 3) * 200; ++k) {
        zero[k] = 1;
      }
    }
    std::vector<BlockRecord>& records = planes.records[p];
    records.resize(n);
    for (size_t k = 0; k < n; ++k) {
      BlockRecord& r = records[k];
      const bool top = content == Content::flat_top && k < n / 2;
      const bool mixed = content == Content::mixed || (content == Content::flat_top && !top);
      const bool smooth = content == Content::all_smooth || top || (mixed && (zero[k] || below(2) == 0));
      r.code = smooth ? 0 : static_cast<uint8_t>(1 + below(9));
      r.kind = smooth ? 0 : static_cast<uint8_t>(1 + below(9));
      if (r.kind == code_raw) {
        for (uint8_t& v : r.raw) v = static_cast<uint8_t>(below(256));
      } else {
        for (size_t j = 0; j < r.kind; ++j) {
          r.terms[j].coef = static_cast<int16_t>(static_cast<int32_t>(below(515)) - 259);
          r.terms[j].index = static_cast<uint16_t>(j == 0 ? below(8192) : 6144 + below(2048));
        }
      }
    }
    sort_terms(records.data(), records.size());
    // Means: flat stretches (zero residuals), a checkerboard (residuals of
    // about 190 steps, escaped) and noise, reconstructed like the encoder's.
    MeanPlane& means = planes.means[p];
    means = MeanPlane{bx, by, std::vector<int16_t>(n)};
    for (int32_t i = 0; i < by; ++i) {
      for (int32_t j = 0; j < bx; ++j) {
        const size_t k = static_cast<size_t>(i) * static_cast<size_t>(bx) + static_cast<size_t>(j);
        int32_t v = 128;
        if (content == Content::no_zeros) {
          v = (i + j) % 2 ? 200 : 10;
        } else if (content == Content::flat_top ? k >= n / 2 : content == Content::mixed && !zero[k]) {
          v = (i / 8 + j / 8) % 3 == 0 ? ((i + j) % 2 ? 250 : 3) : static_cast<int32_t>(below(256));
        }
        means.values[k] = static_cast<int16_t>(v);
      }
    }
    reconstruct_means(means, quant_shift);
  }
  return planes;
}

struct AssemblyCase {
  const char* name;
  int32_t width, height;
  int quant_shift;
  Content content;
};

void PrintTo(const AssemblyCase& c, std::ostream* os) { *os << c.name; }

class AssemblyTest : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(AssemblyTest, WritesTheReferenceBytesOnAnyNumberOfThreads) {
  const AssemblyCase& c = GetParam();
  const Planes planes = make_planes(c.width, c.height, c.quant_shift, c.content, 7);
  const std::vector<uint8_t> expected = reference_file(planes.view(), planes.settings);
  for (int threads : {1, 2, 7}) {
    WorkerPool pool(threads);
    Result<std::vector<uint8_t>> file = assemble_streams(planes.view(), planes.settings, pool);
    ASSERT_TRUE(file.ok()) << file.message();
    ASSERT_EQ(file.value().size(), expected.size()) << threads;
    EXPECT_TRUE(file.value() == expected) << "threads " << threads;
  }
}

INSTANTIATE_TEST_SUITE_P(Images, AssemblyTest,
                         ::testing::Values(AssemblyCase{"Smallest", 16, 16, 0, Content::mixed},
                                           // Some 37000 luminance blocks: several pieces a sequence.
                                           AssemblyCase{"SeveralPieces", 1024, 576, 0, Content::mixed},
                                           AssemblyCase{"SeveralPiecesCoarseMeans", 1024, 576, 2, Content::mixed},
                                           // Some 147000 luminance blocks: a zero stretch of every
                                           // length above at a place where a piece may start, and
                                           // colour-difference sequences of several pieces too.
                                           AssemblyCase{"ManyPieces", 2048, 1152, 0, Content::mixed},
                                           AssemblyCase{"AllSmooth", 1024, 576, 1, Content::all_smooth},
                                           AssemblyCase{"FlatTop", 1024, 1152, 0, Content::flat_top},
                                           AssemblyCase{"NoZeroAnywhere", 1024, 576, 0, Content::no_zeros}),
                         [](const ::testing::TestParamInfo<AssemblyCase>& tp) { return tp.param.name; });

TEST(Assembly, MeansThatAreNotReconstructedAreAnInternalErrorNotAFile) {
  Planes planes = make_planes(64, 64, 2, Content::mixed, 3);
  planes.means[1].values[5] = static_cast<int16_t>(planes.means[1].values[5] ^ 1);  // off the step
  Result<std::vector<uint8_t>> file = assemble_streams(planes.view(), planes.settings);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.code(), StatusCode::internal);
}

}  // namespace
}  // namespace tolm
