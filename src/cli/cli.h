// The TOLM command line: argument parsing and the run of one command.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "tolm/imageio.h"
#include "tolm/tolm.h"

namespace tolm::cli {

enum class Command { usage, encode, decode };

struct CommandLine {
  Command command = Command::usage;
  std::string input;
  std::string output;
  bool has_input = false;
  bool has_output = false;
  EncodeOptions options;
  // Why the usage text is shown (empty when it is not).
  std::string usage_reason;
};

// Exit statuses of the program.
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

// Parses the arguments that follow the program name. The default output name
// is filled in when none is given.
CommandLine parse_command_line(const std::vector<std::string>& args);

// Reads an option's number as the program always has: leading blanks, one
// sign, then digits up to the first other character; no digits give 0.
// Values beyond the int range saturate.
int parse_option_number(const std::string& text);

// Runs the program: banner, command, closing line. Console text goes to `out`,
// error lines to `err`. Returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tolm::cli
