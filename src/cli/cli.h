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
  // Images of more pixels are refused, read or decoded; 0: no limit.
  uint64_t max_pixels = default_max_pixels;
  bool quiet = false;    // nothing but errors
  bool verbose = false;  // the statistics with PSNR, and the time of each stage
  bool psnr = false;     // the statistics with PSNR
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

// Parses the arguments that follow the program name. The default output name
// is filled in when none is given. "-" is a name: standard input as the
// input, standard output as the output.
CommandLine parse_command_line(const std::vector<std::string>& args);

// True when the command writes its data to standard output ("-", or a name
// for it such as /dev/stdout): its own lines then go to standard error.
bool writes_standard_output(const CommandLine& line);

// What standard error says of a failed command's status, after "TOLM: ":
// its message, or for an image above the pixel limit, what raises the limit.
std::string failure_text(const Status& status, uint64_t max_pixels);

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

// The most threads -T may ask for: four per hardware thread, at most 1024.
int most_threads();

// Clamps a thread count above most_threads() and gives the note that says
// so, or "" for a count that stays.
std::string thread_note(int& threads);

// The encode's note on standard error when the image loses columns or rows
// to the block grid, or "" when it loses none or too much to be encoded.
std::string crop_note(int32_t width, int32_t height, bool restrain);

// The encode's notes on standard error of what the input held that the TLM
// file does not keep, and of the orientation applied; one line each, in the
// order they are printed.
std::vector<std::string> input_notes(const ImageNotes& notes);
// The closing lines, in the program's form, with their newlines.
std::string encode_closing_line(double seconds, double ratio);
std::string decode_closing_line(double seconds);

// Milliseconds on a monotonic clock, as a wrapping 32-bit count.
uint32_t clock_ms();

// The bookkeeping of run_settled(): the command will write `outputs` more
// outputs; one of them has failed.
void expect_outputs(unsigned long outputs);
void settle_failed_output() noexcept;

// True once every output the running command writes is in place, or has
// failed: a stop signal after that no longer changes the exit status.
// Async-signal-safe, for the program's signal handler.
bool run_settled() noexcept;

// Runs the program: banner, command, closing line. Console text goes to `out`,
// error lines to `err`. Returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tolm::cli
