// SPDX-License-Identifier: BSD-3-Clause
// Many files at once (--out-dir): every input into the folder, whole files
// spread over the threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "cli/command_line.h"
#include "cli/console.h"

namespace tolm::cli {

// Images of this many pixels or more get every thread for their encode or
// decode, the others one thread each, several files at a time.
inline constexpr uint64_t large_image_pixels = uint64_t{1} << 21;

// The threads of the batch, handed out per file: one for a small image, all
// of them for a large one, which waits until the others give theirs back
// and lets no small one start meanwhile.
class ThreadGate {
 public:
  explicit ThreadGate(int threads) : all_(threads), free_(threads) {}
  // The threads for an image of this many pixels, once they are free.
  int claim(uint64_t pixels);
  void release(int threads);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const int all_;
  int free_;
  bool large_waiting_ = false;
};

// Converts line.inputs into line.outputs. `interactive`: the console is a
// terminal, which shows one progress line for the batch. A failed file
// does not stop the others; the failures are listed at the end, before the
// closing line and a summary of the files. Returns the exit status: 1 if
// any file failed.
int run_batch(const CommandLine& line, Console& console, bool interactive);

}  // namespace tolm::cli
