// SPDX-License-Identifier: BSD-3-Clause
#include "cli/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>

#include "cli/batch.h"
#include "cli/cli.h"
#include "cli/console.h"
#include "cli/jobs.h"
#include "cli/names.h"
#include "cli/settled.h"
#include "cli/texts.h"
#include "tolm/imageio.h"
#include "tolm/version.h"

namespace tolm::cli {
namespace {

// The usage text and why it is shown.
int usage(Console& console, const std::string& reason) {
  console.line(usage_text);
  // The reason goes out as an error, so it shows under --quiet, when the usage text does not.
  console.error(reason);
  return exit_usage;
}

// A batch, once its folder and every output are checked, before any file is read.
int run_batch_command(CommandLine& line, Console& console) {
  struct stat folder {};
  // stat follows symbolic links, so a link to a folder is accepted.
  if (::stat(line.out_dir.c_str(), &folder) != 0) {
    console.error("--out-dir '" + line.out_dir + "': " + std::strerror(errno));
    return exit_failure;
  }
  if (!S_ISDIR(folder.st_mode)) {
    console.error("--out-dir '" + line.out_dir + "': not a folder");
    return exit_failure;
  }
  // A refused output ends as a usage error with status 2, unlike the folder failures above, which
  // give 1.
  if (const Status refused = check_command_outputs(line); !refused.ok()) return usage(console, refused.message());
  expect_outputs(line.inputs.size());
  // Changes the line in place, so run_batch sees the clamped count.
  if (const std::string note = clamp_threads(line.options.threads); !note.empty()) console.note(note);
  return run_batch(line, console, ::isatty(STDOUT_FILENO) != 0);
}

int run_inspect(const CommandLine& line, Console& console) {
  Result<FileInfo> info = inspect_file(line.input, line.max_pixels);
  if (!info.ok()) {
    console.error(failure_text(info.status(), line.max_pixels));
    return exit_failure;
  }
  console.line(inspect_report(line.input, info.value()));
  return exit_success;
}

int run_encode(const CommandLine& line, Console& console, const FileJob& job, uint32_t start) {
  const FileOutcome outcome = encode_one(line, job);
  // Comes before the status check, so that an error also starts on a line of its own.
  console.end_progress();
  if (!outcome.status.ok()) {
    // Goes with the one output run_single announced through expect_outputs; run_decode does the
    // same on failure.
    settle_failed_output();
    console.error(failure_text(outcome.status, line.max_pixels));
    return exit_failure;
  }
  const uint32_t elapsed = clock_ms() - start;  // wraps like the millisecond counter
  // The encode succeeded here, so a missed target is only worth a note; a failed encode has
  // already returned.
  if (outcome.searched && !outcome.searched->met) {
    console.note(unmet_note(line.target_option, line.options.target.kind, *outcome.searched));
  }
  // The sizes of what was read and written, not of whatever the paths hold now.
  console.line(encode_closing_line(elapsed * 0.001, compression_ratio(outcome.input_bytes, outcome.output_bytes)));
  // A null pointer leaves the PSNR part out of the line.
  console.line(statistics_line(outcome.output_bytes, outcome.pixels, outcome.fidelity ? &*outcome.fidelity : nullptr));
  if (outcome.searched) console.line(quality_line(line.target_option, *outcome.searched));
  if (line.verbose) console.line(stages_line(outcome.stages));
  return exit_success;
}

int run_decode(const CommandLine& line, Console& console, const FileJob& job, uint32_t start) {
  const FileOutcome outcome = decode_one(line, job);
  // Unsigned subtraction holds across one wrap: a start of 4294967000 and an end of 704 give 1000
  // ms.
  const uint32_t elapsed = clock_ms() - start;
  // Written before the status is looked at, so a failed decode shows it too; run_encode closes
  // only after success.
  console.line(decode_closing_line(elapsed * 0.001));
  if (!outcome.status.ok()) {
    settle_failed_output();
    console.error(failure_text(outcome.status, line.max_pixels));
    return exit_failure;
  }
  if (line.verbose) console.line(stages_line(outcome.stages));
  return exit_success;
}

// One file, once its output is checked.
int run_single(CommandLine& line, Console& console, bool data_out) {
  // data_out is true only for encode and decode, so the message needs just two words to choose
  // from, and inspect may print to a terminal.
  if (data_out && ::isatty(STDOUT_FILENO)) {
    console.error(std::string("not writing ") + (line.command == Command::encode ? "compressed" : "image") +
                  " data to a terminal; redirect standard output or name an output file");
    return exit_failure;
  }
  if (const Status refused = check_command_outputs(line); !refused.ok()) return usage(console, refused.message());
  // inspect leaves here because it has no output to announce and uses no thread count.
  if (line.command == Command::inspect) return run_inspect(line, console);
  expect_outputs(1);
  if (const std::string note = clamp_threads(line.options.threads); !note.empty()) console.note(note);
  // Taken after the checks, so the time shown covers the job alone.
  const uint32_t start = clock_ms();
  // claim_threads stays empty, so the job works with the line's thread count, clamped just above.
  FileJob job;
  job.input = line.input;
  job.output = line.output;
  // Both functions hold the console by reference, which is sound because the job ends within this
  // call.
  job.progress = [&console](int percent) { console.progress(percent); };
  job.note = [&console](const std::string& note) { console.note(note); };
  return line.command == Command::encode ? run_encode(line, console, job, start)
                                         : run_decode(line, console, job, start);
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& standard_out, std::ostream& err) {
  CommandLine line = parse_command_line(args);
  // With the data on standard output, the program's own lines go to
  // standard error.
  const bool data_out = writes_standard_output(line);
  std::ostream& out = data_out ? err : standard_out;
  // --quiet holds even when the line is refused before it is read.
  const bool quiet =
      line.quiet || (line.command == Command::usage && std::find(args.begin(), args.end(), "--quiet") != args.end());
  // help and version print their text even with --quiet, since that text is all they were asked
  // for.
  Console console(out, err, quiet && line.command != Command::help && line.command != Command::version);
  console.line(banner);
  // Unknown options are only reported; the command still runs.
  for (const std::string& option : line.unknown_options) console.note("ignoring unknown option '" + option + "'");
  for (const std::string& note : line.notes) console.note(note);
  switch (line.command) {
    case Command::help: console.line(std::string(usage_text) + help_text); return exit_success;
    case Command::version: console.line(std::string("TOLM ") + version() + "\n"); return exit_success;
    // Covers every refused line, as parsing then leaves the command at usage; the exit status is
    // 2.
    case Command::usage: return usage(console, line.usage_reason);
    default: break;
  }
  // batch_line fills the input list and single_line leaves it empty, so the list tells the two
  // apart.
  return line.inputs.empty() ? run_single(line, console, data_out) : run_batch_command(line, console);
}

}  // namespace tolm::cli
