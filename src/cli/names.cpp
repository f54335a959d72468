// SPDX-License-Identifier: BSD-3-Clause
#include "cli/names.h"

#include <map>

#include "tolm/imageio.h"

namespace tolm::cli {
namespace {

// Turns the names on a command line into inputs and outputs, and decides whether the line can be
// run. single_line takes the first name as the input and the second as the output, while
// batch_line derives an output in the folder for each name. Both run check_options before judging
// the names and set the command last, so a refused line keeps the command it came with and carries
// a usage_reason. writes_standard_output is meant for the finished line.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "'" : ", '") + name + "'";
  return text;
}

// The checks of the options that do not depend on the names; false, with
// the reason, when one fails.
bool check_options(CommandLine& line, Command command) {
  if (line.options.target.kind != EncodeTarget::Kind::none && command != Command::encode) {
    // Cuts the option as typed at its first blank: "--size 50k" gives "--size is for e".
    line.usage_reason = line.target_option.substr(0, line.target_option.find(' ')) + " is for e";
  } else if (line.quiet && line.verbose) {
    line.usage_reason = "--quiet and --verbose exclude each other";
  } else if (line.deblock && command != Command::decode) {
    line.usage_reason = "--deblock is for d";
  } else if (line.effort_given < 0) {
    line.usage_reason =
        "the effort of -E must be 1 (fastest) to 9 (smallest files), not " + std::to_string(line.options.effort);
  } else if (line.effort_given > 0 &&
             (command != Command::encode || (line.options.mode != EncoderMode::rate_distortion &&
                                             line.options.target.kind == EncodeTarget::Kind::none))) {
    // Passing takes the encode command with either the rate-distortion mode or a target; a target
    // alone is enough.
    line.usage_reason = "-E sets the effort of the rate-distortion encoder: give it with -Q";
  } else if (line.options.threads < 0) {
    line.usage_reason =
        "the thread count of -T must be 0 (every hardware thread) or more, not " + std::to_string(line.options.threads);
  }
  // A reason already set before the call also makes this false.
  return line.usage_reason.empty();
}

}  // namespace

std::string output_name(Command command, const std::string& input, const std::string& out_dir) {
  const char* extension = command == Command::encode ? ".tlm" : ".bmp";
  if (out_dir.empty()) return input + extension;
  // With the folder "out", encoding "a/b/in.bmp" gives "out/in.bmp.tlm".
  std::string base = input;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Trailing slashes are gone by now, so "a/b/" gives "b"; a lone "/" is left as it is.
  const size_t slash = base.rfind('/');
  if (slash != std::string::npos && slash + 1 < base.size()) base.erase(0, slash + 1);
  // back() is valid here because an empty folder name returned earlier.
  return out_dir + (out_dir.back() == '/' ? "" : "/") + base + extension;
}

CommandLine& batch_line(CommandLine& line, Command command, const std::vector<std::string>& names) {
  if (!check_options(line, command)) return line;
  if (command == Command::inspect) {
    line.usage_reason = "--out-dir is for e and d";
    return line;
  }
  if (names.empty()) {
    line.usage_reason = "no input file";
    return line;
  }
  // Maps each output to the input it comes from, to catch two inputs that would share one, such as
  // x/a.bmp and y/a.bmp.
  std::map<std::string, std::string> written_from;
  for (const std::string& input : names) {
    if (input == standard_stream) {
      line.usage_reason = "standard input cannot be one of the inputs of --out-dir";
      return line;
    }
    const std::string output = output_name(command, input, line.out_dir);
    const auto [at, fresh] = written_from.emplace(output, input);
    // emplace leaves an existing entry alone, so the message can name the earlier input; the same
    // name given twice is refused too.
    if (!fresh) {
      line.usage_reason = "'" + at->second + "' and '" + input + "' would both be written to '" + output + "'";
      return line;
    }
    // The two lists run in parallel: the same index pairs an input with its output. A later
    // refusal leaves them partly filled, so go by the command.
    line.inputs.push_back(input);
    line.outputs.push_back(output);
  }
  line.command = command;
  return line;
}

CommandLine& single_line(CommandLine& line, Command command, const std::vector<std::string>& names) {
  std::vector<std::string> extra_names;
  for (const std::string& name : names) {
    if (!line.has_input) {
      line.input = name;
      line.has_input = true;
    } else if (command == Command::inspect || line.has_output) {
      // inspect writes no output, so its second name is already one too many.
      extra_names.push_back(name);
    } else {
      line.output = name;
      line.has_output = true;
    }
  }
  if (!check_options(line, command)) return line;
  if (!line.has_input) {
    line.usage_reason = "no input file";
    return line;
  }
  if (!extra_names.empty()) {
    const bool inputs = command == Command::inspect;
    // Puts the accepted name in front, so that "e a b c" lists both 'b' and 'c'.
    extra_names.insert(extra_names.begin(), inputs ? line.input : line.output);
    line.usage_reason =
        std::string(inputs ? "more than one input name: " : "more than one output name: ") + quoted_list(extra_names);
    return line;
  }
  if (command == Command::decode && line.has_output) {
    line.usage_reason = output_name_refusal(line.output, OutputKind::image);
    if (!line.usage_reason.empty()) return line;
  }
  // Without this check the default output would be a file named "-.tlm" or "-.bmp".
  if (line.input == standard_stream && !line.has_output && command != Command::inspect) {
    line.usage_reason = "name the output (- for standard output) when the input is standard input";
    return line;
  }
  line.command = command;
  if (!line.has_output && command != Command::inspect) line.output = output_name(command, line.input, "");
  return line;
}

bool writes_standard_output(const CommandLine& line) {
  // A batch writes into its folder, so it does not count even though its output field is empty.
  if ((line.command != Command::encode && line.command != Command::decode) || !line.inputs.empty()) return false;
  return line.output == standard_stream || same_file(line.output, "/dev/stdout");
}

}  // namespace tolm::cli
