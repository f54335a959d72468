// SPDX-License-Identifier: BSD-3-Clause
// The names of a command line: the input and output of one file, or the
// inputs of a batch with the outputs they give in its folder.
#pragma once

#include <string>
#include <vector>

#include "cli/command_line.h"

namespace tolm::cli {

// The output a command gives an input when none is named: the input's name
// with .tlm (encode) or .bmp (decode) added, or with --out-dir its base name
// so in the folder.
std::string output_name(Command command, const std::string& input, const std::string& out_dir);

// Takes the names of one file's command (the input, then the output; the
// default output when none is named) or of a batch (every name an input),
// with the checks of the options that do not depend on them: the line's
// command set, or its usage_reason.
CommandLine& single_line(CommandLine& line, Command command, const std::vector<std::string>& names);
CommandLine& batch_line(CommandLine& line, Command command, const std::vector<std::string>& names);

// True when the command writes its data to standard output ("-", or a name
// for it such as /dev/stdout): its own lines then go to standard error.
bool writes_standard_output(const CommandLine& line);

}  // namespace tolm::cli
