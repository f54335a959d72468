// SPDX-License-Identifier: BSD-3-Clause
#include "io/tasks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__has_feature)
#define TOLM_TEST_CLANG_TSAN __has_feature(thread_sanitizer)
#else
#define TOLM_TEST_CLANG_TSAN 0
#endif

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

// Every step gets at most its pool's threads, whatever a larger pool had
// the process start before.
TEST(WorkerPool, ASmallPoolTakesNoMoreThreadsThanItsSizeAfterALargeOne) {
  WorkerPool(8).run(64, [](size_t) { std::this_thread::yield(); });
  for (int threads : {1, 2, 3}) {
    std::atomic<int> inside{0}, most_inside{0};
    WorkerPool(threads).run(300, [&](size_t) {
      const int now = inside.fetch_add(1) + 1;
      for (int m = most_inside.load(); now > m && !most_inside.compare_exchange_weak(m, now);) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      inside.fetch_sub(1);
    });
    EXPECT_LE(most_inside.load(), threads);
  }
}

// Task 0 is the caller's, and the first it takes: the others may wait for it.
TEST(WorkerPool, TaskZeroRunsOnTheCallingThreadWhileOthersWaitForIt) {
  WorkerPool pool(4);
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> zero_done{false};
    std::thread::id zero_thread;
    std::atomic<int> waited{0};
    pool.run(4, [&](size_t k) {
      if (k == 0) {
        zero_thread = std::this_thread::get_id();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        zero_done.store(true);
        return;
      }
      while (!zero_done.load()) std::this_thread::yield();
      waited.fetch_add(1);
    });
    EXPECT_EQ(zero_thread, std::this_thread::get_id());
    EXPECT_EQ(waited.load(), 3);
  }
}

// Several encodes at once, each with steps of its own, some of them inside a
// task of another: every task runs once, and the helpers are the process's,
// started once.
TEST(WorkerPool, StepsFromSeveralThreadsAndNestedStepsShareTheHelpers) {
  constexpr int callers = 4, steps = 200;
  const int before = WorkerPool::helpers_started();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      WorkerPool pool(6);
      for (int step = 0; step < steps; ++step) {
        const size_t count = static_cast<size_t>(1 + (step * 7 + c) % 40);
        std::vector<std::atomic<int>> runs(count);
        std::vector<std::atomic<int>> inner(count * 3);
        pool.run(count, [&](size_t k) {
          runs[k].fetch_add(1);
          if (k % 5 == 0) WorkerPool(3).run(3, [&](size_t i) { inner[3 * k + i].fetch_add(1); });
        });
        for (size_t k = 0; k < count; ++k) {
          if (runs[k].load() != 1) wrong.fetch_add(1);
          for (size_t i = 0; i < 3; ++i) {
            if (inner[3 * k + i].load() != (k % 5 == 0 ? 1 : 0)) wrong.fetch_add(1);
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // No step wanted more than 5 helpers; one more pool later starts none.
  const int started = WorkerPool::helpers_started();
  EXPECT_GE(started, 1);
  EXPECT_LE(started, std::max(before, 5));
  WorkerPool(6).run(100, [](size_t) {});
  EXPECT_EQ(WorkerPool::helpers_started(), started);
}

// A signal sent to the process goes to the threads that run the program,
// whose handlers expect it there, never to a helper.
TEST(WorkerPool, HelpersTakeNoSignalSentToTheProcess) {
  std::atomic<int> helped{0}, unblocked{0};
  const std::thread::id caller = std::this_thread::get_id();
  WorkerPool(4).run(4, [&](size_t k) {
    if (k == 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (helped.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      return;
    }
    if (std::this_thread::get_id() == caller) return;
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
      if (!sigismember(&mask, number)) unblocked.fetch_add(1);
    }
    helped.fetch_add(1);
  });
  ASSERT_GT(helped.load(), 0) << "no helper ran a task";
  EXPECT_EQ(unblocked.load(), 0);
}

// A child made by fork has none of its parent's helpers: it starts its own,
// and its steps still run on several threads.
TEST(WorkerPool, AForkedChildRunsStepsOnHelpersOfItsOwn) {
#if defined(__SANITIZE_THREAD__) || TOLM_TEST_CLANG_TSAN
  GTEST_SKIP() << "ThreadSanitizer starts no thread after a fork of a threaded process";
#endif
  WorkerPool pool(4);
  pool.run(16, [](size_t) { std::this_thread::sleep_for(std::chrono::microseconds(50)); });
  ASSERT_GE(WorkerPool::helpers_started(), 1);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Two tasks that each wait, up to two seconds, for the other to have
    // started: run one after the other, the first waits in vain.
    std::atomic<int> inside{0}, met{0};
    WorkerPool(2).run(2, [&](size_t) {
      inside.fetch_add(1);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (inside.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      if (inside.load() == 2) met.fetch_add(1);
    });
    _exit(met.load() == 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's step ran on one thread";
}

// A task that throws, on the calling thread or on a helper, stops its step:
// the exception reaches the caller once no helper is left in the step, and
// the pool serves the next step as before.
TEST(WorkerPool, ATaskThatThrowsEndsItsStepWithTheException) {
  WorkerPool pool(4);
  for (size_t failing : {size_t{0}, size_t{1}, size_t{63}}) {
    std::atomic<int> ran{0};
    try {
      pool.run(64, [&](size_t k) {
        ++ran;
        if (k == failing) throw std::runtime_error("task " + std::to_string(k));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      });
      ADD_FAILURE() << "nothing was thrown by task " << failing;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "task " + std::to_string(failing));
    }
    EXPECT_GE(ran.load(), static_cast<int>(failing) + 1);
    std::vector<std::atomic<int>> visits(100);
    pool.run(visits.size(), [&](size_t k) { ++visits[k]; });
    for (size_t k = 0; k < visits.size(); ++k) ASSERT_EQ(visits[k].load(), 1) << k;
  }
}

// Once a task has thrown no further task begins: of 64 tasks of 5 ms on one
// helper, the few under way when task 0 (the caller's) throws run, not the
// rest. Left running, they would all have run, some 300 ms of them.
TEST(WorkerPool, NoTaskBeginsOnceTheCallersTaskHasThrown) {
  WorkerPool pool(2);
  std::atomic<int> ran{0};
  EXPECT_THROW(pool.run(64,
                        [&](size_t k) {
                          if (k == 0) throw std::runtime_error("task 0");
                          ++ran;
                          std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        }),
               std::runtime_error);
  EXPECT_LE(ran.load(), 8) << "tasks begun after task 0 threw";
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
