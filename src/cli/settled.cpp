// SPDX-License-Identifier: BSD-3-Clause
#include "cli/settled.h"

#include <atomic>
#include <climits>

#include "tolm/imageio.h"

namespace tolm::cli {
namespace {

// run_settled() is true once completed_outputs() and the outputs settled
// otherwise (failed) reach settled_at: set before a command's first output,
// never reached before.
std::atomic<unsigned long> settled_at{ULONG_MAX};
std::atomic<unsigned long> settled_otherwise{0};

}  // namespace

void expect_outputs(unsigned long outputs) {
  settled_otherwise.store(0);
  settled_at.store(completed_outputs() + outputs);
}

void settle_failed_output() noexcept { settled_otherwise.fetch_add(1); }

bool run_settled() noexcept {
  const unsigned long target = settled_at.load();
  return target != ULONG_MAX && completed_outputs() + settled_otherwise.load() >= target;
}

}  // namespace tolm::cli
