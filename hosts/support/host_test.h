// SPDX-License-Identifier: BSD-3-Clause
// Helpers of the host plug-ins' tests: files, folders, programs run as a
// user runs them, and what the TOLM program makes of a file, which every
// host must match.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tolm/tolm.h"

namespace tolm::host_test {

std::vector<uint8_t> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

struct Ran {
  int status = -1;  // the exit status, or -1 when the program did not exit normally
  std::string out, err;
};
// Runs a program with the test's environment plus `env` ("NAME=value"),
// standard input from /dev/null.
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// A fresh folder under `parent`, removed with its contents at the end.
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

// The pixels `TOLM d` decodes from a file, and the bytes `TOLM e` writes for
// an image with these options; both throw when the program fails.
RgbImage decoded_by_cli(const std::string& tolm, const std::string& tlm, const WorkDir& dir);
std::vector<uint8_t> encoded_by_cli(const std::string& tolm, const std::string& image,
                                    const std::vector<std::string>& options, const WorkDir& dir);

::testing::AssertionResult same_pixels(const RgbImage& expected, const RgbImage& actual);
double psnr(const RgbImage& a, const RgbImage& b);

// A box filter of `image` down to w x h pixels: a reference a scaled read
// must stay close to.
RgbImage box_scaled(const RgbImage& image, int w, int h);

// Damage done to a sound file: each makes a file the library refuses.
struct Damage {
  const char* name;
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> make;
  bool header_whole;  // the 96-byte header is there, so a host can tell the size
};
const std::vector<Damage>& damages();

// A TLM file whose header claims an image of 65528 x 65528 pixels, above the
// library's limit, followed by `tail` zero bytes.
std::vector<uint8_t> size_bomb(const std::vector<uint8_t>& small_file, size_t tail);

}  // namespace tolm::host_test
