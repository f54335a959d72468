// SPDX-License-Identifier: BSD-3-Clause
// One file's encode or decode as the command line asks for it, for a single
// file and for each file of a batch alike.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.h"

namespace tolm::cli {

struct FileJob {
  std::string input, output;
  std::function<void(int)> progress;             // may be empty
  std::function<void(const std::string&)> note;  // "note: ..." lines; empty: kept in the outcome
  // The threads for the work on an image of this many pixels, once they are
  // known (a batch shares its threads out here); given back by release.
  // Empty: the command line's thread count.
  std::function<int(uint64_t pixels)> claim_threads;
  std::function<void()> release_threads;
};

struct FileOutcome {
  Status status;
  uint64_t input_bytes = 0, output_bytes = 0;
  uint64_t pixels = 0;  // of the image read, or decoded
  std::optional<Fidelity> fidelity;
  std::optional<TargetReport> searched;                // what a target's search chose
  std::vector<std::pair<const char*, double>> stages;  // seconds
  std::vector<std::string> notes;                      // "note: ..." lines, when FileJob::note is empty
};

FileOutcome encode_one(const CommandLine& line, const FileJob& job);
FileOutcome decode_one(const CommandLine& line, const FileJob& job);

// Seconds on a monotonic clock.
double clock_seconds();

}  // namespace tolm::cli
