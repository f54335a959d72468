// SPDX-License-Identifier: BSD-3-Clause
#include "cli/target.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tolm::cli {

// Written for `--size 50k` at quality 62 after 5 encodes, this gives "Quality= 62, chosen for
// --size 50k in 5 encodes"; only a count of exactly 1 takes the singular.
std::string quality_line(const std::string& option, const TargetReport& report) {
  return "Quality= " + std::to_string(report.quality) + ", chosen for " + option + " in " +
         std::to_string(report.encodes) + (report.encodes == 1 ? " encode\n" : " encodes\n");
}

// The text has no newline, and snprintf cuts it at 255 characters if `option` is very long.
std::string unmet_text(const std::string& option, EncodeTarget::Kind kind, const TargetReport& report) {
  char text[256];
  if (kind == EncodeTarget::Kind::psnr_y) {
    std::snprintf(text, sizeof text, "%s cannot be met: the best PSNR-Y, at quality %d, is %.2f dB", option.c_str(),
                  report.quality, report.fidelity.psnr_y);
  } else {
    std::snprintf(text, sizeof text, "%s cannot be met: the smallest file, at quality %d, is %llu bytes",
                  option.c_str(), report.quality, static_cast<unsigned long long>(report.bytes));
  }
  return text;
}

bool parse_target_value(EncodeTarget::Kind kind, const std::string& text, double& value) {
  // Refusing other characters first keeps strtod from taking signs, spaces, exponents, hex, "inf"
  // or "nan".
  if (text.empty() || text.find_first_not_of("0123456789.kKM") != std::string::npos) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // Whatever strtod left unread: "50k" leaves "k", while "1.5.2" leaves ".2" and is refused below.
  const std::string suffix = end;
  if (end == text.c_str()) return false;
  const bool bytes = kind == EncodeTarget::Kind::bytes;
  if (bytes && (suffix == "k" || suffix == "K")) {
    value *= 1e3;
  } else if (bytes && suffix == "M") {
    value *= 1e6;
  } else if (!suffix.empty()) {
    return false;
  }
  // Bytes are whole, so "0.5" becomes 0 and then fails the test for a positive value.
  if (bytes) value = std::floor(value);
  return std::isfinite(value) && value > 0 && value < 1e15;
}

}  // namespace tolm::cli
