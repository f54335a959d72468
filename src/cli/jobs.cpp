// SPDX-License-Identifier: BSD-3-Clause
#include "cli/jobs.h"

#include <algorithm>
#include <chrono>

#include "cli/texts.h"
#include "tolm/imageio.h"

namespace tolm::cli {
namespace {

// Carries out one encode or decode and gathers what happened into a FileOutcome. encode_one and
// decode_one hand the library a report whose callbacks stamp the clock between stages, pass notes
// on and claim threads once the image size is known. ClaimedThreads returns such a claim when the
// job's function ends, whichever way it ends. Notes go to the job's own function when it has one
// and are otherwise kept in the outcome. clamp_threads and check_command_outputs serve the caller
// before a job starts.
DecodeOptions decode_options_of(const CommandLine& line) {
  DecodeOptions o;
  o.max_pixels = line.max_pixels;
  o.threads = line.options.threads;
  o.deblock = line.deblock;
  o.keep_alpha = line.options.keep_alpha;
  return o;
}

// Holds the threads a job claimed until it is done with them.
class ClaimedThreads {
 public:
  // Keeps a reference, not a copy, so the job must outlive this object.
  explicit ClaimedThreads(const FileJob& job) : job_(job) {}
  ~ClaimedThreads() {
    // Releases only after a claim, so a job that ends before its size is known gives nothing back.
    if (claimed_ && job_.release_threads) job_.release_threads();
  }
  // A copy would release the same claim a second time.
  ClaimedThreads(const ClaimedThreads&) = delete;
  ClaimedThreads& operator=(const ClaimedThreads&) = delete;
  int claim(uint64_t pixels, int given) {
    // Without a claim function, or on a second call, the given count comes back unchanged.
    if (!job_.claim_threads || claimed_) return given;
    claimed_ = true;
    return job_.claim_threads(pixels);
  }

