// SPDX-License-Identifier: BSD-3-Clause
#include "cli/batch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/jobs.h"
#include "cli/settled.h"
#include "cli/texts.h"

namespace tolm::cli {

// Waits in two stages: first until no large image is queued, then for the threads themselves. With
// 4 threads and 3 small images running, a large one waits for free_ to climb from 1 to 4, and
// small ones arriving meanwhile stop at the first wait.
int ThreadGate::claim(uint64_t pixels) {
  std::unique_lock lock(mutex_);
  // With a single thread in all, a large image takes the one-thread path, as both paths would hand
  // out 1.
  const bool large = pixels >= large_image_pixels && all_ > 1;
  changed_.wait(lock, [&] { return !large_waiting_; });
  if (large) {
    large_waiting_ = true;
    changed_.wait(lock, [&] { return free_ == all_; });
    // Clearing the flag needs no notify: free_ drops to 0 under the same lock, so nobody could
    // start before the next release wakes them.
    large_waiting_ = false;
    free_ = 0;
    return all_;
  }
  changed_.wait(lock, [&] { return free_ > 0 && !large_waiting_; });
  --free_;
  return 1;
}

void ThreadGate::release(int threads) {
  {
    std::lock_guard lock(mutex_);
    free_ += threads;
  }
  // The waiters have different conditions, so all are woken: a single wake-up could go to one that
  // still can't proceed.
  changed_.notify_all();
}

namespace {

std::string quoted(const std::string& name) { return "'" + name + "'"; }

}  // namespace

int run_batch(const CommandLine& given, Console& console, bool interactive) {
  const bool encoding = given.command == Command::encode;
  const size_t count = given.inputs.size();
  // Reading takes one thread per file; the gate gives the encode or decode
  // its threads once the image's size is known.
  CommandLine line = given;
  const int threads = resolved_threads(line.options.threads);
  line.options.threads = 1;
  ThreadGate gate(threads);
  std::vector<FileOutcome> outcomes(count);
  std::atomic<size_t> next{0};
  std::mutex console_mutex;
  size_t finished = 0;
  const auto show = [&](const std::string& text) {
    if (interactive) console.status(text);
  };
  show("  0/" + std::to_string(count) + " files");
  const auto work = [&] {
    // fetch_add gives each index to one worker, so outcomes[i] is written without a lock.
    for (size_t i; (i = next.fetch_add(1)) < count;) {
      FileJob job;
      job.input = line.inputs[i];
      job.output = line.outputs[i];
      // Shared by the two callbacks below, so that release gives back exactly what claim handed
      // out for this file.
      int claimed = 0;
      job.claim_threads = [&](uint64_t pixels) { return claimed = gate.claim(pixels); };
      job.release_threads = [&] { gate.release(claimed); };
      outcomes[i] = encoding ? encode_one(line, job) : decode_one(line, job);
      if (!outcomes[i].status.ok()) settle_failed_output();
      // Guards both the count and the console, so the progress shown never runs backwards.
      std::lock_guard lock(console_mutex);
      ++finished;
      show(std::to_string(finished) + "/" + std::to_string(count) + " files");
    }
  };
  const uint32_t start = clock_ms();
  std::vector<std::thread> workers;
  // The calling thread works too, hence one less: 3 files on 8 threads start 2 helpers. The
  // subtraction is unsigned, so count must be at least 1.
  const size_t helpers = std::min(count, static_cast<size_t>(threads)) - 1;
  for (size_t k = 0; k < helpers; ++k) workers.emplace_back(work);
  work();
  for (std::thread& w : workers) w.join();
  console.end_progress();

  size_t failed = 0;
  uint64_t bytes_in = 0, bytes_out = 0;
  // Notes and failures in the order of the inputs, whatever order the
  // threads took them in.
  for (size_t i = 0; i < count; ++i) {
    const FileOutcome& o = outcomes[i];
    for (const std::string& note : o.notes) console.note(quoted(line.inputs[i]) + ": " + note);
    // A failed file skips the totals below, so the byte counts and the ratio cover converted files
    // only.
    if (!o.status.ok()) {
      ++failed;
      console.error(quoted(line.inputs[i]) + ": " + failure_text(o.status, line.max_pixels));
      continue;
    }
    bytes_in += o.input_bytes;
    bytes_out += o.output_bytes;
    // A missed target is only a note here; the file still counts as converted.
    if (o.searched && !o.searched->met) {
      console.note(quoted(line.inputs[i]) + ": " +
                   unmet_note(line.target_option, line.options.target.kind, *o.searched));
    }
    if (encoding && (line.psnr || line.verbose)) {
      console.line(quoted(line.inputs[i]) + ": " +
                   statistics_line(o.output_bytes, o.pixels, o.fidelity ? &*o.fidelity : nullptr));
    }
    if (o.searched) console.line(quoted(line.inputs[i]) + ": " + quality_line(line.target_option, *o.searched));
  }
  const double seconds = (clock_ms() - start) * 0.001;  // wraps like the millisecond counter
  if (encoding) {
    console.line(encode_closing_line(seconds, compression_ratio(bytes_in, bytes_out)));
  } else {
    console.line(decode_closing_line(seconds));
  }
  console.line(batch_summary_line(count - failed, failed, bytes_in, bytes_out));
  return failed ? exit_failure : exit_success;
}

}  // namespace tolm::cli
