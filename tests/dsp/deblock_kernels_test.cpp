// SPDX-License-Identifier: BSD-3-Clause
// Every twin of the deblocking arithmetic against the plain kernel, sample
// for sample: random lines over the whole 16-bit range (where every step
// wraps) and near it, limits of every sign, and counts that leave tails.
#include "dsp/deblock_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tolm {
namespace {

struct Lines {
  std::vector<int16_t> p1, p0, q0, q1, alpha, beta, tc;

  explicit Lines(size_t n) : p1(n), p0(n), q0(n), q1(n), alpha(n), beta(n), tc(n) {}
  DeblockLines view() { return {p1.data(), p0.data(), q0.data(), q1.data(), alpha.data(), beta.data(), tc.data()}; }
  bool operator==(const Lines&) const = default;
};

// Lines whose samples lie around `centre` within `spread` (0: anywhere in
// 16 bits), with limits drawn from `limits` (0: anywhere).
Lines random_lines(std::mt19937& rng, size_t n, int centre, int spread, int limits) {
  std::uniform_int_distribution<int> any(-32768, 32767);
  const auto sample = [&] { return static_cast<int16_t>(spread == 0 ? any(rng) : centre + any(rng) % spread); };
  const auto limit = [&] { return static_cast<int16_t>(limits == 0 ? any(rng) : any(rng) % limits); };
  Lines l(n);
  for (size_t x = 0; x < n; ++x) {
    l.p1[x] = sample();
    l.p0[x] = sample();
    l.q0[x] = sample();
    l.q1[x] = sample();
    l.alpha[x] = limit();
    l.beta[x] = limit();
    l.tc[x] = limit();
  }
  return l;
}

TEST(DeblockTwins, MatchThePlainKernelSampleForSample) {
  const std::vector<DeblockKernels> twins = deblock_kernel_twins();
  if (twins.empty()) GTEST_SKIP() << "no twin runs on this processor";
  std::mt19937 rng(37);
  struct Kind {
    int centre, spread, limits;
  };
  // Photo-like samples with the limits the decoder draws, the same far from
  // 0..255, samples and limits anywhere (every difference may wrap), and
  // samples at the ends of the range.
  for (const Kind kind : {Kind{128, 24, 80}, Kind{-20000, 40, 300}, Kind{0, 0, 0}, Kind{32760, 16, 40}}) {
    for (const size_t count : {size_t{1}, size_t{7}, size_t{8}, size_t{15}, size_t{16}, size_t{33}, size_t{1000}}) {
      for (const int16_t weight : {int16_t{0}, int16_t{4}, int16_t{8}}) {
        Lines want = random_lines(rng, count, kind.centre, kind.spread, kind.limits);
        const Lines input = want;
        plain_deblock_kernels().filter(want.view(), weight, static_cast<int32_t>(count));
        EXPECT_FALSE(kind.spread == 24 && count == 1000 && want == input) << "the filter moved nothing";
        for (const DeblockKernels& twin : twins) {
          Lines got = input;
          twin.filter(got.view(), weight, static_cast<int32_t>(count));
          EXPECT_TRUE(got == want) << twin.name << ": centre " << kind.centre << ", " << count << " samples, weight "
                                   << weight;
        }
      }
    }
  }
}

TEST(DeblockPlain, SmoothsASmallStepAndKeepsAnEdgeAndItsLimits) {
  struct Case {
    int16_t p1, p0, q0, q1, alpha, beta, tc;
    int16_t want_p1, want_p0, want_q0, want_q1;
  };
  // delta = (4 (q0 - p0) + p1 - q1 + 4) >> 3, limited to tc; the outer
  // samples move by delta x 4 / 8.
  const Case cases[] = {
      {100, 100, 108, 108, 32, 8, 8, 101, 103, 105, 107},  // a step of 8 spread over four samples
      {100, 100, 108, 108, 32, 8, 2, 101, 102, 106, 107},  // limited by tc
      {100, 100, 140, 140, 32, 8, 8, 100, 100, 140, 140},  // a step beyond alpha: an edge of the picture
      {90, 100, 108, 108, 32, 8, 8, 90, 100, 108, 108},    // texture on one side beyond beta
      {100, 100, 108, 108, 32, 8, 0, 100, 100, 108, 108},  // tc 0: left alone
      {108, 108, 100, 100, 32, 8, 8, 106, 105, 103, 102},  // downwards: the shifts round towards minus
  };
  for (const Case& c : cases) {
    Lines l(1);
    l.p1[0] = c.p1, l.p0[0] = c.p0, l.q0[0] = c.q0, l.q1[0] = c.q1;
    l.alpha[0] = c.alpha, l.beta[0] = c.beta, l.tc[0] = c.tc;
    plain_deblock_kernels().filter(l.view(), 4, 1);
    EXPECT_EQ((std::vector<int16_t>{l.p1[0], l.p0[0], l.q0[0], l.q1[0]}),
              (std::vector<int16_t>{c.want_p1, c.want_p0, c.want_q0, c.want_q1}))
        << c.p1 << " " << c.p0 << " | " << c.q0 << " " << c.q1 << " tc " << c.tc;
  }
}

}  // namespace
}  // namespace tolm
