// Spreading independent work items over plain threads. The items are cut
// into one contiguous share per thread and every item writes only its own
// results, so the output never depends on the thread count.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace tolm {

inline int worker_count(int threads) {
  if (threads > 0) return threads;
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware ? static_cast<int>(hardware) : 1;
}

// Calls f(begin, end) over shares of [0, count) on up to `threads` threads (0
// means one per hardware thread); the calling thread takes the first share,
// and every share for which no thread could be started. `Thread` is
// std::thread but for tests.
template <class Thread = std::thread, class F>
void parallel_for(int64_t count, int threads, F&& f) {
  const int64_t workers = std::min<int64_t>(worker_count(threads), std::max<int64_t>(count, 1));
  if (workers <= 1) {
    if (count > 0) f(int64_t{0}, count);
    return;
  }
  std::vector<Thread> pool;
  std::vector<std::exception_ptr> errors(static_cast<size_t>(workers));
  auto share = [&](int64_t w) {
    try {
      f(count * w / workers, count * (w + 1) / workers);
    } catch (...) {
      errors[static_cast<size_t>(w)] = std::current_exception();
    }
  };
  pool.reserve(static_cast<size_t>(workers - 1));
  // A thread the system cannot give (or whose state cannot be allocated)
  // leaves its share, and those after it, to the calling thread: the shares
  // stay as they were cut.
  int64_t started = 1;
  try {
    for (; started < workers; ++started) pool.emplace_back(share, started);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  share(0);
  for (int64_t w = started; w < workers; ++w) share(w);
  for (Thread& t : pool) t.join();
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace tolm
