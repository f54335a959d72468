// SPDX-License-Identifier: BSD-3-Clause
#include "cli/console.h"

#include <cstdio>

namespace tolm::cli {

// Sends console text to one stream and notes and errors to another, flushing after each write.
// shown_ is -1 while no progress line is open; otherwise it holds the last percentage, or 0 after
// a status.
void Console::line(const std::string& text) {
  if (!quiet_) text_ << text << std::flush;
}

void Console::progress(int percent) {
  if (quiet_ || percent == shown_) return;
  shown_ = percent;
  char text[32];
  std::snprintf(text, sizeof text, "%3d%%\r", percent);
  text_ << text << std::flush;
}

void Console::status(const std::string& text) {
  if (quiet_) return;
  shown_ = 0;
  text_ << text << '\r' << std::flush;
}

void Console::end_progress() {
  // Quiet mode leaves shown_ at -1, so nothing is written then.
  if (shown_ >= 0) text_ << '\n' << std::flush;
  shown_ = -1;
}

void Console::note(const std::string& text) {
  if (quiet_) return;
  text_ << std::flush;
  errors_ << "TOLM: " << text << '\n' << std::flush;
}

void Console::error(const std::string& text) {
  text_ << std::flush;
  errors_ << "TOLM: " << text << '\n' << std::flush;
}

}  // namespace tolm::cli
