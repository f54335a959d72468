// SPDX-License-Identifier: BSD-3-Clause
// Many files at once (--out-dir): every input into the folder, whole files
// spread over the threads.
#pragma once

#include "cli/command_line.h"
#include "cli/console.h"

namespace tolm::cli {

// Images of this many pixels or more get every thread for their encode or
// decode, the others one thread each, several files at a time.
inline constexpr uint64_t large_image_pixels = uint64_t{1} << 21;

// Converts line.inputs into line.outputs. `interactive`: the console is a
// terminal, which shows one progress line for the batch. A failed file
// does not stop the others; the failures are listed at the end, before the
// closing line and a summary of the files. Returns the exit status: 1 if
// any file failed.
int run_batch(const CommandLine& line, Console& console, bool interactive);

}  // namespace tolm::cli
