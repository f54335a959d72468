// SPDX-License-Identifier: BSD-3-Clause
// Whether a stop signal still changes the run's outcome: the bookkeeping of
// the outputs a command writes, read by the program's signal handler.
#pragma once

namespace tolm::cli {

// The command will write `outputs` more outputs; one of them has failed.
void expect_outputs(unsigned long outputs);
void settle_failed_output() noexcept;

// True once every output the running command writes is in place, or has
// failed: a stop signal after that no longer changes the exit status.
// Async-signal-safe, for the program's signal handler.
bool run_settled() noexcept;

}  // namespace tolm::cli
