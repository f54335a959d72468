// SPDX-License-Identifier: BSD-3-Clause
// What a command line asks for, as the program reads it: the command, its
// names and options. Plain data, filled by parse_command_line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tolm/imageio.h"
#include "tolm/tolm.h"

namespace tolm::cli {

enum class Command { usage, help, version, encode, decode, inspect };

struct CommandLine {
  Command command = Command::usage;
  std::string input;
  std::string output;
  bool has_input = false;
  bool has_output = false;
  EncodeOptions options;
  // False with --no-orient: a JPEG input keeps its stored pixel order.
  bool apply_orientation = true;
  // --metadata: what of the input's metadata the file carries.
  MetadataChoice carry = MetadataChoice::all();
  // Images of more pixels are refused, read or decoded; 0: no limit.
  uint64_t max_pixels = default_max_pixels;
  bool quiet = false;    // nothing but errors
  bool verbose = false;  // the statistics with PSNR, and the time of each stage
  bool psnr = false;     // the statistics with PSNR
  int effort_given = 0;  // the n of -En, 0 when none was given
  bool deblock = false;  // --deblock: the decode smooths the block edges
  // --size, --bpp or --target-psnr as given ("--size 50k"), for messages;
  // the target itself is in `options`.
  std::string target_option;
  // With --out-dir: the folder, and every input with the output it gives.
  std::string out_dir;
  std::vector<std::string> inputs, outputs;
  // Arguments taken as options whose letter is unknown, in the order given.
  std::vector<std::string> unknown_options;
  // Notes on how options were read ("note: '-mt' is read as -M, the
  // thorough search"), in the order given.
  std::vector<std::string> notes;
  // Why the usage text is shown (empty when it is not).
  std::string usage_reason;
};

// The name of standard input (as the input) and standard output (as the
// output), as the library's file front ends take it.
inline constexpr const char* standard_stream = "-";

// Exit statuses of the program.
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

}  // namespace tolm::cli
