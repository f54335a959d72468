// SPDX-License-Identifier: BSD-3-Clause
// What the program writes beside its data: the banner, the progress, the
// closing and statistics lines on the console stream (standard output, or
// standard error when the data goes to standard output), notes, warnings and
// errors on standard error. With --quiet only the errors are written.
#pragma once

#include <ostream>
#include <string>

namespace tolm::cli {

class Console {
 public:
  Console(std::ostream& text, std::ostream& errors, bool quiet) : text_(text), errors_(errors), quiet_(quiet) {}

  bool quiet() const { return quiet_; }
  // A line of console text, its newline included.
  void line(const std::string& text);
  // The running percentage, written when it changes; end_progress() ends it
  // with a line break, so that the next line starts a line of its own.
  void progress(int percent);
  // A progress line of its own words ("12/200 files"), in the same place.
  void status(const std::string& text);
  void end_progress();
  // "TOLM: " and the text, on standard error.
  void note(const std::string& text);  // "note: ..." and warnings
  void error(const std::string& text);

 private:
  std::ostream& text_;
  std::ostream& errors_;
  bool quiet_;
  int shown_ = -1;
};

}  // namespace tolm::cli
