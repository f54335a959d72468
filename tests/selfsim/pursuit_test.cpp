// SPDX-License-Identifier: BSD-3-Clause
#include "selfsim/pursuit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "dsp/kernels.h"

namespace tolm {
namespace {

// Tests the search that codes a 4 x 4 block as a sum of up to eight codebook atoms or, failing
// that, as raw samples. Helpers make a reproducible codebook and a target block, and Fixture adds
// the candidate banks and scratch space that code_block needs. Selection, deflation, coefficient
// rounding and matrix inversion are also tested alone. The strongest check runs code_block with
// each runnable kernel table against plain_picks, a step-by-step reference that must agree in
// every pick and in the exact final residual.
const PursuitKernels& plain() { return plain_kernels().pursuit; }

// Input and output are the same arrays, so the set is overwritten: each call works on what earlier
// calls left, and a new block needs a fresh copy of the group.
void deflate_in_place(const ChosenAtom& chosen, CandidateSet& c) {
  deflate_candidates_plain(chosen.values.data(), chosen.inverse_norm, c.atoms.data(), c.norms.data(), 2048,
                           c.atoms.data(), c.norms.data());
}

// A codebook cut from a window of random masked means.
std::unique_ptr<Codebook> random_codebook(uint32_t seed) {
  std::mt19937 rng(seed);
  CodebookWindow w;
  // Bytes are multiples of 16 from 0 to 240, the same form as means masked with 0xF0.
  for (auto& b : w.bytes) b = static_cast<uint8_t>((rng() % 16) << 4);
  auto cb = std::make_unique<Codebook>();
  build_codebook(w, *cb);
  return cb;
}

SearchTarget target_of(const std::array<int32_t, 16>& dev, int16_t dc = 100) {
  SearchTarget t;
  t.dc = dc;
  int32_t e = 0;
  for (int r = 0; r < 16; ++r) {
    t.dev[r] = static_cast<int16_t>(dev[r]);
    t.residual[r] = static_cast<float>(dev[r]);
    // Summed in integers, then converted once. For the blocks built here the sum stays below 2^24
    // (at most 16 * 480 * 480 = 3,686,400), so the float energy is exact.
    e += dev[r] * dev[r];
  }
  t.energy = static_cast<float>(e);
  return t;
}

std::array<int32_t, 16> scaled_atom(const Codebook& cb, uint32_t index, int32_t scale) {
  std::array<int32_t, 16> dev{};
  // Atom samples are whole numbers, a window byte less an integer mean, so the cast loses nothing
  // and the block is an exact multiple of the atom.
  for (int r = 0; r < 16; ++r) dev[r] = static_cast<int32_t>(cb.atom(index)[r]) * scale;
  return dev;
}

struct Fixture {
  std::unique_ptr<Codebook> codebook = random_codebook(3);
  CandidateBanks banks;
  CandidateSet candidates;
  BlockRecord record{};

