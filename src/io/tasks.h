// SPDX-License-Identifier: BSD-3-Clause
// Independent pieces of work shared out over threads.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace tolm {

// The threads a count asks for: `threads`, or every hardware thread for 0
// (or less); at least 1.
inline int thread_count(int threads) {
  if (threads > 0) return threads;
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Threads kept for a series of parallel steps: starting a thread costs
// tens of microseconds, which a step of a millisecond or two cannot afford
// fifteen times over. The calling thread works in every step too.
class WorkerPool {
 public:
  // Up to threads - 1 helpers; a helper that cannot be started leaves its
  // share to the others.
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The threads of a step: the helpers and the calling thread.
  int size() const { return static_cast<int>(helpers_.size()) + 1; }

  // Runs task(0) .. task(count - 1), each once, on at most `most` of the
  // threads, each taking the next task not yet taken; returns when all are
  // done. The tasks must not throw: one that did would end the process.
  // Steps are run from one thread at a time.
  template <class Task>
  void run(size_t count, const Task& task, int most = std::numeric_limits<int>::max()) {
    const size_t n = std::min({count, static_cast<size_t>(size()), static_cast<size_t>(std::max(most, 1))});
    if (n <= 1) {
      for (size_t k = 0; k < count; ++k) task(k);
      return;
    }
    run_step(
        count, n - 1, [](const void* t, size_t k) { (*static_cast<const Task*>(t))(k); }, &task);
  }

 private:
  using Call = void (*)(const void*, size_t);
  void run_step(size_t count, size_t helpers, Call call, const void* task);
  void help(size_t id);
  static void* start_helper(void* helper);
  void take_tasks();

  struct Helper {
    WorkerPool* pool;
    size_t id;
  };
  std::vector<Helper> helper_ids_;
  std::vector<pthread_t> helpers_;
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  // The step under way, set under the mutex before the helpers are woken.
  uint64_t step_ = 0;
  bool stop_ = false;
  size_t helping_ = 0;  // helpers that take part in the step
  size_t busy_ = 0;     // of those, the ones not yet done
  Call call_ = nullptr;
  const void* task_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
};

// Calls f(begin, end) over contiguous shares of [0, count) on the threads of
// `pool`. The shares are cut for `threads` (as thread_count, at most one per
// item) whatever threads the pool has, so work whose items write only their
// own results comes out the same on any pool; a share no helper takes (one
// that could not be started, say) is run by the calling thread. What a share
// throws is rethrown here once every share is done, the lowest share's first.
template <class F>
void parallel_for(WorkerPool& pool, int64_t count, int threads, const F& f) {
  const int64_t shares = std::min<int64_t>(thread_count(threads), std::max<int64_t>(count, 1));
  if (shares <= 1) {
    if (count > 0) f(int64_t{0}, count);
    return;
  }
  std::vector<std::exception_ptr> errors(static_cast<size_t>(shares));
  pool.run(static_cast<size_t>(shares), [&](size_t w) {
    const auto share = static_cast<int64_t>(w);
    try {
      f(count * share / shares, count * (share + 1) / shares);
    } catch (...) {
      errors[w] = std::current_exception();
    }
  });
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

// Runs the tasks as WorkerPool::run does, on threads started for them.
template <class Task>
void run_tasks(int threads, size_t count, const Task& task) {
  if (threads <= 1 || count <= 1) {
    for (size_t k = 0; k < count; ++k) task(k);
    return;
  }
  WorkerPool pool(static_cast<int>(std::min(count, static_cast<size_t>(threads))));
  pool.run(count, task);
}

}  // namespace tolm
