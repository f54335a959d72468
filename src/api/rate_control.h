// SPDX-License-Identifier: BSD-3-Clause
// The search for the rate-distortion quality that meets a target, over an
// encoder it is given, so that its rules can be held apart from the codec.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "tolm/tolm.h"

namespace tolm {

// One encode of the search: the file, and its fidelity when it was measured
// (a PSNR target needs it).
struct TargetTrial {
  std::vector<uint8_t> file;
  std::optional<Fidelity> fidelity;
};

// Makes the file at a quality; `index` counts the encodes from 0.
using TrialEncoder = std::function<Result<TargetTrial>(int quality, int index)>;

struct TargetSearch {
  TargetReport report;
  std::vector<uint8_t> file;  // the chosen file
};

// What the target is for an image of this many pixels, in its own unit:
// whole bytes for a size (and bits per pixel), dB for a PSNR.
double target_goal(const EncodeTarget& target, uint64_t pixels);

// Searches quality 0..100 with at most most_target_encodes calls of
// `encode_at`. Size and PSNR rise with the quality, so the search keeps the
// highest quality known to fit a size (the lowest known to reach a PSNR)
// and narrows the gap to the nearest known to miss: from the second encode
// on it aims where the latest two put the target (the logarithm of the
// size, and the PSNR, run nearly straight over the quality), and halves the
// gap when that aim is no help. With nothing met by then, the last encode
// tries the end that settles whether the target can be met at all.
Result<TargetSearch> search_target(const EncodeTarget& target, uint64_t pixels, const TrialEncoder& encode_at);

}  // namespace tolm
