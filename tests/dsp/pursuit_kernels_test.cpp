// SPDX-License-Identifier: BSD-3-Clause
// The fast pursuit kernels against the plain ones, bit for bit: every table
// this processor runs, on real and random blocks and on the cases where a
// shortcut would show (ties, equal and flat atoms, the norm floor, eight
// picks).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "colour/planes.h"
#include "dsp/bit_cast.h"
#include "dsp/kernels.h"
#include "dsp/pursuit_lazy.h"
#include "selfsim/codebook.h"
#include "support/corpus_codebooks.h"
#include "support/test_images.h"

namespace tolm {
namespace {

TEST(KernelChoice, ThePlainSettingForcesThePlainKernels) {
  const KernelTable plain = choose_kernels("plain");
  EXPECT_STREQ(plain.name, "plain");
  EXPECT_EQ(plain.pursuit.layout, CandidateLayout::rows);
  EXPECT_EQ(plain.pursuit.first_pick, plain_kernels().pursuit.first_pick);
  EXPECT_EQ(plain.pursuit.deflate_and_select, plain_kernels().pursuit.deflate_and_select);
  EXPECT_STREQ(choose_kernels("lanes").name, "lanes");
  // Without a setting, the fastest table the processor runs.
  const std::vector<KernelTable> tables = runnable_kernel_tables();
  ASSERT_FALSE(tables.empty());
  EXPECT_STREQ(tables.front().name, "plain");
  EXPECT_STREQ(choose_kernels(nullptr).name, tables.back().name);
  EXPECT_STREQ(choose_kernels("fastest").name, tables.back().name);
}

// Atoms as the codebook holds them: `count` atoms of 16 values, the group the
// pursuit deflates being the last `group` of them.
struct Atoms {
  std::vector<float> values;
  std::vector<float> norms;
  int count = 0;
  int group = 0;

