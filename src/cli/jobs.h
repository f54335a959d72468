// SPDX-License-Identifier: BSD-3-Clause
// One file's encode or decode as the command line asks for it, for a single
// file and for each file of a batch alike, and the rules both share: the
// threads, what an output may replace, the compression ratio, the clocks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/command_line.h"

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

// The most threads -T may ask for: four per hardware thread, at most 1024.
int most_threads();

// Clamps a thread count above most_threads() and gives the note that says
// so, or "" for a count that stays.
std::string clamp_threads(int& threads);

// Why the command's outputs may not be written from its inputs (one of
// them would replace its input, an image or a TLM file it should not, or
// the name asks for what is not written here), before any work; a failure
// the write alone can tell is left to it.
Status check_command_outputs(const CommandLine& line);

// The output's size as a percentage of the input's, as the closing line
// gives it; 0 for no input bytes.
double compression_ratio(uint64_t input_bytes, uint64_t output_bytes);

// Milliseconds on a monotonic clock, as a wrapping 32-bit count; seconds.
uint32_t clock_ms();
double clock_seconds();

}  // namespace tolm::cli
