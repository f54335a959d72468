// SPDX-License-Identifier: BSD-3-Clause
// The TOLM command line read into what it asks for: a pure function of the
// arguments, with the option tables (one line per option) that say how.
#pragma once

#include <string>
#include <vector>

#include "cli/command_line.h"

namespace tolm::cli {

// Parses the arguments that follow the program name. The default output name
// is filled in when none is given. "-" is a name: standard input as the
// input, standard output as the output.
CommandLine parse_command_line(const std::vector<std::string>& args);

// What an argument after the command letter is. One that starts with "-"
// is an option. One that starts with "/" is an option when it has an
// option's form ("/", one letter, and for a letter that takes a number an
// optional number: /f, /M, /v3, /W1700); otherwise it is a name when it
// holds a further "/" or a "." (/data/in.bmp, /x.bmp), and an option that is
// ignored, with a warning, when it does not (/tmp, /vx). "/q" is an option of
// an unknown letter. Everything else is a name.
enum class ArgumentKind { option, ignored, name };
ArgumentKind classify_argument(const std::string& arg);

}  // namespace tolm::cli
