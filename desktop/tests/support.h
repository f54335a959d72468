// SPDX-License-Identifier: BSD-3-Clause
// Helpers of the desktop tests: files, pixbufs, programs run as a desktop
// runs them.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolm/tolm.h"

namespace tolm::desktop_test {

std::vector<uint8_t> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

// The RGB pixels of a pixbuf, rows packed; alpha is dropped.
RgbImage pixels_of(const GdkPixbuf* pixbuf);
// A new pixbuf holding the image; with `alpha`, an alpha channel of a
// pattern that a saver must ignore.
GdkPixbuf* pixbuf_of(const RgbImage& image, bool alpha = false);

::testing::AssertionResult same_pixels(const RgbImage& expected, const RgbImage& actual);
double psnr(const RgbImage& a, const RgbImage& b);

struct Ran {
  int status = -1;  // the exit status, or -1 when the program did not exit normally
  std::string out, err;
};
// Runs a program with the test's environment plus `env` ("NAME=value"), in
// `cwd` when given.
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, const std::string& cwd = "");

// A fresh folder under the build tree, removed with its contents at the end.
class WorkDir {
 public:
  explicit WorkDir(const std::string& parent);
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace tolm::desktop_test
