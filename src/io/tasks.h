// SPDX-License-Identifier: BSD-3-Clause
// Independent pieces of work shared out over threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <thread>
#include <vector>

#include "io/cpus.h"

namespace tolm {

// The threads a count asks for: `threads`, or for 0 (or less) one per CPU
// the process is given (default_threads); at least 1.
inline int thread_count(int threads) { return threads > 0 ? threads : default_threads(); }

// Parallel steps on the helper threads of the process. Starting a thread
// costs tens of microseconds, which a step of a millisecond cannot afford
// fifteen times over, let alone in every stage of every image: the helpers
// are started once, when a step first wants them, and serve every pool,
// every encode, decode and image read of the process from then on (a child
// made by fork starts its own). A pool is only a limit on how many threads
// its steps take, so it costs nothing to make one per call. The calling
// thread works in every step too.
//
// Steps may be run from several threads at once and from inside a task of
// another step: each caller works through its own step's tasks, and idle
// helpers join whichever steps want them, oldest first, so a step finishes
// even when every helper is busy elsewhere.
class WorkerPool {
 public:
  // Steps on at most `threads` threads (at least 1), the caller's included;
  // a helper that cannot be started leaves its share to the others.
  explicit WorkerPool(int threads) : threads_(std::max(threads, 1)) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The threads a step can have: the helpers and the calling thread.
  int size() const { return threads_; }

  // Runs task(0) .. task(count - 1), each once, on at most `most` of the
  // threads, each taking the next task not yet taken; returns when all are
  // done. Task 0 runs on the calling thread, before it takes any other, so a
  // task may wait for task 0. The tasks are taken in order, each by a thread
  // that starts it at once, so a task may also wait for one taken before it,
  // if that one signals its end however it ends. A task that throws stops the
  // step: no task not yet begun is begun, those under way finish, and run
  // throws the first exception on the calling thread.
  template <class Task>
  void run(size_t count, const Task& task, int most = std::numeric_limits<int>::max()) const {
    const size_t n = std::min({count, static_cast<size_t>(threads_), static_cast<size_t>(std::max(most, 1))});
    if (n <= 1) {
      for (size_t k = 0; k < count; ++k) task(k);
      return;
    }
    run_step(
        count, n - 1, [](const void* t, size_t k) { (*static_cast<const Task*>(t))(k); }, &task);
  }

  // Helper threads the process has started so far.
  static int helpers_started();

 private:
  using Call = void (*)(const void*, size_t);
  static void run_step(size_t count, size_t helpers, Call call, const void* task);

  int threads_;
};

// Calls f(begin, end) over contiguous shares of [0, count) on the threads of
// `pool`. The shares are cut for `threads` (as thread_count, at most one per
// item) whatever threads the pool has, so work whose items write only their
// own results comes out the same on any pool; a share no helper takes (one
// that could not be started, say) is run by the calling thread. What a share
// throws is rethrown here once every share is done, the lowest share's first.
template <class F>
void parallel_for(const WorkerPool& pool, int64_t count, int threads, const F& f) {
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

}  // namespace tolm
