// The fast pursuit kernels against the plain ones, bit for bit: every table
// this processor runs, on real and random blocks and on the cases where a
// shortcut would show (ties, equal and flat atoms, the norm floor, eight
// picks).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "colour/planes.h"
#include "dsp/kernels.h"
#include "selfsim/codebook.h"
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
  EXPECT_EQ(std::bit_cast<uint64_t>(fast.energy), std::bit_cast<uint64_t>(plain.energy)) << where;
  EXPECT_EQ(std::bit_cast<uint64_t>(fast.g), std::bit_cast<uint64_t>(plain.g)) << where;
  EXPECT_EQ(std::bit_cast<uint32_t>(fast.inverse_norm), std::bit_cast<uint32_t>(plain.inverse_norm)) << where;
}

// The pursuit's kernel calls on both sides in lock step, without a stopping
// threshold: the first pick, then up to seven deflation passes. Every
// choice and every deflated candidate must be the same bits. Returns the
// number of picks made.
int expect_same_pursuit(const PursuitKernels& fast, const Banks& fast_banks, const Banks& plain_banks,
                        const Atoms& atoms, const std::array<int16_t, 16>& dev, bool whole_first,
                        const std::string& name) {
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

  int picks = 1;
  for (; picks < 8; ++picks) {
    const std::string where = name + " pick " + std::to_string(picks);
    Selection s[2];
    Side* sides[2] = {&p, &f};
    for (int k = 0; k < 2; ++k) {
      Side& side = *sides[k];
      const bool first_pass = picks == 1;
      s[k] = side.kernels.deflate_and_select(
          side.chosen.data(), side.chosen_inverse_norm, first_pass ? side.banks.group.values : side.values.data(),
          first_pass ? side.banks.group.norms : side.norms.data(), side.banks.group.count, side.values.data(),
          side.norms.data(), side.residual.data(), side.energy);
    }
    // Every candidate the fast side keeps, deflated alike.
    for (int j = 0; j < f.banks.group.count; ++j) {
      const int at = f.banks.group.index[static_cast<size_t>(j)] - atoms.group_first();
      float a[16], b[16];
      candidate_values(plain.layout, p.values.data(), at, a);
      candidate_values(fast.layout, f.values.data(), j, b);
      if (std::memcmp(a, b, sizeof a) != 0 ||
          std::bit_cast<uint32_t>(p.norms[static_cast<size_t>(at)]) !=
              std::bit_cast<uint32_t>(f.norms[static_cast<size_t>(j)])) {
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
  return picks;
}

class FastKernelTest : public ::testing::TestWithParam<KernelTable> {};

std::vector<KernelTable> fast_tables() {
  std::vector<KernelTable> tables = runnable_kernel_tables();
  tables.erase(tables.begin());  // the plain reference itself
  return tables;
}

// Codebooks and blocks from the corpus images: luma samples, block means,
// the window at the origin of the most detail, and every 5th block.
TEST_P(FastKernelTest, PursuesRealBlocksAsThePlainKernels) {
  const PursuitKernels& fast = GetParam().pursuit;
  for (const std::string& name : test::corpus_names()) {
    const RgbImage image = test::corpus_image(name);
    std::array<SamplePlane, 3> planes;
    convert_to_planes(image, {{{1, 1}, {2, 2}, {2, 2}}}, planes);
    const SamplePlane& luma = planes[0];
    const int32_t bx = luma.width / 4, by = luma.height / 4;
    std::vector<int16_t> means(static_cast<size_t>(bx) * by);
    for (int32_t i = 0; i < by; ++i) {
      for (int32_t j = 0; j < bx; ++j) {
        int32_t sum = 0;
        for (int32_t r = 0; r < 16; ++r) sum += luma.row(4 * i + r / 4)[4 * j + r % 4];
        means[static_cast<size_t>(i * bx + j)] = static_cast<int16_t>((sum + 8) / 16);
      }
    }
    const bool portrait = luma.width < luma.height;
    const WindowOrigin origin = choose_window_origin(means.data(), bx, by, window_size(portrait));
    CodebookWindow window;
    fill_window(means.data(), bx, by, origin.x, origin.y, portrait, window);
    auto codebook = std::make_unique<Codebook>();
    build_codebook(window, *codebook);
    const Atoms atoms = from_codebook(*codebook);
    const Banks plain_banks = banks_for(plain_kernels().pursuit, atoms), fast_banks = banks_for(fast, atoms);
    int eight = 0, blocks = 0;
    for (int32_t k = 0; k < bx * by; k += 5, ++blocks) {
      const int32_t i = k / bx, j = k % bx;
      std::array<int16_t, 16> dev{};
      for (size_t r = 0; r < 16; ++r) {
        dev[r] = static_cast<int16_t>(luma.row(4 * i + static_cast<int32_t>(r / 4))[4 * j + r % 4] -
                                      means[static_cast<size_t>(k)]);
      }
      const int picks = expect_same_pursuit(fast, fast_banks, plain_banks, atoms, dev, k % 3 == 0,
                                            name + " block " + std::to_string(k));
      eight += picks == 8;
      if (HasFailure()) return;
    }
    EXPECT_GT(eight, blocks / 4) << name;  // the flat blocks give no pick at all
  }
}

// Random atoms from few distinct values give many equal atoms and exact ties
// (an atom and its negation always tie, through every deflation too); the
// flat atoms and a group size that fills no whole block go with them.
TEST_P(FastKernelTest, PursuesRandomBlocksAsThePlainKernels) {
  const PursuitKernels& fast = GetParam().pursuit;
  std::mt19937 rng(11);
  for (int trial = 0; trial < 12; ++trial) {
    const int count = 40 + 97 * trial, group = count - 7 * trial - 1;
    const int spread = trial % 3 == 0 ? 1 : 1 + trial * 20;
    std::vector<std::array<int, 16>> rows(static_cast<size_t>(count));
    for (auto& row : rows) {
      for (int& v : row) v = static_cast<int>(rng() % (2 * spread + 1)) - spread;
      if (rng() % 9 == 0) row = {};                                   // flat
      if (rng() % 5 == 0) row = rows[rng() % rows.size()];            // equal to another
      if (rng() % 5 == 0) for (int& v : row) v = -v;                  // negated: an exact tie
      if (trial == 11) for (int& v : row) v = v < 0 ? -255 : 255;     // the largest values
    }
    const Atoms atoms = from_rows(rows, group);
    const Banks plain_banks = banks_for(plain_kernels().pursuit, atoms), fast_banks = banks_for(fast, atoms);
    EXPECT_LT(fast_banks.group.count, group);
    for (int b = 0; b < 40; ++b) {
      std::array<int16_t, 16> dev{};
      const int range = b % 4 == 0 ? 3 : 300;
      for (auto& d : dev) d = static_cast<int16_t>(static_cast<int>(rng() % (2 * range + 1)) - range);
      if (b == 0) dev = {};  // a flat block: no candidate lowers a zero energy
      if (b == 1) for (auto& d : dev) d = static_cast<int16_t>(d < 0 ? -32768 : 32767);  // the widest deviations
      expect_same_pursuit(fast, fast_banks, plain_banks, atoms, dev, b % 2 == 1,
                          "trial " + std::to_string(trial) + " block " + std::to_string(b));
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
  for (int b = 0; b < 200; ++b) {
    std::array<int16_t, 16> dev{};
    dev[0] = static_cast<int16_t>(1000 + b);
    for (size_t r = 1; r < 6; ++r) dev[r] = static_cast<int16_t>(static_cast<int>(rng() % 7) - 3);
    expect_same_pursuit(fast, fast_banks, plain_banks, atoms, dev, b % 2 == 0, "block " + std::to_string(b));
    if (HasFailure()) return;
  }
}

// Deflation by a unit atom on value 0 leaves candidates with norms either
// side of the floor: those below it take no part, even when they would win.
TEST_P(FastKernelTest, SkipsCandidatesBelowTheNormFloorAsThePlainKernels) {
  const PursuitKernels& fast = GetParam().pursuit;
  const float floor = min_candidate_norm;
  const std::vector<float> candidate_norms = {floor,  std::nextafter(floor, 0.0f), std::nextafter(floor, 1.0f),
                                              0.0f,   -1.0f,                       2 * floor,
                                              1.0f,   1e-6f,                       floor};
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
    for (int i = 0; i < count; ++i) store_candidate(fast.layout, in.data(), i, rows.data() + static_cast<size_t>(i) * 16);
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
      ASSERT_EQ(std::bit_cast<uint32_t>(out_norms_fast[static_cast<size_t>(i)]),
                std::bit_cast<uint32_t>(out_norms_plain[static_cast<size_t>(i)]))
          << trial << " " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, FastKernelTest, ::testing::ValuesIn(fast_tables()),
                         [](const ::testing::TestParamInfo<KernelTable>& tp) { return std::string(tp.param.name); });

TEST(CandidateBank, LanesKeepTheFirstOfEqualAtomsAndNoneBelowTheFloor) {
  // Atoms 0 and 3 are equal, 1 is flat, 4 equals 2 in values but not in
  // norm (a norm the codebook never gives, so it is not the same atom).
  std::vector<std::array<int, 16>> rows(6);
  rows[0][0] = 16;
  rows[2][5] = -32;
  rows[3] = rows[0];
  rows[4] = rows[2];
  rows[5][15] = 255;
  Atoms atoms = from_rows(rows, 6);
  atoms.norms[4] = 1000.0f;
  CandidateBank lanes, rows_bank;
  ASSERT_TRUE(build_candidate_bank(CandidateLayout::lanes, atoms.values.data(), atoms.norms.data(), 6, 100, lanes));
  EXPECT_EQ(lanes.index, (std::vector<uint16_t>{100, 102, 104, 105}));
  ASSERT_TRUE(
      build_candidate_bank(CandidateLayout::rows, atoms.values.data(), atoms.norms.data(), 6, 100, rows_bank));
  EXPECT_EQ(rows_bank.count, 6);
  EXPECT_EQ(rows_bank.values, atoms.values.data());

  // Values that are not whole numbers of at most 255 cannot be laid out for
  // the integer first pick.
  for (float bad : {0.5f, 256.0f, -256.0f, NAN}) {
    atoms.values[17] = bad;
    EXPECT_FALSE(build_candidate_bank(CandidateLayout::lanes, atoms.values.data(), atoms.norms.data(), 6, 0, lanes));
    EXPECT_EQ(lanes.count, 0);
  }
}

}  // namespace
}  // namespace tolm
