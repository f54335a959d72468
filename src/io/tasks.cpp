// SPDX-License-Identifier: BSD-3-Clause
#include "io/tasks.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>

namespace tolm {

namespace {

// The helpers' tasks need little stack; a helper's stack is only reserved
// until it grows into it.
constexpr size_t helper_stack = size_t{2} << 20;

using Call = void (*)(const void*, size_t);

// One step under way: its tasks and the helpers that work in it. It lives on
// its caller's stack until the caller has seen every helper leave it.
struct Step {
  Call call = nullptr;
  const void* task = nullptr;
  size_t count = 0;
  std::atomic<size_t> next{1};  // task 0 is the caller's
  size_t wanted = 0;            // under the mutex: helpers it still takes
  size_t active = 0;            // under the mutex: helpers working in it
  bool open = false;            // under the mutex: in the list of open steps
  Step* later = nullptr;        // under the mutex: the next open step
  std::exception_ptr failure;   // under the mutex: the first exception a task threw

  void take_tasks() {
    for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < count;) call(task, k);
  }

  // Runs tasks until none is left or one throws: then no further task is
  // begun, and the exception is kept for the caller. Under no lock.
  void take_tasks(std::mutex& mutex) {
    try {
      take_tasks();
    } catch (...) {
      next.store(count, std::memory_order_relaxed);
      std::lock_guard<std::mutex> lock(mutex);
      if (!failure) failure = std::current_exception();
    }
  }
};

// The helper threads of the process and the steps they may join. Made once
// and never destroyed: helpers may still wait in it while the process exits.
class Helpers {
 public:
  void run(size_t count, size_t helpers, Call call, const void* task) {
    Step step;
    step.call = call;
    step.task = task;
    step.count = count;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      start(helpers);
      step.wanted = helpers;
      step.open = true;
      Step** end = &open_;
      while (*end) end = &(*end)->later;
      *end = &step;
    }
    for (size_t i = 0; i < helpers; ++i) wake_.notify_one();
    try {
      call(task, 0);
    } catch (...) {
      step.next.store(count, std::memory_order_relaxed);
      std::lock_guard<std::mutex> lock(mutex_);
      step.failure = std::current_exception();
    }
    step.take_tasks(mutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (step.open) close(step);
    // The step lives on this stack: it is left only once no helper is in it,
    // whatever a task threw, and the exception is then the caller's.
    finished_.wait(lock, [&step] { return step.active == 0; });
    if (step.failure) std::rethrow_exception(step.failure);
  }

  int started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(threads_);
  }

 private:
  // Starts helpers until there are `helpers`, unless the system has refused
  // one before: then the ones there are share every step. Under the mutex.
  void start(size_t helpers) {
    if (threads_ >= helpers || refused_) return;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
      refused_ = true;
      return;
    }
    (void)pthread_attr_setstacksize(&attr, helper_stack);  // the default size if refused
    // The helpers take no signal sent to the process (an interrupt, say):
    // the caller's threads do, as they would without helpers. A helper
    // starts with the mask of the thread that starts it.
    sigset_t blocked, previous;
    sigfillset(&blocked);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&blocked, fault);
    const bool masked = pthread_sigmask(SIG_BLOCK, &blocked, &previous) == 0;
    while (threads_ < helpers) {
      pthread_t thread;
      // The new helper waits for the mutex held here before it looks for work.
      if (pthread_create(&thread, &attr, &Helpers::start_helper, this) != 0) {
        refused_ = true;
        break;
      }
      pthread_detach(thread);
      ++threads_;
    }
    if (masked) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attr);
  }

  static void* start_helper(void* helpers) {
    static_cast<Helpers*>(helpers)->help();
    return nullptr;
  }

  // Takes `step` out of the open list. Under the mutex.
  void close(Step& step) {
    for (Step** s = &open_; *s; s = &(*s)->later) {
      if (*s == &step) {
        *s = step.later;
        break;
      }
    }
    step.open = false;
  }

  [[noreturn]] void help() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return open_ != nullptr; });
      Step& step = *open_;
      // A step whose tasks are all taken has no use for more helpers.
      if (--step.wanted == 0 || step.next.load(std::memory_order_relaxed) >= step.count) close(step);
      ++step.active;
      lock.unlock();
      step.take_tasks(mutex_);
      lock.lock();
      if (--step.active == 0) finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  size_t threads_ = 0;    // under the mutex
  bool refused_ = false;  // under the mutex
  Step* open_ = nullptr;  // under the mutex: the steps that still take helpers, oldest first
};

// The process's helpers. A child made by fork has none of the parent's
// threads: it leaves the parent's to themselves and starts its own.
struct ProcessHelpers {
  std::mutex mutex;
  Helpers* helpers = nullptr;  // under the mutex
};

ProcessHelpers& process_helpers() {
  static ProcessHelpers* const p = [] {
    auto* made = new ProcessHelpers;
    // The mutex is held across the fork, so that the child's copy is in a
    // state it can use: held by the forking thread, which goes on in both.
    (void)pthread_atfork([] { process_helpers().mutex.lock(); }, [] { process_helpers().mutex.unlock(); },
                         [] {
                           ProcessHelpers& h = process_helpers();
                           h.helpers = nullptr;  // its threads are not in this process; it is left as it is
                           h.mutex.unlock();
                         });
    return made;
  }();
  return *p;
}

Helpers& helpers() {
  ProcessHelpers& p = process_helpers();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (!p.helpers) p.helpers = new Helpers;
  return *p.helpers;
}

}  // namespace

void WorkerPool::run_step(size_t count, size_t helpers_wanted, Call call, const void* task) {
  helpers().run(count, helpers_wanted, call, task);
}

int WorkerPool::helpers_started() { return helpers().started(); }

}  // namespace tolm
