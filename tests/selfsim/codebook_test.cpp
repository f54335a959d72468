// SPDX-License-Identifier: BSD-3-Clause
#include "selfsim/codebook.h"

#include <gtest/gtest.h>

#include <random>

namespace tolm {
namespace {

struct Placed {
  WindowOrigin origin;
  CodebookWindow window;
  Codebook codebook;
};

constexpr bool landscape = false;
constexpr bool portrait = true;

// The encoder's placement: the most active origin, the window filled there,
// the codebook cut from it.
std::unique_ptr<Placed> place(const std::vector<int16_t>& means, int32_t w, int32_t h, bool is_portrait) {
  auto p = std::make_unique<Placed>();
  p->origin = choose_window_origin(means.data(), w, h, window_size(is_portrait));
  fill_window(means.data(), w, h, p->origin.x, p->origin.y, is_portrait, p->window);
  build_codebook(p->window, p->codebook);
  return p;
}

TEST(Window, SmallestImageCopiesMirrorsAndZeroFills) {
  // 16 x 16 pixels: 4 x 4 means, placed in the 70 x 38 window.
  std::vector<int16_t> means(16);
  for (int i = 0; i < 16; ++i) means[i] = static_cast<int16_t>(16 * i + 5);
  auto p = place(means, 4, 4, landscape);
  const CodebookWindow& w = p->window;
  EXPECT_EQ(w.width, 70);
  EXPECT_EQ(w.height, 38);
  EXPECT_EQ(p->origin.x, 0);
  EXPECT_EQ(p->origin.y, 0);
  for (int y = 0; y < 38; ++y) {
    for (int x = 0; x < 70; ++x) {
      const int my = y < 4 ? y : y < 8 ? 7 - y : -1;  // 4 copied rows, 4 mirrored, then zeros
      const int mx = x < 4 ? x : x < 8 ? 7 - x : -1;
      const int expected = (my < 0 || mx < 0) ? 0 : (means[my * 4 + mx] & 0xF0);
      ASSERT_EQ(w.at(y, x), expected) << y << "," << x;
    }
  }
  // Most atoms are then flat.
  int flat = 0;
  for (float n : p->codebook.norms) flat += n == 0.0f;
  EXPECT_GT(flat, atom_count / 2);
}

TEST(Window, PortraitWindowMirrorsItsShortSide) {
  std::vector<int16_t> means(5 * 80);
  for (size_t i = 0; i < means.size(); ++i) means[i] = static_cast<int16_t>((i * 37) % 256);
  auto p = place(means, 5, 80, portrait);
  const CodebookWindow& w = p->window;
  EXPECT_EQ(w.width, 38);
  EXPECT_EQ(w.height, 70);
  const int y0 = p->origin.y;
  EXPECT_EQ(p->origin.x, 0);
  EXPECT_LT(y0, 80 - 70);
  for (int y = 0; y < 70; ++y) {
    for (int x = 0; x < 38; ++x) {
      const int mx = x < 5 ? x : x < 10 ? 9 - x : -1;
      const int expected = mx < 0 ? 0 : means[(y0 + y) * 5 + mx] & 0xF0;
      ASSERT_EQ(w.at(y, x), expected) << y << "," << x;
    }
  }
}

TEST(Window, PlaneAsWideAsTheWindowOrOneWiderAllowsOnlyTheFirstColumn) {
  for (int32_t width : {70, 71}) {
    std::vector<int16_t> means(static_cast<size_t>(width) * 50, 0);
    // Detail only at the right edge, which a shifted window would reach.
    for (int y = 0; y < 50; ++y) means[y * width + width - 1] = static_cast<int16_t>(y % 2 ? 200 : 0);
    for (int x = 0; x < width; ++x) means[40 * width + x] = static_cast<int16_t>(x % 2 ? 250 : 0);
    auto p = place(means, width, 50, landscape);
    EXPECT_EQ(p->origin.x, 0) << width;
    EXPECT_GT(p->origin.y, 0) << width;
    for (int x = 0; x < 70; ++x) EXPECT_EQ(p->window.at(0, x), means[p->origin.y * width + x] & 0xF0);
  }
}

TEST(Window, ConstantPlaneKeepsTheFirstOrigin) {
  std::vector<int16_t> means(100 * 60, 77);
  auto p = place(means, 100, 60, landscape);
  EXPECT_EQ(p->origin.x, 0);
  EXPECT_EQ(p->origin.y, 0);
}

TEST(Window, EqualActivityKeepsTheFirstOriginInScanOrder) {
  // Two identical bursts of detail; both can be covered by several origins.
  const int32_t w = 200, h = 100;
  std::vector<int16_t> means(static_cast<size_t>(w) * h, 0);
  auto burst = [&](int32_t x0, int32_t y0) {
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 3; ++x) means[(y0 + y) * w + x0 + x] = static_cast<int16_t>((x + y) % 2 ? 160 : 16);
    }
  };
  burst(150, 20);
  burst(120, 70);
  auto p = place(means, w, h, landscape);
  // The lowest origin row that covers the first burst whole, then the lowest column.
  EXPECT_EQ(p->origin.y, 0);
  // The term right of the burst, at column 153, must lie inside: x0 + 69 >= 153.
  EXPECT_EQ(p->origin.x, 84);
}

