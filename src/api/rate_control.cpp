// SPDX-License-Identifier: BSD-3-Clause
#include "api/rate_control.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "api/pixels.h"

namespace tolm {
namespace {

// How a quality step moves the searched value, before two encodes tell:
// about 2.4 dB of PSNR-Y per 10 steps, and twice the bits per 25 steps.
constexpr double psnr_per_step = 0.24;
constexpr double log_size_per_step = 0.028;

double psnr(double squared_error, double samples) {
  if (squared_error == 0 || samples == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * samples / squared_error);
}

// A pixel's red, green and blue from a row of any layout.
void rgb_at(const uint8_t* row, int32_t x, PixelLayout layout, int (&rgb)[3]) {
  const size_t i = static_cast<size_t>(x) * static_cast<size_t>(bytes_per_pixel(layout));
  switch (layout) {
    case PixelLayout::rgb:
    case PixelLayout::rgba: rgb[0] = row[i], rgb[1] = row[i + 1], rgb[2] = row[i + 2]; break;
    case PixelLayout::bgr:
    case PixelLayout::bgra: rgb[0] = row[i + 2], rgb[1] = row[i + 1], rgb[2] = row[i]; break;
    case PixelLayout::grey: rgb[0] = rgb[1] = rgb[2] = row[i]; break;
  }
}

}  // namespace

Result<Fidelity> measure_fidelity(const ImageView& original, const ImageView& decoded) {
  TOLM_RETURN_IF_ERROR(check_view(original.pixels, original.width, original.height, original.stride, original.layout));
  TOLM_RETURN_IF_ERROR(check_view(decoded.pixels, decoded.width, decoded.height, decoded.stride, decoded.layout));
  if (decoded.width > original.width || decoded.height > original.height) {
    return Status::error(StatusCode::invalid_argument,
                         "the decoded image of " + std::to_string(decoded.width) + " x " +
                             std::to_string(decoded.height) + " pixels is larger than the original of " +
                             std::to_string(original.width) + " x " + std::to_string(original.height));
  }
  double luma_error = 0, rgb_error = 0;
  for (int32_t y = 0; y < decoded.height; ++y) {
    const uint8_t* a = original.pixels + static_cast<ptrdiff_t>(y) * original.stride;
    const uint8_t* b = decoded.pixels + static_cast<ptrdiff_t>(y) * decoded.stride;
    for (int32_t x = 0; x < decoded.width; ++x) {
      int p[3] = {}, q[3] = {};
      rgb_at(a, x, original.layout, p);
      rgb_at(b, x, decoded.layout, q);
      const double dr = p[0] - q[0], dg = p[1] - q[1], db = p[2] - q[2];
      const double dy = 0.299 * dr + 0.587 * dg + 0.114 * db;
      luma_error += dy * dy;
      rgb_error += dr * dr + dg * dg + db * db;
    }
  }
  const double pixels = static_cast<double>(decoded.width) * static_cast<double>(decoded.height);
  return Fidelity{psnr(luma_error, pixels), psnr(rgb_error, 3 * pixels)};
}

double target_goal(const EncodeTarget& target, uint64_t pixels) {
  if (target.kind == EncodeTarget::Kind::bits_per_pixel) {
    return std::floor(target.value * static_cast<double>(pixels) / 8.0);
  }
  if (target.kind == EncodeTarget::Kind::bytes) return std::floor(target.value);
  return target.value;
}

Result<TargetSearch> search_target(const EncodeTarget& target, uint64_t pixels, const TrialEncoder& encode_at) {
  const bool by_psnr = target.kind == EncodeTarget::Kind::psnr_y;
  const double goal = target_goal(target, pixels);
  // The search runs over x, which rises as the file grows: the quality for a
  // size, 100 less the quality for a PSNR. x up to the boundary meets the
  // target; the boundary is the answer.
  const auto quality_of = [by_psnr](int x) { return by_psnr ? 100 - x : x; };
  double miss[101];  // above 0 when the target is missed, at or below 0 when met
  bool tried[101] = {};
  // The files still worth giving: the best that meets, and the one that
  // misses by least.
  TargetTrial met_trial, nearest_trial;
  int nearest = -1;
  int met = -1, missed = 101;  // the highest x known to meet, the lowest known to miss
  int last = -1, before = -1;  // the two latest x tried
  int x = by_psnr ? std::clamp(100 - static_cast<int>(std::lround((goal - 24.0) / psnr_per_step)), 0, 100) : 75;
  int encodes = 0;
  // Bounded by the encodes made, whatever the aim does.
  while (encodes < most_target_encodes) {
    Result<TargetTrial> made = encode_at(quality_of(x), encodes);
    ++encodes;
    if (!made.ok()) return made.status();
    TargetTrial trial = std::move(made).value();
    if (by_psnr) {
      if (!trial.fidelity) return Status::error(StatusCode::internal, "a PSNR target's encode was not measured");
      miss[x] = goal - trial.fidelity->psnr_y;
    } else {
      miss[x] = std::log(static_cast<double>(trial.file.size())) - std::log(std::max(goal, 1.0));
    }
    tried[x] = true;
    if (miss[x] <= 0) {
      if (x > met) {
        met = x;
        met_trial = std::move(trial);
      }
    } else {
      missed = std::min(missed, x);
      if (met < 0 && (nearest < 0 || miss[x] < miss[nearest] || (miss[x] == miss[nearest] && x < nearest))) {
        nearest = x;
        nearest_trial = std::move(trial);
      }
    }
    before = last;
    last = x;
    if (missed - met <= 1) break;
    // With nothing met so far, the last encode goes to the smallest file (or
    // the best quality), which settles whether the target can be met at all.
    if (encodes == most_target_encodes - 1 && met < 0 && !tried[0]) {
      x = 0;
      continue;
    }
    // Aim where the line through the latest two encodes (or, after one, the
    // usual slope) meets the target, taking the largest x it predicts to meet.
    double slope = by_psnr ? psnr_per_step : log_size_per_step;
    if (before >= 0 && before != last) {
      const double s = (miss[last] - miss[before]) / (last - before);
      if (s > 0) slope = s;
    }
    int aim = static_cast<int>(std::floor(last - miss[last] / slope));
    // Next to a known boundary, the neighbour closes the gap.
    if (aim <= met) aim = met + 1;
    if (aim >= missed) aim = missed - 1;
    if (tried[aim]) aim = met + (missed - met) / 2;
    x = aim;
  }
  TargetSearch search;
  TargetReport& r = search.report;
  r.met = met >= 0;
  r.encodes = encodes;
  r.goal = goal;
  r.quality = quality_of(r.met ? met : nearest);
  TargetTrial& chosen = r.met ? met_trial : nearest_trial;
  search.file = std::move(chosen.file);
  r.bytes = search.file.size();
  r.measured = chosen.fidelity.has_value();
  if (chosen.fidelity) r.fidelity = *chosen.fidelity;
  return search;
}

}  // namespace tolm
