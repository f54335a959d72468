// SPDX-License-Identifier: BSD-3-Clause
#include "cli/jobs.h"

#include <chrono>

namespace tolm::cli {
namespace {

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
  explicit ClaimedThreads(const FileJob& job) : job_(job) {}
  ~ClaimedThreads() {
    if (claimed_ && job_.release_threads) job_.release_threads();
  }
  ClaimedThreads(const ClaimedThreads&) = delete;
  ClaimedThreads& operator=(const ClaimedThreads&) = delete;
  int claim(uint64_t pixels, int given) {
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

FileOutcome encode_one(const CommandLine& line, const FileJob& job) {
  FileOutcome outcome;
  EncodeOptions options = line.options;
  options.max_pixels = line.max_pixels;
  options.progress = job.progress;
  DecodeOptions decode_options = decode_options_of(line);
  ClaimedThreads threads(job);
  const double started = clock_seconds();
  double read = started, encoded = started, measured = started;
  EncodeFileReport report;
  report.apply_orientation = line.apply_orientation;
  report.carry = line.carry;
  report.image_read = [&](int32_t width, int32_t height) {
    read = clock_seconds();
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
  // To measure the result, search for a target, or choose the threads once
  // the image's size is known, the program makes the file itself from the
  // image read: a plain encode gives the same bytes as encode_file's own.
  const bool measuring = line.psnr || line.verbose;
  if (measuring || line.target.kind != Target::none || job.claim_threads) {
    report.encode = [&](RgbImage& image) -> Result<std::vector<uint8_t>> {
      EncodeOptions o = options;
      o.metadata = chosen_metadata(report.notes, report.carry);
      o.threads = threads.claim(outcome.pixels, options.threads);
      decode_options.threads = o.threads;
      Result<std::vector<uint8_t>> file = std::vector<uint8_t>();
      if (line.target.kind != Target::none) {
        Result<SearchOutcome> found = search_quality(image, o, decode_options, line.target, job.progress);
        if (!found.ok()) return found.status();
        outcome.searched = std::move(found).value();
        if (!outcome.searched->met && line.strict) {
          return Status::error(StatusCode::unsupported,
                               unmet_text(line.target, *outcome.searched) + "; nothing written");
        }
        if (outcome.searched->measured) outcome.fidelity = outcome.searched->fidelity;
        file = std::move(outcome.searched->file);
      } else if (measuring) {
        // A view carries no alpha: an image with alpha is encoded as itself.
        file = image.alpha.empty() ? encode(view_of(image), o) : encode(image, o);
        if (!file.ok()) return file;
      } else {
        // Nothing needs the image after: the encoder may release it as it goes.
        file = encode(std::move(image), o);
        if (!file.ok()) return file;
      }
      encoded = clock_seconds();
      if (measuring && !outcome.fidelity) {
        const Result<RgbImage> decoded = decode(file.value(), decode_options);
        if (!decoded.ok()) return decoded.status();
        outcome.fidelity = measure(image, decoded.value());
      }
      measured = clock_seconds();
      return file;
    };
  }
  outcome.status = encode_file(job.input, job.output, options, &report);
  const double written = clock_seconds();
  if (!report.encode) encoded = measured = read;  // encode_file's own encode and write are one
  outcome.input_bytes = report.input_bytes;
  outcome.output_bytes = report.output_bytes;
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
    options.threads = threads.claim(outcome.pixels, options.threads);
  };
  report.decoded = [&] { decoded = clock_seconds(); };
  outcome.status = decode_file(job.input, job.output, decode_options_of(line), &report);
  const double written = clock_seconds();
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