TEST(Window, SweepMatchesTheDirectActivitySum) {
  std::mt19937 rng(5);
  for (auto [w, h] : {std::pair{90, 50}, std::pair{75, 120}, std::pair{40, 30}, std::pair{160, 41}}) {
    std::vector<int16_t> means(static_cast<size_t>(w) * h);
    for (auto& m : means) m = static_cast<int16_t>(rng() % 256);
    const bool shape = w < h;
    const WindowSize size = window_size(shape);
    auto p = place(means, w, h, shape);
    int64_t best = 0;
    int32_t bx = 0, by = 0;
    for (int32_t y0 = 0; y0 < (h > size.height ? h - size.height : 1); ++y0) {
      for (int32_t x0 = 0; x0 < (w > size.width ? w - size.width : 1); ++x0) {
        const int64_t a = window_activity(means.data(), w, h, x0, y0, size);
        if (a > best) {
          best = a;
          bx = x0;
          by = y0;
        }
      }
    }
    EXPECT_EQ(p->origin.x, bx) << w << "x" << h;
    EXPECT_EQ(p->origin.y, by) << w << "x" << h;
  }
}

// Shared out over threads, each share sweeping its rows of origins from
// sums of its own, the choice is the one sweep's: on random planes, and
// where equal bursts of detail lie in different shares.
TEST(Window, OriginChosenOnThreadsIsTheOneSweepsOrigin) {
  std::mt19937 rng(11);
  struct Plane {
    int32_t w, h;
    bool portrait;
    bool bursts;
  };
  for (const Plane& c : {Plane{300, 400, false, false}, Plane{131, 263, true, false}, Plane{90, 1000, false, true},
                         Plane{400, 120, true, true}, Plane{75, 77, false, false}}) {
    std::vector<int16_t> means(static_cast<size_t>(c.w) * c.h, 0);
    if (c.bursts) {
      // The same burst at the top and at the bottom: the top one's origin wins.
      for (int32_t y0 : {10, c.h - 15}) {
        for (int y = 0; y < 4; ++y) {
          for (int x = 0; x < 4; ++x) means[(y0 + y) * c.w + 20 + x] = static_cast<int16_t>((x + y) % 2 ? 200 : 8);
        }
      }
    } else {
      for (auto& m : means) m = static_cast<int16_t>(rng() % 256);
    }
    const WindowSize size = window_size(c.portrait);
    const WindowOrigin one = choose_window_origin(means.data(), c.w, c.h, size);
    for (int threads : {2, 3, 7, 15}) {
      WorkerPool pool(threads);
      const WindowOrigin many = choose_window_origin(means.data(), c.w, c.h, size, pool, threads);
      EXPECT_EQ(many.x, one.x) << c.w << "x" << c.h << " on " << threads;
      EXPECT_EQ(many.y, one.y) << c.w << "x" << c.h << " on " << threads;
    }
    if (c.bursts) {
      EXPECT_LT(one.y, 20) << c.w << "x" << c.h;
    }
  }
}

TEST(Codebook, IndicesSampleTheDocumentedWindowPlaces) {
  CodebookWindow wide, tall;
  tall.width = 38;
  tall.height = 70;
  // Distinct values per place, masked like means: value depends on position.
  for (int i = 0; i < 2660; ++i) {
    wide.bytes[i] = static_cast<uint8_t>((i * 7 % 16) << 4);
    tall.bytes[i] = static_cast<uint8_t>((i * 11 % 16) << 4);
  }
  auto expect_atom = [](const CodebookWindow& w, uint32_t index, int x0, int y0, int sx, int sy) {
    auto cb = std::make_unique<Codebook>();
    build_codebook(w, *cb);
    int sum = 0;
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) sum += w.at(y0 + r * sy, x0 + c * sx);
    }
    double norm = 0;
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) {
        const float v = static_cast<float>(w.at(y0 + r * sy, x0 + c * sx) - sum / 16);
        EXPECT_EQ(cb->atom(index)[4 * r + c], v) << index;
        norm += v * v;
      }
    }
    EXPECT_EQ(cb->norms[index], static_cast<float>(norm));
  };
  // 6144 + 64 * 3 + 5: columns 5, 7, 9, 11 of rows 3, 5, 7, 9 (landscape);
  // columns 3, 5, 7, 9 of rows 5, 7, 9, 11 (portrait).
  expect_atom(wide, 6144 + 64 * 3 + 5, 5, 3, 2, 2);
  expect_atom(tall, 6144 + 64 * 3 + 5, 3, 5, 2, 2);
  // 2048 + 5: columns 5, 7, 9, 11 of rows 0..3 (landscape).
  expect_atom(wide, 2048 + 5, 5, 0, 2, 1);
  // The farthest atom reaches the window's last row and column.
  expect_atom(wide, 8191, 63, 31, 2, 2);
  expect_atom(tall, 8191, 31, 63, 2, 2);
}

TEST(Codebook, AtomsCutOnThreadsAreTheAtomsCutInOneGo) {
  CodebookWindow w;
  std::mt19937 rng(3);
  for (auto& b : w.bytes) b = static_cast<uint8_t>(rng() & 0xF0);
  auto one = std::make_unique<Codebook>();
  build_codebook(w, *one);
  for (int threads : {2, 5, 15}) {
    auto many = std::make_unique<Codebook>();
    std::fill(many->norms.begin(), many->norms.end(), -1.0f);
    build_codebook(w, *many, WorkerPool(threads), threads);
    EXPECT_EQ(many->atoms, one->atoms) << threads;
    EXPECT_EQ(many->norms, one->norms) << threads;
  }
}

TEST(Codebook, AtomsOfEqualSamplesHaveNormZero) {
  CodebookWindow w;
  w.bytes.fill(0x70);
  auto cb = std::make_unique<Codebook>();
  build_codebook(w, *cb);
  for (float n : cb->norms) ASSERT_EQ(n, 0.0f);
}

}  // namespace
}  // namespace tolm
