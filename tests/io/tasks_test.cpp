// SPDX-License-Identifier: BSD-3-Clause
#include "io/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolm {
namespace {

TEST(WorkerPool, RunsEveryTaskOnceInStepAfterStep) {
  for (int threads : {1, 2, 8}) {
    WorkerPool pool(threads);
    EXPECT_EQ(pool.size(), threads);
    // Many short steps one after the other, as the encoder runs them: none
    // may lose a task, run one twice or return before all are done.
    for (size_t count : {0u, 1u, 5u, 64u, 1000u}) {
      for (int step = 0; step < 50; ++step) {
        std::vector<std::atomic<int>> runs(count);
        pool.run(count, [&](size_t k) { runs[k].fetch_add(1); });
        for (size_t k = 0; k < count; ++k) ASSERT_EQ(runs[k].load(), 1) << threads << " " << count << " " << k;
      }
    }
  }
}

TEST(WorkerPool, AStepTakesNoMoreThreadsThanAllowed) {
  WorkerPool pool(8);
  std::mutex mutex;
  std::set<std::thread::id> seen;
  std::atomic<int> inside{0}, most_inside{0};
  pool.run(
      200,
      [&](size_t) {
        const int now = inside.fetch_add(1) + 1;
        for (int m = most_inside.load(); now > m && !most_inside.compare_exchange_weak(m, now);) {
        }
        {
          std::lock_guard<std::mutex> lock(mutex);
          seen.insert(std::this_thread::get_id());
        }
        std::this_thread::yield();
        inside.fetch_sub(1);
      },
      3);
  EXPECT_LE(seen.size(), 3u);
  EXPECT_LE(most_inside.load(), 3);
}

// The shares are cut for the threads asked for, not for those the pool has:
// a pool of one thread (every helper refused) runs all of them itself.
TEST(ParallelFor, CutsTheSameSharesOnAnyPoolAndRunsEachItemOnce) {
  for (int pool_threads : {1, 3, 8}) {
    WorkerPool pool(pool_threads);
    for (const auto& [count, threads] : {std::pair<int64_t, int>{1000, 8}, {1000, 3}, {7, 8}, {5, 1}, {1, 8}, {0, 8}}) {
      std::mutex mutex;
      std::set<std::pair<int64_t, int64_t>> seen;
      std::set<std::thread::id> runners;
      std::vector<std::atomic<int>> visits(static_cast<size_t>(count));
      parallel_for(pool, count, threads, [&](int64_t begin, int64_t end) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          seen.insert({begin, end});
          runners.insert(std::this_thread::get_id());
        }
        for (int64_t i = begin; i < end; ++i) ++visits[static_cast<size_t>(i)];
      });
      const int64_t shares = std::min<int64_t>(threads, std::max<int64_t>(count, 1));
      std::set<std::pair<int64_t, int64_t>> expected;
      for (int64_t w = 0; w < shares && count > 0; ++w) expected.insert({count * w / shares, count * (w + 1) / shares});
      EXPECT_EQ(seen, expected) << count << " items, " << threads << " threads, a pool of " << pool_threads;
      for (int64_t i = 0; i < count; ++i) ASSERT_EQ(visits[static_cast<size_t>(i)].load(), 1) << i;
      if (pool_threads == 1 && count > 0) {
        EXPECT_EQ(runners, std::set<std::thread::id>{std::this_thread::get_id()});
      }
    }
  }
}

TEST(ParallelFor, RethrowsWhatAShareThrewOnceEveryShareIsDone) {
  WorkerPool pool(4);
  constexpr int64_t count = 800;
  std::vector<std::atomic<int>> visits(count);
  auto run = [&](int64_t failing) {
    for (auto& v : visits) v = 0;
    parallel_for(pool, count, 8, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) ++visits[static_cast<size_t>(i)];
      if (begin <= failing && failing < end) {
        if (failing % 2) throw std::bad_alloc();
        throw std::runtime_error("share " + std::to_string(begin));
      }
    });
  };
  EXPECT_THROW(run(3), std::bad_alloc);
  EXPECT_THROW(run(450), std::runtime_error);
  for (int64_t i = 0; i < count; ++i) ASSERT_EQ(visits[static_cast<size_t>(i)].load(), 1) << i;
  // Several throw: the lowest share's exception is the one seen.
  try {
    parallel_for(pool, count, 8, [&](int64_t begin, int64_t) {
      if (begin >= 200) throw std::runtime_error("share " + std::to_string(begin));
    });
    ADD_FAILURE() << "nothing was thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "share 200");
  }
}

}  // namespace
}  // namespace tolm