  explicit Fixture(const PursuitKernels& kernels = plain()) {
    // The address is compared, not the contents: the banks must be meant for the very table passed
    // in. Calls to code must then use that same table.
    EXPECT_EQ(&build_candidate_banks(*codebook, kernels, true, banks), &kernels);
  }
  uint8_t code(BlockRecord& r, SearchTarget& t, float quality, bool whole_first, const PursuitKernels& k = plain()) {
    // The literal 2 is the coefficient shift, a step of 4; expected coefficients in the tests must
    // be computed with the same shift.
    return code_block(r, t, *codebook, banks, candidates, quality, 2, whole_first, k);
  }
  uint8_t code(SearchTarget& t, float quality, bool whole_first) { return code(record, t, quality, whole_first); }
};

TEST(Pursuit, ABlockThatIsOneAtomIsCodedWithOneTerm) {
  Fixture f;
  // Index 6612 lies in the last group, 6144 to 8191, the only one searched when whole_first is
  // false.
  const uint32_t index = 6144 + 64 * 7 + 20;
  SearchTarget t = target_of(scaled_atom(*f.codebook, index, 2));
  EXPECT_EQ(f.code(t, 1.0f, false), 1);
  EXPECT_EQ(f.record.kind, 1);
  const float* chosen = f.codebook->atom(f.record.terms[0].index);
  // Samples are compared instead of the index, because an identical atom at a lower index would
  // win the tie.
  for (int r = 0; r < 16; ++r) EXPECT_EQ(chosen[r], f.codebook->atom(index)[r]);
  // The fit gives coefficient 2 for the atom, so y = 2 m and f = round(2 m / 4 + 0.5).
  float m = 0;
  for (int r = 0; r < 16; ++r) m = std::max(m, std::fabs(chosen[r]));
  EXPECT_EQ(f.record.terms[0].coef, quantise_coefficient(2.0 * m, 2));
  EXPECT_LT(t.energy, 1.0f);
}

TEST(Pursuit, ABlockStillAboveQualityAfterEightAtomsIsRaw) {
  Fixture f;
  std::mt19937 rng(9);
  std::array<int32_t, 16> dev{};
  for (auto& d : dev) d = static_cast<int32_t>(rng() % 200) - 100;
  SearchTarget t = target_of(dev, 120);
  EXPECT_EQ(f.code(t, 0.001f, false), 9);
  EXPECT_EQ(f.record.kind, 9);
  // The raw samples come from the original deviations, not from the residual that the eight rounds
  // have changed. Here 120 + dev runs from 20 to 219, so the clamp does not alter the expected
  // values.
  for (int r = 0; r < 16; ++r) EXPECT_EQ(f.record.raw[r], std::clamp(120 + dev[r], 0, 255));
}

TEST(Pursuit, AFlatBlockFindsNoCandidateAndIsRaw) {
  Fixture f;
  SearchTarget t = target_of({}, 37);
  // Zero energy is not below a quality of 0, and no atom can lower it, so the block falls through
  // to raw with each sample equal to dc.
  EXPECT_EQ(f.code(t, 0.0f, false), 9);
  EXPECT_EQ(f.record.raw[5], 37);
}

TEST(Pursuit, OnlyThoroughModeTakesTheFirstAtomFromTheWholeCodebook) {
  Fixture f;
  const uint32_t index = 64 * 5 + 9;  // steps 1 and 1
  const auto dev = scaled_atom(*f.codebook, index, 1);
  SearchTarget thorough = target_of(dev);
  const int n = f.code(thorough, 50.0f, true);
  // The bounds matter for the loop below: 0 would leave no first term to look at, and 9 is the raw
  // code, not a count of terms.
  ASSERT_GE(n, 1);
  ASSERT_LE(n, 8);
  EXPECT_LT(f.record.terms[0].index, 6144);
  for (int j = 1; j < n; ++j) EXPECT_GE(f.record.terms[j].index, 6144);

  BlockRecord standard{};
  SearchTarget t = target_of(dev);
  const int m = f.code(standard, t, 50.0f, false);
  // Code 9 stands for raw, not nine terms. The test then expects all eight tried indices to be
  // still in the record.
  const int terms = m == 9 ? 8 : m;
  for (int j = 0; j < terms; ++j) EXPECT_GE(standard.terms[j].index, 6144) << j;
}

TEST(SelectAtom, TiesGoToTheLowerIndexAndTinyNormsTakeNoPart) {
  // Candidates 0, 1 and 2 all match the block exactly, but 0 has a norm below
  // the floor; 1 and 2 are equal; 3 explains less.
  float atoms[4 * 16] = {};
  // Without the floor, candidate 0 would win by far: its dot product with the block is 48, and 48
  // * 48 / 0.000009 is 256,000,000. Candidates 1 and 2 score 2304 / 16 = 144, the block's whole
  // energy, and candidate 3 only 9.
  float norms[4] = {0.000009f, 16, 16, 1};
  for (int r = 0; r < 16; ++r) atoms[r] = atoms[16 + r] = atoms[32 + r] = (r % 2 ? 1.0f : -1.0f);
  atoms[48 + 5] = 1.0f;
  std::array<int32_t, 16> dev{};
  for (int r = 0; r < 16; ++r) dev[r] = r % 2 ? 3 : -3;
  SearchTarget t = target_of(dev);
  ChosenAtom chosen;
  // The result is the base 500 plus position 1. The call also updates the target, taking its
  // energy from 144 to 0, and the coefficient is 48 / 16 = 3.
  EXPECT_EQ(select_atom(atoms, norms, 4, 500, t, chosen), 501);
  EXPECT_EQ(chosen.values[1], 1.0f);
  EXPECT_EQ(t.energy, 0.0f);
  EXPECT_DOUBLE_EQ(chosen.coefficient, 3.0);

  // A candidate that cannot lower the energy is not taken.
  SearchTarget zero = target_of({});
  EXPECT_EQ(select_atom(atoms, norms, 4, 500, zero, chosen), no_atom);
}

TEST(Deflation, LeavesCandidatesOrthogonalToTheChosenAtom) {
  Fixture f;
  std::copy_n(f.codebook->atoms.begin() + 6144 * 16, 2048 * 16, f.candidates.atoms.begin());
  std::copy_n(f.codebook->norms.begin() + 6144, 2048, f.candidates.norms.begin());
  ChosenAtom chosen;
  std::copy_n(f.candidates.atoms.begin() + 16 * 100, 16, chosen.values.begin());
  // The kernel takes the reciprocal of the squared length, so the chosen atom must not be flat.
  chosen.inverse_norm = 1.0f / f.candidates.norms[100];
  deflate_in_place(chosen, f.candidates);
  for (int i = 0; i < 2048; i += 97) {
    double dot = 0, norm = 0;
    for (int r = 0; r < 16; ++r) {
      dot += f.candidates.atoms[16 * i + r] * chosen.values[r];
      norm += double(f.candidates.atoms[16 * i + r]) * f.candidates.atoms[16 * i + r];
    }
    EXPECT_NEAR(dot, 0.0, 1e-2) << i;
    // The kernel's updated norm is checked against one recomputed from the deflated samples, with
    // a tolerance that grows with the norm.
    EXPECT_NEAR(f.candidates.norms[i], norm, 1e-2 * (1 + norm)) << i;
  }
  EXPECT_LT(f.candidates.norms[100], 1e-3);
}

// The pursuit written out plainly from the kernels: copy the group, then
// select and deflate in turn.
std::vector<uint16_t> plain_picks(SearchTarget& t, const Codebook& cb, float quality, bool whole_first) {
  auto set = std::make_unique<CandidateSet>();
  std::copy_n(cb.atoms.begin() + 6144 * 16, 2048 * 16, set->atoms.begin());
  std::copy_n(cb.norms.begin() + 6144, 2048, set->norms.begin());
  std::vector<uint16_t> picks;
  ChosenAtom chosen;
  for (int j = 0; j < 8; ++j) {
    // Only the first pick may look at all 8192 atoms, and then with base 0. Later picks use the
    // copied group with base 6144, so returned indices always refer to the full codebook.
    const uint16_t index = j == 0 && whole_first
                               ? select_atom(cb.atoms.data(), cb.norms.data(), 8192, 0, t, chosen)
                               : select_atom(set->atoms.data(), set->norms.data(), 2048, 6144, t, chosen);
    picks.push_back(index);
    // The pick is stored before this test, so a failed search leaves no_atom as the last entry,
    // which the caller looks for on raw blocks.
    if (t.energy < quality || index == no_atom) break;
    deflate_in_place(chosen, *set);
  }
  return picks;
}

// The driver's fused passes and banks, with every table this processor
// runs, against the plain kernels called one after the other.
class PursuitTableTest : public ::testing::TestWithParam<KernelTable> {};

TEST_P(PursuitTableTest, PicksExactlyWhatThePlainKernelsPickOneAfterTheOther) {
  Fixture f(GetParam().pursuit);
  std::mt19937 rng(17);
  int coded = 0, raw = 0;
  for (int trial = 0; trial < 200; ++trial) {
    std::array<int32_t, 16> dev{};
    // Spreads run from 5 to 64 and qualities from 20 to 819, a mix that yields both blocks that
    // are coded and blocks that end up raw.
    const int spread = 5 + trial % 60;
    for (auto& d : dev) d = static_cast<int32_t>(rng() % (2 * spread + 1)) - spread;
    const float quality = static_cast<float>(20 + rng() % 800);
    const bool whole_first = trial % 3 == 0;
    SearchTarget plain_target = target_of(dev);
    const std::vector<uint16_t> expected = plain_picks(plain_target, *f.codebook, quality, whole_first);
    SearchTarget t = target_of(dev);
    BlockRecord record{};
    const uint8_t code = f.code(record, t, quality, whole_first, GetParam().pursuit);
    // Floats are compared for equality, so a kernel table may not reorder or fuse operations in a
    // way that changes rounding.
    EXPECT_EQ(t.energy, plain_target.energy) << trial;
    EXPECT_EQ(t.residual, plain_target.residual) << trial;
    if (code == 9) {
      ++raw;
      EXPECT_TRUE(expected.back() == no_atom || expected.size() == 8) << trial;
    } else {
      ++coded;
      ASSERT_EQ(code, expected.size()) << trial;
      for (size_t j = 0; j < expected.size(); ++j) EXPECT_EQ(record.terms[j].index, expected[j]) << trial << " " << j;
    }
  }
  // Guards against a run in which nearly all blocks take one path and the other comparison is
  // hardly exercised.
  EXPECT_GT(coded, 20);
  EXPECT_GT(raw, 5);
}

INSTANTIATE_TEST_SUITE_P(Tables, PursuitTableTest, ::testing::ValuesIn(runnable_kernel_tables()),
                         [](const ::testing::TestParamInfo<KernelTable>& tp) { return std::string(tp.param.name); });

TEST(InvertMatrix, InvertsWithRowExchanges) {
  std::mt19937 rng(4);
  for (int n = 1; n <= 8; ++n) {
    float a[64], inv[64];
    for (int i = 0; i < n * n; ++i) a[i] = static_cast<float>(static_cast<int>(rng() % 41) - 20);
    a[0] = 0;                                        // the first pivot must come from another row
    for (int i = 0; i < n; ++i) a[i * n + i] += 60;  // well conditioned
    // Adding 60 to the diagonal has refilled the corner, so it is cleared again to force a row
    // exchange. For n = 1 it keeps its 60, since a single zero has no inverse.
    if (n > 1) a[0] = 0;
    // The inversion works in place, so a is kept for the product check.
    std::copy_n(a, n * n, inv);
    invert_matrix(inv, n);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        double s = 0;
        for (int k = 0; k < n; ++k) s += double(a[i * n + k]) * inv[k * n + j];
        EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-4) << n << " " << i << " " << j;
      }
    }
  }
}

