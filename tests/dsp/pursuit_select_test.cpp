// SPDX-License-Identifier: BSD-3-Clause
// The choices over banks as built (select, top_gains) of every table this
// processor runs against the plain ones, bit for bit: on real blocks and
// residuals, on random atoms with many equal, negated and flat ones, on near
// ties, and on residuals at the edges of the bound's scaling; and the bounds
// by which the fast kernels pass candidates over, against the plain gains.
#include "dsp/pursuit_select.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "colour/planes.h"
#include "dsp/bit_cast.h"
#include "dsp/kernels.h"
#include "selfsim/codebook.h"
#include "support/corpus_codebooks.h"
#include "support/test_images.h"

namespace tolm {
namespace {

TEST(KernelChoice, EveryTableChoosesOverBanksAndThePlainSettingForcesThePlainOnes) {
  const KernelTable plain = choose_kernels("plain");
  EXPECT_EQ(plain.pursuit.select, &select_bank_plain);
  EXPECT_EQ(plain.pursuit.top_gains, &top_gains_plain);
  for (const KernelTable& t : runnable_kernel_tables()) {
    EXPECT_NE(t.pursuit.select, nullptr) << t.name;
    EXPECT_NE(t.pursuit.top_gains, nullptr) << t.name;
  }
  EXPECT_EQ(choose_kernels("lanes").pursuit.select, &select_bank_lanes);
}

// Atoms as the codebook holds them: 16 whole-number floats each, the norm
// their sum of squares.
struct Atoms {
  std::vector<float> values;
  std::vector<float> norms;
  int count = 0;
};

Atoms from_rows(const std::vector<std::array<int, 16>>& rows) {
  Atoms a;
  a.count = static_cast<int>(rows.size());
  for (const auto& row : rows) {
    double norm = 0;
    for (int v : row) {
      a.values.push_back(static_cast<float>(v));
      norm += static_cast<double>(v) * v;
    }
    a.norms.push_back(static_cast<float>(norm));
  }
  return a;
}

// The banks of one layout: the candidates select chooses from (the first
// of equal atoms, none flat, in the lanes layout) and the ranked ones.
struct Banks {
  CandidateBank select, ranking;
};

Banks banks_for(const PursuitKernels& k, const Atoms& a, uint16_t first_index = 0) {
  Banks b;
  EXPECT_TRUE(build_candidate_bank(k.layout, a.values.data(), a.norms.data(), a.count, first_index, b.select));
  EXPECT_TRUE(build_ranking_bank(k.layout, a.values.data(), a.norms.data(), a.count, first_index, b.ranking));
  return b;
}

int atom_of(const CandidateBank& bank, int position) {
  return position < 0 ? -1 : bank.index[static_cast<size_t>(position)];
}

void expect_same_select(const PursuitKernels& fast, const Banks& fast_banks, const Banks& plain_banks,
                        const float* residual, double energy, const std::string& where) {
  const Selection p = select_bank_plain(plain_banks.select, residual, energy);
  const Selection f = fast.select(fast_banks.select, residual, energy);
  ASSERT_EQ(atom_of(fast_banks.select, f.index), atom_of(plain_banks.select, p.index)) << where;
  if (p.index < 0) return;
  EXPECT_EQ(tolm::bit_cast<uint64_t>(f.energy), tolm::bit_cast<uint64_t>(p.energy)) << where;
  EXPECT_EQ(tolm::bit_cast<uint64_t>(f.g), tolm::bit_cast<uint64_t>(p.g)) << where;
  EXPECT_EQ(tolm::bit_cast<uint32_t>(f.inverse_norm), tolm::bit_cast<uint32_t>(p.inverse_norm)) << where;
}

void expect_same_top_gains(const PursuitKernels& fast, const Banks& fast_banks, const Banks& plain_banks,
                           const int16_t* dev, int count, const std::string& where) {
  int p[max_top_gains], f[max_top_gains];
  const int np = top_gains_plain(plain_banks.ranking, dev, count, p);
  const int nf = fast.top_gains(fast_banks.ranking, dev, count, f);
  ASSERT_EQ(nf, np) << where;
  for (int k = 0; k < np; ++k) {
    ASSERT_EQ(atom_of(fast_banks.ranking, f[k]), atom_of(plain_banks.ranking, p[k])) << where << " entry " << k;
  }
}

double energy_of(const float* residual) {
  double e = 0;
  for (int r = 0; r < 16; ++r) e += static_cast<double>(residual[r]) * residual[r];
  return e;
}

// A pursuit's residuals: the block's deviations, then what each plain
// choice leaves of them, for up to `picks` picks.
std::vector<std::array<float, 16>> residuals_of(const CandidateBank& plain_bank, const std::array<int16_t, 16>& dev,
                                                int picks) {
  std::vector<std::array<float, 16>> out;
  std::array<float, 16> x{};
  for (size_t r = 0; r < 16; ++r) x[r] = dev[r];
  double energy = energy_of(x.data());
  for (int k = 0; k < picks; ++k) {
    out.push_back(x);
    const Selection s = select_bank_plain(plain_bank, x.data(), energy);
    if (s.index < 0) break;
    const float* v = plain_bank.values + static_cast<size_t>(s.index) * 16;
    for (size_t r = 0; r < 16; ++r) x[r] = static_cast<float>(x[r] - s.g * v[r]);
    energy = s.energy;
  }
  return out;
}

class FastSelectTest : public ::testing::TestWithParam<KernelTable> {};

// Each corpus image's codebook, and every 7th block's deviations from its
// mean.
const std::vector<test::CorpusCodebook>& corpus_cases() { return test::corpus_codebooks(7); }

Atoms from_codebook(const Codebook& cb, uint32_t first, uint32_t count) {
  Atoms a;
  a.count = static_cast<int>(count);
  a.values.assign(cb.atom(first), cb.atom(first) + static_cast<size_t>(count) * 16);
  a.norms.assign(cb.norms.begin() + first, cb.norms.begin() + first + count);
  return a;
}

TEST_P(FastSelectTest, ChoosesForRealBlocksAsThePlainKernels) {
  const PursuitKernels& fast = GetParam().pursuit;
  const PursuitKernels& plain = plain_kernels().pursuit;
  for (const test::CorpusCodebook& c : corpus_cases()) {
    const Atoms group = from_codebook(*c.codebook, step_two_group_first, step_two_group_size);
    const Atoms whole = from_codebook(*c.codebook, 0, atom_count);
    const Banks plain_group = banks_for(plain, group, step_two_group_first),
                fast_group = banks_for(fast, group, step_two_group_first);
    const Banks plain_whole = banks_for(plain, whole), fast_whole = banks_for(fast, whole);
    size_t residuals = 0;
    for (size_t k = 0; k < c.blocks.size(); k += 2) {
      const std::string where = c.name + " block " + std::to_string(k);
      expect_same_top_gains(fast, fast_whole, plain_whole, c.blocks[k].data(), 1 + static_cast<int>(k / 2 % 8), where);
      const auto xs = residuals_of(plain_group.select, c.blocks[k], 8);
      for (const auto& x : xs) expect_same_select(fast, fast_group, plain_group, x.data(), energy_of(x.data()), where);
      residuals += xs.size();
      if (HasFailure()) return;
    }
    EXPECT_GT(residuals, 2 * c.blocks.size()) << c.name;  // most blocks take several picks
  }
}

// Few distinct values give many equal atoms and exact ties (an atom and its
// negation always tie); flat atoms, counts that fill no whole block and the
// largest values and deviations go with them.
TEST_P(FastSelectTest, ChoosesAmongEqualNegatedAndFlatAtomsAsThePlainKernels) {
  const PursuitKernels& fast = GetParam().pursuit;
  const PursuitKernels& plain = plain_kernels().pursuit;
  std::mt19937 rng(17);
  for (int trial = 0; trial < 24; ++trial) {
    const int count = 5 + 89 * trial;
    const int spread = trial % 3 == 0 ? 1 : 1 + trial * 10;
    std::vector<std::array<int, 16>> rows(static_cast<size_t>(count));
    for (auto& row : rows) {
      for (int& v : row) v = static_cast<int>(rng() % (2 * spread + 1)) - spread;
      if (rng() % 9 == 0) row = {};                         // flat
      if (rng() % 5 == 0) row = rows[rng() % rows.size()];  // equal to another
      if (rng() % 5 == 0)
        for (int& v : row) v = -v;  // negated: an exact tie
      if (trial == 23)
        for (int& v : row) v = v < 0 ? -255 : 255;  // the largest values
    }
    const Atoms atoms = from_rows(rows);
    const Banks plain_banks = banks_for(plain, atoms, 100), fast_banks = banks_for(fast, atoms, 100);
    for (int b = 0; b < 40; ++b) {
      const std::string where = "trial " + std::to_string(trial) + " block " + std::to_string(b);
      std::array<int16_t, 16> dev{};
      const int range = b % 4 == 0 ? 3 : 300;
      for (auto& d : dev) d = static_cast<int16_t>(static_cast<int>(rng() % (2 * range + 1)) - range);
      if (b == 0) dev = {};
      if (b == 1)
        for (auto& d : dev) d = static_cast<int16_t>(d < 0 ? -32768 : 32767);  // the widest deviations
      expect_same_top_gains(fast, fast_banks, plain_banks, dev.data(), 1 + b % max_top_gains, where);
      std::array<float, 16> x{};
      for (size_t r = 0; r < 16; ++r) x[r] = dev[r] + (b % 3 == 0 ? 0.25f * static_cast<float>(rng() % 8) : 0.0f);
      expect_same_select(fast, fast_banks, plain_banks, x.data(), energy_of(x.data()), where);
      if (HasFailure()) return;
    }
  }
}

// Gains that differ in the seventh to tenth significant digit: a choice or
// a ranking made from a rounded gain would differ from the plain one.
TEST_P(FastSelectTest, SeparatesNearTiesAsThePlainKernels) {
  const PursuitKernels& fast = GetParam().pursuit;
  const PursuitKernels& plain = plain_kernels().pursuit;
  std::vector<std::array<int, 16>> rows;
  std::mt19937 rng(5);
  for (int i = 0; i < 61; ++i) {
    // Atom 2m: a on value 0 with norm a^2 + 1; atom 2m + 1: b on value 0 with
    // norm b^2 + 4, b close to 2a: the gains (d0 a)^2 / (a^2 + 1) and
    // (d0 b)^2 / (b^2 + 4) almost agree.
    std::array<int, 16> row{};
    const int a = 40 + i / 2;
    row[0] = i % 2 == 0 ? a : 2 * a + static_cast<int>(rng() % 3) - 1;
    row[1 + i % 5] = i % 2 == 0 ? 1 : 2;
    rows.push_back(row);
  }
  const Atoms atoms = from_rows(rows);
  const Banks plain_banks = banks_for(plain, atoms), fast_banks = banks_for(fast, atoms);
  for (int b = 0; b < 400; ++b) {
    std::array<int16_t, 16> dev{};
    dev[0] = static_cast<int16_t>(1000 + b / 2);
    for (size_t r = 1; r < 6; ++r) dev[r] = static_cast<int16_t>(static_cast<int>(rng() % 7) - 3);
    const std::string where = "block " + std::to_string(b);
    expect_same_top_gains(fast, fast_banks, plain_banks, dev.data(), 1 + b % max_top_gains, where);
    std::array<float, 16> x{};
    for (size_t r = 0; r < 16; ++r) x[r] = static_cast<float>(dev[r]) * (1 + 0x1p-20f * static_cast<float>(b % 7));
    expect_same_select(fast, fast_banks, plain_banks, x.data(), energy_of(x.data()), where);
    if (HasFailure()) return;
  }
}

// Residuals at the edges of the bound's scaling: the largest magnitude a
// power of two or just below, magnitudes far apart, subnormal and huge
// values, zeros, and values that are not finite (then every candidate is
// evaluated); energies that are not the residual's own.
TEST_P(FastSelectTest, ChoosesForResidualsOfEveryScaleAsThePlainKernels) {
  const PursuitKernels& fast = GetParam().pursuit;
  const PursuitKernels& plain = plain_kernels().pursuit;
  const test::CorpusCodebook& c = corpus_cases().front();
  const Atoms group = from_codebook(*c.codebook, step_two_group_first, step_two_group_size);
  const Banks plain_banks = banks_for(plain, group), fast_banks = banks_for(fast, group);
  const float denormal = std::numeric_limits<float>::denorm_min();
  std::mt19937 rng(9);
  for (int b = 0; b < 300; ++b) {
    std::array<float, 16> x{};
    const std::array<int16_t, 16>& dev = c.blocks[static_cast<size_t>(b) * 3 % c.blocks.size()];
    for (size_t r = 0; r < 16; ++r) x[r] = dev[r];
    const int kind = b % 10;
    if (kind == 1) x[rng() % 16] = 16384.0f;  // a power of two as the largest
    if (kind == 2) x[rng() % 16] = std::nextafter(16384.0f, 0.0f);
    if (kind == 3)
      for (float& v : x) v *= 0x1p-100f;  // small, some subnormal after the products
    if (kind == 4)
      for (float& v : x) v *= 0x1p100f;  // huge
    if (kind == 5) x[rng() % 16] = 1e-30f;
    if (kind == 6) x = {}, x[rng() % 16] = denormal;
    if (kind == 7) x = {};
    if (kind == 8) x[rng() % 16] = b % 20 < 10 ? NAN : INFINITY;
    const double own = energy_of(x.data());
    const double energies[] = {own, own * 0.5, own * 2 + 1, 0.0};
    for (double e : energies) {
      expect_same_select(fast, fast_banks, plain_banks, x.data(), e,
                         "block " + std::to_string(b) + " energy " + std::to_string(e));
    }
    if (HasFailure()) return;
  }
}

TEST_P(FastSelectTest, TellsEqualBoundsApartWhereTheGainsLeaveTheNormalFloats) {
  // Two atoms whose 16-bit bounds are equal: the residual is 12000.499 on
  // the second's values and 11999.501 on the first's, so the second removes
  // more. Scaled so that the gains lie beyond the largest float or among
  // the subnormal ones, a cut rounded to a float once ruled the second out.
  const PursuitKernels& fast = GetParam().pursuit;
  std::array<int, 16> first{}, second{};
  for (size_t r = 0; r < 8; ++r) first[r + 8] = 1, second[r] = 1;
  const Atoms atoms = from_rows({first, second});
  const Banks plain_banks = banks_for(plain_kernels().pursuit, atoms), fast_banks = banks_for(fast, atoms);
  for (int e : {0, 60, 80, 100, -90, -100}) {
    std::array<float, 16> x{};
    for (size_t r = 0; r < 16; ++r) x[r] = std::ldexp(r < 8 ? 12000.499f : 11999.501f, e);
    ASSERT_EQ(select_bank_plain(plain_banks.select, x.data(), energy_of(x.data())).index, 1);
    expect_same_select(fast, fast_banks, plain_banks, x.data(), energy_of(x.data()), "scale 2^" + std::to_string(e));
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, FastSelectTest, ::testing::ValuesIn(test::fast_kernel_tables()),
                         [](const ::testing::TestParamInfo<KernelTable>& tp) { return std::string(tp.param.name); });

// The bounds themselves, on every candidate of real codebooks, for real
// residuals and rescaled ones: the select bound (in units of t^2) is at
// least the plain gain, the ranking bound at least dot^2 / norm.
TEST(SelectBounds, CoverThePlainGainsOfEveryCandidate) {
  int checked = 0;
  double tightest = 1e300;
  for (const test::CorpusCodebook& c : corpus_cases()) {
    const Atoms group = from_codebook(*c.codebook, step_two_group_first, step_two_group_size);
    CandidateBank rows, lanes;
    ASSERT_TRUE(
        build_candidate_bank(CandidateLayout::rows, group.values.data(), group.norms.data(), group.count, 0, rows));
    ASSERT_TRUE(
        build_candidate_bank(CandidateLayout::lanes, group.values.data(), group.norms.data(), group.count, 0, lanes));
    for (size_t k = 0; k < c.blocks.size(); k += 11) {
      for (auto x : residuals_of(rows, c.blocks[k], 8)) {
        for (float scale : {1.0f, 0x1p-60f, 0x1p40f}) {
          for (float& v : x) v *= scale;
          choice::ScaledResidual s;
          if (!choice::scale_residual(x.data(), s)) continue;
          double xr[16];
          for (size_t r = 0; r < 16; ++r) xr[r] = x[r];
          for (int i = 0; i < lanes.count; ++i) {
            float w[16];
            candidate_values(CandidateLayout::lanes, lanes.values, i, w);
            double dot = 0;
            int32_t q = 0;
            for (size_t r = 0; r < 16; ++r) {
              dot += static_cast<double>(w[r]) * xr[r];
              q += static_cast<int32_t>(w[r]) * s.q[r];
            }
            const float n = lanes.norms[i];
            const double gain = dot * (dot * (1.0f / n));
            const double bound = static_cast<double>(choice::bound(q, lanes.root_norms[static_cast<size_t>(i)],
                                                                   lanes.inverse_norms[static_cast<size_t>(i)])) /
                                 s.scale2;
            ASSERT_LE(gain, bound) << c.name << " candidate " << i;
            if (gain > 1e-3 * bound) tightest = std::min(tightest, bound / gain - 1);
            ++checked;
          }
        }
      }
    }
    // The ranking bound for the deviations themselves.
    for (const auto& dev : c.blocks) {
      for (int i = 0; i < lanes.count; ++i) {
        float w[16];
        candidate_values(CandidateLayout::lanes, lanes.values, i, w);
        int32_t dot = 0;
        for (size_t r = 0; r < 16; ++r) dot += static_cast<int32_t>(w[r]) * dev[r];
        const double exact = static_cast<double>(dot) * dot / lanes.norms[i];
        ASSERT_LE(exact, ranking::gain_bound(static_cast<float>(dot), lanes.inverse_norms[static_cast<size_t>(i)]));
      }
    }
  }
  EXPECT_GT(checked, 100000);
  EXPECT_GT(tightest, 0.0);
}

TEST(RankingBank, KeepsEveryAtomAboveTheFloorEqualOnesTooAndRefusesOthers) {
  // Atoms 0 and 3 are equal, 1 is flat, 2 and 4 are equal.
  std::vector<std::array<int, 16>> rows(6);
  rows[0][0] = 16;
  rows[2][5] = -32;
  rows[3] = rows[0];
  rows[4] = rows[2];
  rows[5][15] = 255;
  Atoms atoms = from_rows(rows);
  CandidateBank bank;
  ASSERT_TRUE(build_ranking_bank(CandidateLayout::lanes, atoms.values.data(), atoms.norms.data(), 6, 100, bank));
  EXPECT_EQ(bank.index, (std::vector<uint16_t>{100, 102, 103, 104, 105}));
  EXPECT_EQ(bank.values, nullptr);
  ASSERT_TRUE(build_ranking_bank(CandidateLayout::rows, atoms.values.data(), atoms.norms.data(), 6, 100, bank));
  EXPECT_EQ(bank.count, 6);
  EXPECT_EQ(bank.values, atoms.values.data());

  Atoms wrong_norm = atoms;
  wrong_norm.norms[4] = 1000.0f;
  EXPECT_FALSE(
      build_ranking_bank(CandidateLayout::lanes, wrong_norm.values.data(), wrong_norm.norms.data(), 6, 0, bank));
  EXPECT_EQ(bank.count, 0);
  for (float bad : {0.5f, 256.0f, -256.0f, NAN}) {
    atoms.values[17] = bad;
    EXPECT_FALSE(build_ranking_bank(CandidateLayout::lanes, atoms.values.data(), atoms.norms.data(), 6, 0, bank));
    EXPECT_EQ(bank.count, 0);
  }
}

}  // namespace
}  // namespace tolm
