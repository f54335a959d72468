// SPDX-License-Identifier: BSD-3-Clause
// The search for the rate-distortion quality that meets a target: the best
// quality within a size, or the smallest file of at least a PSNR.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/measure.h"
#include "tolm/tolm.h"

namespace tolm::cli {

struct Target {
  enum Kind : uint8_t { none, size, bits_per_pixel, psnr };
  Kind kind = none;
  double value = 0;    // bytes, bits per pixel or dB
  std::string option;  // as the command line gave it ("--size 50k"), for messages
};

// The most encodes a search makes.
inline constexpr int most_encodes = 8;

struct SearchOutcome {
  bool met = false;  // else `file` is the nearest the search found
  int quality = 0;
  int encodes = 0;
  std::vector<uint8_t> file;
  bool measured = false;  // `fidelity` is the file's
  Fidelity fidelity;
};

// Searches the quality 0..100 of the rate-distortion encoder (the other
// options as given) with at most most_encodes encodes. Size and PSNR rise
// with the quality, so the search keeps the highest quality known to fit a
// size and the lowest known to reach a PSNR, and narrows the gap between it
// and the nearest quality known to miss: from the second encode on it
// aims where the encodes so far put the target (the logarithm of the size,
// and the PSNR, run nearly straight over the quality), and halves the gap
// when that aim falls outside it. `progress` hears 0..99 over the whole
// search.
Result<SearchOutcome> search_quality(const RgbImage& image, const EncodeOptions& options,
                                     const DecodeOptions& decode_options, const Target& target,
                                     const std::function<void(int)>& progress);

// What the target is for an image of this many pixels, in its own unit:
// bytes for a size (and bits per pixel), dB for a PSNR.
double target_value(const Target& target, uint64_t pixels);

// "Quality= 62, chosen for --size 50k in 5 encodes", with its newline.
std::string quality_line(const Target& target, const SearchOutcome& outcome);

// Why a target was not met: "--size 1000 cannot be met: the smallest file,
// at quality 0, is 1530 bytes".
std::string unmet_text(const Target& target, const SearchOutcome& outcome);

// Reads the value of --size (bytes, with k for thousands or M for millions),
// --bpp or --target-psnr; false for anything but a positive number.
bool parse_target_value(Target::Kind kind, const std::string& text, double& value);

}  // namespace tolm::cli