 private:
  const FileJob& job_;
  bool claimed_ = false;
};

}  // namespace

double clock_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

uint32_t clock_ms() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  // The cast drops the high bits, so the count wraps about every 49.7 days; use only unsigned
  // differences of it.
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// A default count of 8 allows 32 threads; from 256 on the limit stays at 1024.
int most_threads() { return std::min(4 * default_thread_count(), 1024); }

std::string clamp_threads(int& threads) {
  // Four threads are within the limit anywhere: the CPUs are not looked at.
  if (threads <= 4 || threads <= most_threads()) return "";
  // Made before the count is overwritten, since it takes the number that was asked for.
  const std::string note = thread_note(threads, most_threads());
  threads = most_threads();
  return note;
}

Status check_command_outputs(const CommandLine& line) {
  const OutputKind kind = line.command == Command::encode ? OutputKind::tlm : OutputKind::image;
  // A filled input list marks a batch, whose outputs are checked as a whole against its inputs.
  if (!line.inputs.empty()) return check_outputs(line.inputs, line.outputs, kind);
  if (line.command != Command::encode && line.command != Command::decode) return Status();
  Status refused = check_output(line.input, line.output, kind);
  // What only the write can tell (a folder that cannot be written) the
  // file job reports.
  return refused.code() == StatusCode::invalid_argument ? refused : Status();
}

double compression_ratio(uint64_t input_bytes, uint64_t output_bytes) {
  if (input_bytes == 0) return 0.0;
  // 200000 bytes read and 50000 written give 25.
  return 100.0 * static_cast<double>(output_bytes) * (1.0 / static_cast<double>(input_bytes));
}

FileOutcome encode_one(const CommandLine& line, const FileJob& job) {
  FileOutcome outcome;
  // A copy, because the line is const and may serve other files of a batch.
  EncodeOptions options = line.options;
  options.max_pixels = line.max_pixels;
  options.progress = job.progress;
  TargetReport target;
  // Points at this call's local, which encode_file fills before it returns.
  if (options.target.kind != EncodeTarget::Kind::none) options.target_report = &target;
  ClaimedThreads threads(job);
  const double started = clock_seconds();
  // Every stamp begins at the start time, so one whose callback does not run still has a value.
  double read = started, encoded = started, measured = started;
  EncodeFileReport report;
  report.apply_orientation = line.apply_orientation;
  report.carry = line.carry;
  report.measure = line.psnr || line.verbose;
  report.image_read = [&](int32_t width, int32_t height) {
    read = clock_seconds();
    // Widened before multiplying, so that large dimensions do not overflow 32 bits.
    outcome.pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    std::vector<std::string> notes = input_notes(report.notes, line.carry, line.options.keep_alpha);
    const std::string crop = line.options.keep_size ? "" : crop_note(width, height, line.options.restrain);
    if (!crop.empty()) notes.push_back(crop);
    for (std::string& note : notes) {
      if (job.note) {
        job.note(note);
      } else {
        outcome.notes.push_back(std::move(note));
      }
    }
  };
  report.before_encode = [&](int32_t, int32_t, EncodeOptions& o) {
    // Relies on image_read having run first, as that sets the pixel count the claim is based on.
    o.threads = threads.claim(outcome.pixels, o.threads);
  };
  // Sets both stamps, so the measure stage is 0 seconds when after_measure does not follow.
  report.encoded = [&] { encoded = measured = clock_seconds(); };
  report.after_measure = [&] { measured = clock_seconds(); };
  outcome.status = encode_file(job.input, job.output, options, &report);
  const double written = clock_seconds();
  // No encodes means no search took place, for example because reading failed first; searched then
  // stays empty.
  if (target.encodes > 0) outcome.searched = target;
  if (!outcome.status.ok() && outcome.searched && !target.met && options.target.strict) {
    // A strict target that was missed keeps its status code but gets a text naming the option as
    // typed.
    outcome.status = Status::error(outcome.status.code(),
                                   unmet_text(line.target_option, options.target.kind, target) + "; nothing written");
  }
  // A PSNR target's search measures its file: the statistics show it.
  if (report.measured) {
    outcome.fidelity = report.fidelity;
  } else if (outcome.searched && target.measured) {
    outcome.fidelity = target.fidelity;
  }
  outcome.input_bytes = report.input_bytes;
  outcome.output_bytes = report.output_bytes;
  // Stamps of 0, 1, 3, 3 and 3.5 seconds give read 1, encode 2, measure 0 and write 0.5.
  outcome.stages = {{"read", read - started},
                    {"encode", encoded - read},
                    {"measure", measured - encoded},
                    {"write", written - measured}};
  return outcome;
}

FileOutcome decode_one(const CommandLine& line, const FileJob& job) {
  FileOutcome outcome;
  ClaimedThreads threads(job);
  const double started = clock_seconds();
  double read = started, decoded = started;
  DecodeFileReport report;
  report.before_decode = [&](int32_t width, int32_t height, DecodeOptions& options) {
    read = clock_seconds();
    for (std::string& note : output_notes(report.metadata, job.output)) {
      if (job.note) {
        job.note(note);
      } else {
        outcome.notes.push_back(std::move(note));
      }
    }
    outcome.pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    // Without a claim the count stays what decode_options_of took from the command line.
    options.threads = threads.claim(outcome.pixels, options.threads);
  };
  report.decoded = [&] { decoded = clock_seconds(); };
  outcome.status = decode_file(job.input, job.output, decode_options_of(line), &report);
  const double written = clock_seconds();
  // These notes are passed on after decode_file returns, whether or not it succeeded.
  for (const std::string& line_text : report.notes) {
    if (job.note) {
      job.note("note: " + line_text);
    } else {
      outcome.notes.push_back("note: " + line_text);
    }
  }
  outcome.input_bytes = report.input_bytes;
  outcome.output_bytes = report.output_bytes;
  outcome.stages = {{"read", read - started}, {"decode", decoded - read}, {"write", written - decoded}};
  return outcome;
}

}  // namespace tolm::cli
