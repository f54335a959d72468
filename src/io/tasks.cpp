// SPDX-License-Identifier: BSD-3-Clause
#include "io/tasks.h"

#include <new>

namespace tolm {

namespace {

// The helpers' tasks need little stack. A small one is also one the C
// library keeps for the next thread when a pool ends (it keeps some tens of
// megabytes of them), where it would give back each stack of the default
// 8 MiB, at some tens of microseconds a thread.
constexpr size_t helper_stack = size_t{1} << 20;

}  // namespace

WorkerPool::WorkerPool(int threads) {
  const size_t helpers = static_cast<size_t>(std::max(threads, 1) - 1);
  if (helpers == 0) return;
  try {
    helper_ids_.reserve(helpers);
    helpers_.reserve(helpers);
  } catch (const std::bad_alloc&) {
    return;  // no helpers: the calling thread does every step
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  (void)pthread_attr_setstacksize(&attr, helper_stack);  // the default size if refused
  for (size_t i = 0; i < helpers; ++i) {
    helper_ids_.push_back({this, i});
    pthread_t thread;
    // A helper that cannot be started leaves its share to the others.
    if (pthread_create(&thread, &attr, &WorkerPool::start_helper, &helper_ids_.back()) != 0) break;
    helpers_.push_back(thread);
  }
  pthread_attr_destroy(&attr);
}

void* WorkerPool::start_helper(void* helper) {
  const Helper& h = *static_cast<const Helper*>(helper);
  h.pool->help(h.id);
  return nullptr;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (pthread_t t : helpers_) pthread_join(t, nullptr);
}

void WorkerPool::take_tasks() {
  for (size_t k; (k = next_.fetch_add(1, std::memory_order_relaxed)) < count_;) call_(task_, k);
}

void WorkerPool::run_step(size_t count, size_t helpers, Call call, const void* task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    call_ = call;
    task_ = task;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    helping_ = helpers;
    busy_ = helpers;
    ++step_;
  }
  wake_.notify_all();
  take_tasks();
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [this] { return busy_ == 0; });
}

void WorkerPool::help(size_t id) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || step_ != seen; });
    if (stop_) return;
    seen = step_;
    if (id >= helping_) continue;  // not needed in this step
    lock.unlock();
    take_tasks();
    lock.lock();
    if (--busy_ == 0) finished_.notify_one();
  }
}

}  // namespace tolm
