// SPDX-License-Identifier: BSD-3-Clause
#include "cli/target.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace tolm::cli {
namespace {

// How a quality step moves the searched value, before two encodes tell:
// about 2.4 dB of PSNR-Y per 10 steps, and twice the bits per 25 steps.
constexpr double psnr_per_step = 0.24;
constexpr double log_size_per_step = 0.028;

struct Trial {
  double miss = 0;  // above 0 when the target is missed, at or below 0 when met
  std::vector<uint8_t> file;
  bool measured = false;
  Fidelity fidelity;
};

}  // namespace

double target_value(const Target& target, uint64_t pixels) {
  if (target.kind == Target::bits_per_pixel) return std::floor(target.value * static_cast<double>(pixels) / 8.0);
  return target.value;
}

Result<SearchOutcome> search_quality(const RgbImage& image, const EncodeOptions& options,
                                     const DecodeOptions& decode_options, const Target& target,
                                     const std::function<void(int)>& progress) {
  const bool by_psnr = target.kind == Target::psnr;
  const double goal = target_value(target, static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height));
  // The search runs over x, which rises as the file grows: the quality for a
  // size, 100 less the quality for a PSNR. x up to the boundary meets the
  // target; the boundary is the answer.
  const auto quality_of = [by_psnr](int x) { return by_psnr ? 100 - x : x; };
  std::map<int, Trial> trials;
  int met = -1, missed = 101;  // the highest x known to meet, the lowest known to miss
  int last = -1, before = -1;  // the two latest x tried
  int x = by_psnr ? std::clamp(100 - static_cast<int>(std::lround((goal - 24.0) / psnr_per_step)), 0, 100) : 75;
  while (static_cast<int>(trials.size()) < most_encodes) {
    const int k = static_cast<int>(trials.size());
    EncodeOptions o = options;
    o.mode = EncoderMode::rate_distortion;
    o.rd_quality = quality_of(x);
    o.progress = [&](int percent) {
      if (progress) progress((k * 100 + percent) / most_encodes);
    };
    Result<std::vector<uint8_t>> file = encode(view_of(image), o);
    if (!file.ok()) return file.status();
    Trial trial;
    if (by_psnr) {
      const Result<RgbImage> decoded = decode(file.value(), decode_options);
      if (!decoded.ok()) return decoded.status();
      trial.fidelity = measure(image, decoded.value());
      trial.measured = true;
      trial.miss = goal - trial.fidelity.psnr_y;
    } else {
      trial.miss = std::log(static_cast<double>(file.value().size())) - std::log(std::max(goal, 1.0));
    }
    trial.file = std::move(file).value();
    if (trial.miss <= 0) {
      met = std::max(met, x);
    } else {
      missed = std::min(missed, x);
    }
    trials[x] = std::move(trial);
    before = last;
    last = x;
    if (missed - met <= 1) break;
    // Whether the target can be met at all is settled by the smallest file
    // (or the best quality) before the last encode.
    if (static_cast<int>(trials.size()) == most_encodes - 1 && met < 0 && !trials.count(0)) {
      x = 0;
      continue;
    }
    // Aim where the line through the latest two encodes (or, after one, the
    // usual slope) meets the target, taking the largest x it predicts to meet.
    double slope = by_psnr ? psnr_per_step : log_size_per_step;
    if (before >= 0 && before != last) {
      const double s = (trials[last].miss - trials[before].miss) / (last - before);
      if (s > 0) slope = s;
    }
    int aim = static_cast<int>(std::floor(last - trials[last].miss / slope));
    // Next to a known boundary, the neighbour closes the gap.
    if (aim <= met) aim = met + 1;
    if (aim >= missed) aim = missed - 1;
    if (trials.count(aim)) aim = met + (missed - met) / 2;
    x = aim;
  }
  SearchOutcome outcome;
  outcome.encodes = static_cast<int>(trials.size());
  outcome.met = met >= 0;
  int chosen = met;
  if (!outcome.met) {
    // The nearest: the trial that missed by least.
    chosen = trials.begin()->first;
    for (const auto& [tx, trial] : trials) {
      if (trial.miss < trials[chosen].miss) chosen = tx;
    }
  }
  Trial& best = trials[chosen];
  outcome.quality = quality_of(chosen);
  outcome.file = std::move(best.file);
  outcome.measured = best.measured;
  outcome.fidelity = best.fidelity;
  return outcome;
}

std::string quality_line(const Target& target, const SearchOutcome& outcome) {
  return "Quality= " + std::to_string(outcome.quality) + ", chosen for " + target.option + " in " +
         std::to_string(outcome.encodes) + (outcome.encodes == 1 ? " encode\n" : " encodes\n");
}

std::string unmet_text(const Target& target, const SearchOutcome& outcome) {
  char text[256];
  if (target.kind == Target::psnr) {
    std::snprintf(text, sizeof text, "%s cannot be met: the best PSNR-Y, at quality %d, is %.2f dB",
                  target.option.c_str(), outcome.quality, outcome.fidelity.psnr_y);
  } else {
    std::snprintf(text, sizeof text, "%s cannot be met: the smallest file, at quality %d, is %zu bytes",
                  target.option.c_str(), outcome.quality, outcome.file.size());
  }
  return text;
}

bool parse_target_value(Target::Kind kind, const std::string& text, double& value) {
  if (text.empty() || text.find_first_not_of("0123456789.kKM") != std::string::npos) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  const std::string suffix = end;
  if (end == text.c_str()) return false;
  if (kind == Target::size && (suffix == "k" || suffix == "K")) {
    value *= 1e3;
  } else if (kind == Target::size && suffix == "M") {
    value *= 1e6;
  } else if (!suffix.empty()) {
    return false;
  }
  if (kind == Target::size) value = std::floor(value);
  return std::isfinite(value) && value > 0 && value < 1e15;
}

}  // namespace tolm::cli