struct QuantCase {
  double y;
  int shift;
  int16_t coef;
};

class QuantiseCoefficientTest : public ::testing::TestWithParam<QuantCase> {};

TEST_P(QuantiseCoefficientTest, RoundsAwayFromZeroByHalfAStepWithHalvesToEven) {
  EXPECT_EQ(quantise_coefficient(GetParam().y, GetParam().shift), GetParam().coef) << GetParam().y;
}

// A positive y gives y / 2^shift + 0.5, rounded with halves to even: 4 becomes 1.5 and then 2, and
// 8 becomes 2.5 and also 2. Near zero the signs do not mirror: 0.3 gives 1 but -0.3 gives 0.
// Values past the ends do not saturate at the ends: 255 and -259 are reachable, yet anything
// beyond becomes 252 or -256. NaN gives 0.
INSTANTIATE_TEST_SUITE_P(Examples, QuantiseCoefficientTest,
                         ::testing::Values(QuantCase{0, 2, 0}, QuantCase{0.3, 2, 1}, QuantCase{-0.3, 2, 0},
                                           QuantCase{-0.7, 2, -1}, QuantCase{4, 2, 2}, QuantCase{5, 2, 2},
                                           QuantCase{8, 2, 2}, QuantCase{-4, 2, -2}, QuantCase{4 * 254.5, 2, 255},
                                           QuantCase{4 * 255.5, 2, 252}, QuantCase{4 * 300, 2, 252},
                                           QuantCase{-4 * 258.5, 2, -259}, QuantCase{-4 * 258, 2, -258},
                                           QuantCase{-4 * 259.5, 2, -256}, QuantCase{-1e30, 2, -256},
                                           QuantCase{1e30, 2, 252}, QuantCase{NAN, 2, 0}, QuantCase{3, 1, 2},
                                           QuantCase{-3, 1, -2}, QuantCase{1, 1, 1}));

}  // namespace
}  // namespace tolm