  uint16_t group_first() const { return static_cast<uint16_t>(count - group); }
  const float* atom(int i) const { return values.data() + static_cast<size_t>(i) * 16; }
};

Atoms from_codebook(const Codebook& codebook) {
  return {codebook.atoms, codebook.norms, atom_count, step_two_group_size};
}

Atoms from_rows(const std::vector<std::array<int, 16>>& rows, int group) {
  Atoms a;
  a.count = static_cast<int>(rows.size());
  a.group = group;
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

struct Banks {
  CandidateBank group, whole;
};

Banks banks_for(const PursuitKernels& k, const Atoms& a) {
  Banks b;
  EXPECT_TRUE(build_candidate_bank(k.layout, a.atom(a.group_first()), a.norms.data() + a.group_first(), a.group,
                                   a.group_first(), b.group));
  EXPECT_TRUE(build_candidate_bank(k.layout, a.values.data(), a.norms.data(), a.count, 0, b.whole));
  return b;
}

// One side of a pursuit run at the kernel level: its residual, energy and
// deflated candidates.
struct Side {
  const PursuitKernels& kernels;
  const Banks& banks;
  std::array<float, 16> residual{};
  float energy = 0;
  std::vector<float> values, norms;
  std::array<float, 16> chosen{};
  float chosen_inverse_norm = 0;
  // Lazy deflation's arrays and block.
  size_t stride = norms.size();
  std::vector<uint8_t> steps = std::vector<uint8_t>(stride);
  std::vector<float> history = std::vector<float>(lazy_passes * stride), estimate = std::vector<float>(stride),
                     bound = std::vector<float>(stride);
  LazyBlock block;

  LazyCandidates lazy() {
    return {values.data(), norms.data(), steps.data(), history.data(), estimate.data(), bound.data(), stride};
  }

  Side(const PursuitKernels& k, const Banks& b, const std::array<int16_t, 16>& dev)
      : kernels(k),
        banks(b),
        values(candidate_floats(k.layout, b.group.count)),
        norms(candidate_floats(k.layout, b.group.count) / 16) {
    double e = 0;
    for (size_t r = 0; r < 16; ++r) {
      residual[r] = dev[r];
      e += static_cast<double>(dev[r]) * dev[r];
    }
    energy = static_cast<float>(e);
  }

  // Takes the selection as the pursuit does; returns the chosen codebook index.
  int take(const Selection& s, const CandidateBank& bank, const float* values_of_choice) {
    if (s.index < 0) return -1;
    std::copy_n(values_of_choice, 16, chosen.begin());
    chosen_inverse_norm = s.inverse_norm;
    energy = static_cast<float>(s.energy);
    for (size_t r = 0; r < 16; ++r) residual[r] = static_cast<float>(residual[r] - s.g * chosen[r]);
    return bank.index[static_cast<size_t>(s.index)];
  }
};

void expect_same_selection(const Selection& plain, int plain_index, const Selection& fast, int fast_index,
                           const std::string& where) {
  EXPECT_EQ(fast_index, plain_index) << where;
  if (plain_index < 0 || fast_index != plain_index) return;
  EXPECT_EQ(tolm::bit_cast<uint64_t>(fast.energy), tolm::bit_cast<uint64_t>(plain.energy)) << where;
  EXPECT_EQ(tolm::bit_cast<uint64_t>(fast.g), tolm::bit_cast<uint64_t>(plain.g)) << where;
  EXPECT_EQ(tolm::bit_cast<uint32_t>(fast.inverse_norm), tolm::bit_cast<uint32_t>(plain.inverse_norm)) << where;
}

// How the fast side deflates: every candidate by the kernel, or lazily; and
// optionally an atom of its own for one pass, given to both sides instead of
// the one chosen (such as one that rules out the lazy bound).
struct Deflation {
  bool lazy = false;
  int crafted_pass = 0;  // 0: none
  std::array<float, 16> crafted{};
  float crafted_inverse_norm = 0;
  bool* went_exact = nullptr;  // set to whether the lazy block fell back to exact passes
};

// The pursuit's kernel calls on both sides in lock step, without a stopping
// threshold: the first pick, then up to seven deflation passes. Every
// choice and every deflated candidate must be the same bits (lazily: every
// candidate brought up to date by the pass). Returns the number of picks.
int expect_same_pursuit(const PursuitKernels& fast, const Banks& fast_banks, const Banks& plain_banks,
                        const Atoms& atoms, const std::array<int16_t, 16>& dev, bool whole_first,
                        const std::string& name, const Deflation& how = {}) {
  const PursuitKernels& plain = plain_kernels().pursuit;
  Side p(plain, plain_banks, dev), f(fast, fast_banks, dev);
  const CandidateBank& plain_first = whole_first ? plain_banks.whole : plain_banks.group;
  const CandidateBank& fast_first = whole_first ? fast_banks.whole : fast_banks.group;
  const Selection sp = plain.first_pick(plain_first, dev.data(), p.residual.data(), p.energy);
  const Selection sf = fast.first_pick(fast_first, dev.data(), f.residual.data(), f.energy);
  const int ip = sp.index < 0 ? -1 : plain_first.index[static_cast<size_t>(sp.index)];
  const int iff = sf.index < 0 ? -1 : fast_first.index[static_cast<size_t>(sf.index)];
  expect_same_selection(sp, ip, sf, iff, name + " pick 0");
  if (ip < 0 || ip != iff) return 0;
  p.take(sp, plain_first, atoms.atom(ip));
  f.take(sf, fast_first, atoms.atom(iff));

  if (how.lazy) start_lazy_block(f.block, f.lazy(), f.banks.group.count);
  int picks = 1;
  for (; picks < 8; ++picks) {
    const std::string where = name + " pick " + std::to_string(picks);
    Selection s[2];
    Side* sides[2] = {&p, &f};
    for (int k = 0; k < 2; ++k) {
      Side& side = *sides[k];
      if (picks == how.crafted_pass) {
        side.chosen = how.crafted;
        side.chosen_inverse_norm = how.crafted_inverse_norm;
      }
      const bool first_pass = picks == 1;
      if (k == 1 && how.lazy) {
        s[k] = lazy_deflate_and_select(side.kernels, side.banks.group, side.block, side.lazy(), side.chosen.data(),
                                       side.chosen_inverse_norm, side.residual.data(), side.energy);
        continue;
      }
      s[k] = side.kernels.deflate_and_select(
          side.chosen.data(), side.chosen_inverse_norm, first_pass ? side.banks.group.values : side.values.data(),
          first_pass ? side.banks.group.norms : side.norms.data(), side.banks.group.count, side.values.data(),
          side.norms.data(), side.residual.data(), side.energy);
    }
    // Every candidate the fast side keeps, deflated alike.
    for (int j = 0; j < f.banks.group.count; ++j) {
      if (how.lazy && !f.block.exact && f.steps[static_cast<size_t>(j)] != picks) continue;
      const int at = f.banks.group.index[static_cast<size_t>(j)] - atoms.group_first();
      float a[16], b[16];
      candidate_values(plain.layout, p.values.data(), at, a);
      candidate_values(fast.layout, f.values.data(), j, b);
      if (std::memcmp(a, b, sizeof a) != 0 || tolm::bit_cast<uint32_t>(p.norms[static_cast<size_t>(at)]) !=
                                                  tolm::bit_cast<uint32_t>(f.norms[static_cast<size_t>(j)])) {
        ADD_FAILURE() << where << ": candidate " << at << " deflated differently";
        return picks;
      }
    }
    float vp[16], vf[16];
    if (s[0].index >= 0) candidate_values(plain.layout, p.values.data(), s[0].index, vp);
    if (s[1].index >= 0) candidate_values(fast.layout, f.values.data(), s[1].index, vf);
    const int a = p.take(s[0], p.banks.group, vp), b = f.take(s[1], f.banks.group, vf);
    expect_same_selection(s[0], a, s[1], b, where);
    if (a < 0 || a != b) break;
    EXPECT_EQ(p.residual, f.residual) << where;
  }
  if (how.went_exact) *how.went_exact = f.block.exact;
  return picks;
}

class FastKernelTest : public ::testing::TestWithParam<KernelTable> {
 protected:
  // Every way the table deflates: by the kernel, and lazily when it can.
  std::vector<Deflation> deflations() const {
    std::vector<Deflation> d = {Deflation{}};
    if (GetParam().pursuit.lazy_bounds) d.push_back(Deflation{true});
    return d;
  }
};

// Each corpus image's codebook, and every 5th block's deviations from its
// mean.
const std::vector<test::CorpusCodebook>& corpus_cases() { return test::corpus_codebooks(5); }

TEST_P(FastKernelTest, PursuesRealBlocksAsThePlainKernels) {
  const PursuitKernels& fast = GetParam().pursuit;
  const std::vector<Deflation> ways = deflations();
  for (const test::CorpusCodebook& c : corpus_cases()) {
    const Atoms atoms = from_codebook(*c.codebook);
    const Banks plain_banks = banks_for(plain_kernels().pursuit, atoms), fast_banks = banks_for(fast, atoms);
    int eight = 0, blocks = 0;
    for (size_t k = 0; k < c.blocks.size(); k += 3, ++blocks) {
      const Deflation& how = ways[k / 3 % ways.size()];
      const int picks = expect_same_pursuit(fast, fast_banks, plain_banks, atoms, c.blocks[k], k % 4 == 0,
                                            c.name + " block " + std::to_string(k) + (how.lazy ? " lazy" : ""), how);
      eight += picks == 8;
      if (HasFailure()) return;
    }
    EXPECT_GT(eight, blocks / 4) << c.name;  // flat blocks give no pick at all
  }
}

// Random atoms from few distinct values give many equal atoms and exact ties
// (an atom and its negation always tie, through every deflation too); the
// flat atoms and a group size that fills no whole block go with them.
TEST_P(FastKernelTest, PursuesRandomBlocksAsThePlainKernels) {
  const PursuitKernels& fast = GetParam().pursuit;
  std::mt19937 rng(11);
  for (int trial = 0; trial < 24; ++trial) {
    const Deflation how = deflations()[static_cast<size_t>(trial) % deflations().size()];
    const int count = 40 + 97 * (trial / 2), group = count - 7 * (trial / 2) - 1;
    const int spread = trial / 2 % 3 == 0 ? 1 : 1 + trial / 2 * 20;
    std::vector<std::array<int, 16>> rows(static_cast<size_t>(count));
    for (auto& row : rows) {
      for (int& v : row) v = static_cast<int>(rng() % (2 * spread + 1)) - spread;
      if (rng() % 9 == 0) row = {};                         // flat
      if (rng() % 5 == 0) row = rows[rng() % rows.size()];  // equal to another
      if (rng() % 5 == 0)
        for (int& v : row) v = -v;  // negated: an exact tie
      if (trial / 2 == 11)
        for (int& v : row) v = v < 0 ? -255 : 255;  // the largest values
    }
    const Atoms atoms = from_rows(rows, group);
    const Banks plain_banks = banks_for(plain_kernels().pursuit, atoms), fast_banks = banks_for(fast, atoms);
    EXPECT_LT(fast_banks.group.count, group);
    for (int b = 0; b < 40; ++b) {
      std::array<int16_t, 16> dev{};
      const int range = b % 4 == 0 ? 3 : 300;
      for (auto& d : dev) d = static_cast<int16_t>(static_cast<int>(rng() % (2 * range + 1)) - range);
      if (b == 0) dev = {};  // a flat block: no candidate lowers a zero energy
      if (b == 1)
        for (auto& d : dev) d = static_cast<int16_t>(d < 0 ? -32768 : 32767);  // the widest deviations
      expect_same_pursuit(fast, fast_banks, plain_banks, atoms, dev, b % 2 == 1,
                          "trial " + std::to_string(trial) + " block " + std::to_string(b), how);
      if (HasFailure()) return;
    }
  }
}

// Gains that differ in the seventh to tenth significant digit: a choice made
// in single precision, or from a rounded gain, would differ from the plain one.
TEST_P(FastKernelTest, SeparatesNearTiesAsThePlainKernels) {
  const PursuitKernels& fast = GetParam().pursuit;
  std::vector<std::array<int, 16>> rows;
  std::mt19937 rng(5);
  for (int i = 0; i < 61; ++i) {
    std::array<int, 16> row{};
    // Atom 2m: a on value 0 with norm a^2 + 1; atom 2m + 1: b on value 0 with
    // norm b^2 + 4, b close to 2a: the gains (d0 a)^2 / (a^2 + 1) and
    // (d0 b)^2 / (b^2 + 4) almost agree.
    const int a = 40 + i / 2;
    row[0] = i % 2 == 0 ? a : 2 * a + static_cast<int>(rng() % 3) - 1;
    row[1 + i % 5] = i % 2 == 0 ? 1 : 2;
    rows.push_back(row);
  }
  const Atoms atoms = from_rows(rows, 45);
  const Banks plain_banks = banks_for(plain_kernels().pursuit, atoms), fast_banks = banks_for(fast, atoms);
  for (int b = 0; b < 400; ++b) {
    std::array<int16_t, 16> dev{};
    dev[0] = static_cast<int16_t>(1000 + b / 2);
    for (size_t r = 1; r < 6; ++r) dev[r] = static_cast<int16_t>(static_cast<int>(rng() % 7) - 3);
    const Deflation how = deflations()[static_cast<size_t>(b) % deflations().size()];
    expect_same_pursuit(fast, fast_banks, plain_banks, atoms, dev, b / 2 % 2 == 0, "block " + std::to_string(b), how);
    if (HasFailure()) return;
  }
}

// Deflation by a unit atom on value 0 leaves candidates with norms either
// side of the floor: those below it take no part, even when they would win.
TEST_P(FastKernelTest, SkipsCandidatesBelowTheNormFloorAsThePlainKernels) {
  const PursuitKernels& fast = GetParam().pursuit;
  const float floor = min_candidate_norm;
  const std::vector<float> candidate_norms = {
      floor, std::nextafter(floor, 0.0f), std::nextafter(floor, 1.0f), 0.0f, -1.0f, 2 * floor, 1.0f, 1e-6f, floor};
  std::mt19937 rng(3);
  for (int trial = 0; trial < 50; ++trial) {
    const int count = static_cast<int>(candidate_norms.size()) * (1 + trial % 5);
    std::vector<float> rows(static_cast<size_t>(count) * 16), norms(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      float* w = rows.data() + static_cast<size_t>(i) * 16;
      // Either orthogonal to the chosen atom (the norm stays as given) or
      // with a first value whose projection brings the norm near the floor.
      const bool orthogonal = i % 2 == 0;
      const float y = std::sqrt(floor) * (0.999f + 0.0005f * static_cast<float>(rng() % 5));
      w[0] = orthogonal ? 0.0f : 0.5f + static_cast<float>(rng() % 100) / 64.0f;
      w[1 + rng() % 15] = orthogonal ? 0.001f * static_cast<float>(rng() % 9 + 1) : y;
      norms[static_cast<size_t>(i)] =
          orthogonal ? candidate_norms[static_cast<size_t>(i) % candidate_norms.size()] : w[0] * w[0] + y * y;
    }
    std::array<float, 16> chosen{}, residual{};
    chosen[0] = 1.0f;
    for (auto& r : residual) r = static_cast<float>(static_cast<int>(rng() % 2001) - 1000) / 8.0f;
    const double energy = 1e9;
    const size_t floats = candidate_floats(fast.layout, count);
    std::vector<float> in(floats), out_fast(floats), out_norms_fast(floats / 16), in_norms(floats / 16);
    for (int i = 0; i < count; ++i)
      store_candidate(fast.layout, in.data(), i, rows.data() + static_cast<size_t>(i) * 16);
    std::copy(norms.begin(), norms.end(), in_norms.begin());
    std::vector<float> out_plain(rows.size()), out_norms_plain(norms.size());
    const Selection sp = deflate_and_select_plain(chosen.data(), 1.0f, rows.data(), norms.data(), count,
                                                  out_plain.data(), out_norms_plain.data(), residual.data(), energy);
    const Selection sf = fast.deflate_and_select(chosen.data(), 1.0f, in.data(), in_norms.data(), count,
                                                 out_fast.data(), out_norms_fast.data(), residual.data(), energy);
    expect_same_selection(sp, sp.index, sf, sf.index, "trial " + std::to_string(trial));
    for (int i = 0; i < count; ++i) {
      float v[16];
      candidate_values(fast.layout, out_fast.data(), i, v);
      ASSERT_EQ(0, std::memcmp(v, out_plain.data() + static_cast<size_t>(i) * 16, sizeof v)) << trial << " " << i;
      ASSERT_EQ(tolm::bit_cast<uint32_t>(out_norms_fast[static_cast<size_t>(i)]),
                tolm::bit_cast<uint32_t>(out_norms_plain[static_cast<size_t>(i)]))
          << trial << " " << i;
    }
  }
}

// Atoms in the span of others: once those are chosen, such candidates keep
// only rounding noise as norm and dot product, the hardest case for a bound.
Atoms span_atoms(uint32_t seed, std::vector<std::array<int, 16>>& bases) {
  std::mt19937 rng(seed);
  bases.assign(4, {});
  for (auto& base : bases) {
    for (int& v : base) v = static_cast<int>(rng() % 61) - 30;
  }
  auto combine = [&](int a, int b, int c) {
    std::array<int, 16> row{};
    for (size_t r = 0; r < 16; ++r) row[r] = std::clamp(a * bases[0][r] + b * bases[1][r] + c * bases[2][r], -255, 255);
    return row;
  };
  std::vector<std::array<int, 16>> rows;
  for (int a = -2; a <= 2; ++a) {
    for (int b = -2; b <= 2; ++b) {
      for (int c = -1; c <= 1; ++c) rows.push_back(combine(a, b, c));
    }
  }
  rows.push_back(bases[3]);
  for (int i = 0; i < 40; ++i) {
    std::array<int, 16> row{};
    for (int& v : row) v = static_cast<int>(rng() % 101) - 50;
    rows.push_back(row);
  }
  return from_rows(rows, static_cast<int>(rows.size()) - 3);
}

TEST_P(FastKernelTest, PursuesBlocksInTheSpanOfChosenAtomsAsThePlainKernels) {
  const PursuitKernels& fast = GetParam().pursuit;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::vector<std::array<int, 16>> bases;
    const Atoms atoms = span_atoms(seed, bases);
    const Banks plain_banks = banks_for(plain_kernels().pursuit, atoms), fast_banks = banks_for(fast, atoms);
    std::mt19937 rng(seed);
    for (int b = 0; b < 60; ++b) {
      std::array<int16_t, 16> dev{};
      const int ca = static_cast<int>(rng() % 5) - 2, cb = static_cast<int>(rng() % 5) - 2;
      for (size_t r = 0; r < 16; ++r) {
        dev[r] = static_cast<int16_t>(ca * bases[0][r] + cb * bases[1][r] + 3 * bases[2][r] +
                                      (b % 3 == 0 ? static_cast<int>(rng() % 3) - 1 : 0));
      }
      for (const Deflation& how : deflations()) {
        expect_same_pursuit(fast, fast_banks, plain_banks, atoms, dev, b % 2 == 0,
                            "seed " + std::to_string(seed) + " block " + std::to_string(b), how);
        if (HasFailure()) return;
      }
    }
  }
}

// A chosen atom whose 1 / norm is far from its values' (kappa = c |v|^2 of 3,
// beyond what the bound allows) makes a lazy block deflate every candidate
// from then on, after bringing the lazily deflated ones up to date; one of
// 1.5 keeps it lazy. Both sides deflate by the same crafted atom.
TEST_P(FastKernelTest, LazyBlocksFallBackToExactPassesWhereTheBoundDoesNotHold) {
  const PursuitKernels& fast = GetParam().pursuit;
  if (!fast.lazy_bounds) GTEST_SKIP() << "no lazy deflation";
  const test::CorpusCodebook& c = corpus_cases().front();
  const Atoms atoms = from_codebook(*c.codebook);
  const Banks plain_banks = banks_for(plain_kernels().pursuit, atoms), fast_banks = banks_for(fast, atoms);
  int exact = 0, lazy = 0;
  for (size_t k = 0; k < c.blocks.size(); k += 23) {
    for (double kappa : {3.0, 1.5}) {
      Deflation how{true};
      bool went_exact = false;
      how.went_exact = &went_exact;
      how.crafted_pass = 2 + static_cast<int>(k % 4);
      const float* atom = c.codebook->atom(static_cast<uint32_t>(step_two_group_first + k % 2048));
      std::copy_n(atom, 16, how.crafted.begin());
      double size = 0;
      for (float v : how.crafted) size += static_cast<double>(v) * v;
      if (size == 0) continue;
      how.crafted_inverse_norm = static_cast<float>(kappa / size);
      const int picks = expect_same_pursuit(fast, fast_banks, plain_banks, atoms, c.blocks[k], false,
                                            c.name + " block " + std::to_string(k), how);
      if (HasFailure()) return;
      if (picks > how.crafted_pass) (kappa > 2 ? exact : lazy) += kappa > 2 ? went_exact : !went_exact;
    }
  }
  EXPECT_GT(exact, 5);
  EXPECT_GT(lazy, 5);
}

// The bound itself, against the plain pass: for every candidate that the
// plain kernel keeps (norm at the floor or above), the energy it would remove
// is at most the kernel's bound, so E - bound never rules out a candidate
// that could win.
TEST_P(FastKernelTest, LazyBoundsCoverTheGainOfEveryCandidateThePlainPassKeeps) {
  const PursuitKernels& fast = GetParam().pursuit;
  if (!fast.lazy_bounds) GTEST_SKIP() << "no lazy deflation";
  const PursuitKernels& plain = plain_kernels().pursuit;
  std::vector<std::pair<Atoms, std::vector<std::array<int16_t, 16>>>> sets;
  for (const test::CorpusCodebook& c : corpus_cases()) {
    std::vector<std::array<int16_t, 16>> some;
    for (size_t k = 0; k < c.blocks.size(); k += 7) some.push_back(c.blocks[k]);
    sets.emplace_back(from_codebook(*c.codebook), some);
  }
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::vector<std::array<int, 16>> bases;
    Atoms atoms = span_atoms(seed, bases);
    std::vector<std::array<int16_t, 16>> blocks;
    for (int b = -2; b <= 2; ++b) {
      std::array<int16_t, 16> dev{};
      for (size_t r = 0; r < 16; ++r) dev[r] = static_cast<int16_t>(b * bases[0][r] + 2 * bases[1][r] + bases[2][r]);
      blocks.push_back(dev);
    }
    sets.emplace_back(std::move(atoms), blocks);
  }
  int checked = 0;
  double tightest = 1e300;
  for (const auto& [atoms, blocks] : sets) {
    const Banks plain_banks = banks_for(plain, atoms), fast_banks = banks_for(fast, atoms);
    for (const auto& dev : blocks) {
      Side p(plain, plain_banks, dev), f(fast, fast_banks, dev);
      Selection s = plain.first_pick(plain_banks.group, dev.data(), p.residual.data(), p.energy);
      if (s.index < 0) continue;
      p.take(s, plain_banks.group, atoms.atom(atoms.group_first() + s.index));
      for (int pass = 1; pass < 8; ++pass) {
        s = plain.deflate_and_select(p.chosen.data(), p.chosen_inverse_norm,
                                     pass == 1 ? plain_banks.group.values : p.values.data(),
                                     pass == 1 ? plain_banks.group.norms : p.norms.data(), plain_banks.group.count,
                                     p.values.data(), p.norms.data(), p.residual.data(), p.energy);
        LazyPassInputs in;
        if (prepare_lazy_pass(f.block, p.chosen.data(), p.chosen_inverse_norm, p.residual.data(), in)) {
          fast.lazy_bounds(fast_banks.group, in, f.history.data(), f.stride, f.estimate.data(), f.bound.data());
          double x[16];
          for (size_t r = 0; r < 16; ++r) x[r] = p.residual[r];
          for (int j = 0; j < fast_banks.group.count; ++j) {
            const int at = fast_banks.group.index[static_cast<size_t>(j)] - atoms.group_first();
            const float n = p.norms[static_cast<size_t>(at)];
            if (n < min_candidate_norm) continue;
            const float* w = p.values.data() + static_cast<size_t>(at) * 16;
            double dot = 0;
            for (size_t r = 0; r < 16; ++r) dot += static_cast<double>(w[r]) * x[r];
            const float inverse = 1.0f / n;
            const double g = dot * inverse, gain = dot * g;
            const double bound = f.bound[static_cast<size_t>(j)];
            ASSERT_LE(gain, bound) << "pass " << pass << " candidate " << at;
            ASSERT_GE(p.energy - gain, p.energy - bound) << "pass " << pass << " candidate " << at;
            if (gain > 0.01 * p.energy) tightest = std::min(tightest, bound / gain - 1);
            ++checked;
          }
        }
        if (s.index < 0) break;
        float v[16];
        candidate_values(plain.layout, p.values.data(), s.index, v);
        p.take(s, plain_banks.group, v);
      }
    }
  }
  EXPECT_GT(checked, 100000);
  EXPECT_GT(tightest, 0.0);  // no bound met exactly by a real gain
}

INSTANTIATE_TEST_SUITE_P(Tables, FastKernelTest, ::testing::ValuesIn(test::fast_kernel_tables()),
                         [](const ::testing::TestParamInfo<KernelTable>& tp) { return std::string(tp.param.name); });

TEST(CandidateBank, LanesKeepTheFirstOfEqualAtomsAndNoneBelowTheFloor) {
  // Atoms 0 and 3 are equal, 1 is flat, 2 and 4 are equal.
  std::vector<std::array<int, 16>> rows(6);
  rows[0][0] = 16;
  rows[2][5] = -32;
  rows[3] = rows[0];
  rows[4] = rows[2];
  rows[5][15] = 255;
  Atoms atoms = from_rows(rows, 6);
  CandidateBank lanes, rows_bank;
  ASSERT_TRUE(build_candidate_bank(CandidateLayout::lanes, atoms.values.data(), atoms.norms.data(), 6, 100, lanes));
  EXPECT_EQ(lanes.index, (std::vector<uint16_t>{100, 102, 105}));
  ASSERT_TRUE(build_candidate_bank(CandidateLayout::rows, atoms.values.data(), atoms.norms.data(), 6, 100, rows_bank));
  EXPECT_EQ(rows_bank.count, 6);
  EXPECT_EQ(rows_bank.values, atoms.values.data());

  // Values that are not whole numbers of at most 255, or a norm that is not
  // their sum of squares, cannot be laid out for the integer first pick and
  // the bound of lazy deflation.
  Atoms wrong_norm = atoms;
  wrong_norm.norms[4] = 1000.0f;
  EXPECT_FALSE(
      build_candidate_bank(CandidateLayout::lanes, wrong_norm.values.data(), wrong_norm.norms.data(), 6, 0, lanes));
  EXPECT_EQ(lanes.count, 0);
  for (float bad : {0.5f, 256.0f, -256.0f, NAN}) {
    atoms.values[17] = bad;
    EXPECT_FALSE(build_candidate_bank(CandidateLayout::lanes, atoms.values.data(), atoms.norms.data(), 6, 0, lanes));
    EXPECT_EQ(lanes.count, 0);
  }
}

}  // namespace
}  // namespace tolm
