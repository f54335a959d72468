#include "io/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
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

}  // namespace
}  // namespace tolm
