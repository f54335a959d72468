// SPDX-License-Identifier: BSD-3-Clause
// Every text the program writes beside its data: the banner, usage and
// help, the closing and statistics lines, notes, the report of `i`, and what
// a failure says. The wording is the program's; nothing here decides.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tolm/imageio.h"
#include "tolm/inspect.h"
#include "tolm/tolm.h"

namespace tolm::cli {

// Printed first on every run, with its newline.
extern const char* const banner;
// The usage text, and what --help adds after it.
extern const char* const usage_text;
extern const char* const help_text;

// The closing lines, in the program's form, with their newlines.
std::string encode_closing_line(double seconds, double ratio);
std::string decode_closing_line(double seconds);

// "Output= 68584 bytes, 1.499 bpp" and, when given, ", PSNR-Y 34.12 dB,
// PSNR-RGB 33.50 dB", with its newline; the bits are per pixel of the image
// that was read.
std::string statistics_line(uint64_t bytes, uint64_t pixels, const Fidelity* fidelity);

// The --verbose line of the time each stage took, with its newline.
std::string stages_line(const std::vector<std::pair<const char*, double>>& stages);

// "Quality= 62, chosen for --size 50k in 5 encodes", with its newline;
// `option` as the command line gave it.
std::string quality_line(const std::string& option, const TargetReport& report);

// Why a target was not met: "--size 1000 cannot be met: the smallest file,
// at quality 0, is 1530 bytes" (the size of the file the search gave).
std::string unmet_text(const std::string& option, EncodeTarget::Kind kind, const TargetReport& report);

// The note of a target not met, when the nearest file is written.
std::string unmet_note(const std::string& option, EncodeTarget::Kind kind, const TargetReport& report);

// "Files= 9 done, 1 failed, 123 bytes in, 45 bytes out", with its newline.
std::string batch_summary_line(size_t done, size_t failed, uint64_t bytes_in, uint64_t bytes_out);

// The encode's note on standard error when the image loses columns or rows
// to the block grid, or "" when it loses none or too much to be encoded.
std::string crop_note(int32_t width, int32_t height, bool restrain);

// The encode's notes on standard error of what the input held, what of it
// the TLM file keeps (as `carry` chooses) and what it does not, and of the
// orientation applied; one line each, in the order they are printed.
std::vector<std::string> input_notes(const ImageNotes& notes, const MetadataChoice& carry = {}, bool keep_alpha = true);

// The decode's notes of damage found in the file's metadata and of what of
// it the output's format cannot carry.
std::vector<std::string> output_notes(const FileMetadata& metadata, const std::string& output);

// The note of a -T count above what can help, clamped to `most`.
std::string thread_note(int asked, int most);

// What standard error says of a failed command's status, after "TOLM: ":
// its message, or for an image above the pixel limit, what raises the limit.
std::string failure_text(const Status& status, uint64_t max_pixels);

// The report of `i`: the header, the streams and the blocks of a TLM file.
std::string inspect_report(const std::string& path, const FileInfo& info);

}  // namespace tolm::cli
