// SPDX-License-Identifier: BSD-3-Clause
#include "cli/option_values.h"

#include <climits>
#include <cmath>
#include <cstdlib>

namespace tolm::cli {
namespace {

// Reads the numbers options carry, leniently or strictly. parse_option_number takes what digits it
// finds and saturates, and is_number_form tells whether a whole text has that form. parse_count
// and parse_target_value return false for bad text, and may have changed the value by then.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int parse_option_number(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    // Capping at each digit prevents overflow; one above INT_MAX lets -2147483648 through.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}

bool is_number_form(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  // Empty text passes, blanks alone do not.
  if (i == text.size()) return i == 0;
  if (text[i] == '+' || text[i] == '-') ++i;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return false;
  }
  return true;
}

bool parse_count(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

bool parse_target_value(EncodeTarget::Kind kind, const std::string& text, double& value) {
  // Keeps out signs, exponents, hex, "inf" and "nan", which strtod would accept.
  if (text.empty() || text.find_first_not_of("0123456789.kKM") != std::string::npos) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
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
  // "1.5k" gives 1500; "0.5" becomes 0 and is refused below.
  if (bytes) value = std::floor(value);
  return std::isfinite(value) && value > 0 && value < 1e15;
}

}  // namespace tolm::cli
