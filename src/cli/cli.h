// SPDX-License-Identifier: BSD-3-Clause
// The TOLM command line: argument parsing and the run of one command.
#pragma once

#include <iosfwd>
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
  // Arguments taken as options whose letter is unknown, in the order given.
  std::vector<std::string> unknown_options;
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

// What an argument after the command letter is. One that starts with "-"
// is an option. One that starts with "/" is an option when it has an
// option's form ("/", one letter, and for a letter that takes a number an
// optional number: /f, /M, /v3, /W1700); otherwise it is a name when it
// holds a further "/" or a "." (/data/in.bmp, /x.bmp), and an option that is
// ignored, with a warning, when it does not (/tmp, /vx). "/q" is an option of
// an unknown letter. Everything else is a name.
enum class ArgumentKind { option, ignored, name };
ArgumentKind classify_argument(const std::string& arg);

// The encode's note on standard error when the image loses columns or rows
// to the block grid, or "" when it loses none or too much to be encoded.
std::string crop_note(int32_t width, int32_t height, bool restrain);

// The encode's notes on standard error of what the input held that the TLM
// file does not keep, and of the orientation applied; one line each, in the
// order they are printed.
std::vector<std::string> input_notes(const ImageNotes& notes);

// Runs the program: banner, command, closing line. Console text goes to `out`,
// error lines to `err`. Returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tolm::cli
