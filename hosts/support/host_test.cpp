// SPDX-License-Identifier: BSD-3-Clause
#include "host_test.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "tolm/imageio.h"

// Runs programs as child processes and gathers what they wrote, so that tests can compare a host's
// result with the TOLM program's. The encode and decode helpers build a command line, pass it to
// run(), turn a non-zero status into an exception and load the output file from the caller's
// WorkDir. The picture comparisons work on the pixels in memory, exactly or as a signal-to-noise
// ratio against a box-filtered reference. The damage list and the size bomb derive broken files
// from the bytes of a good one, which they leave unchanged.
extern char** environ;

namespace tolm::host_test {

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

namespace {

// Unlike read_bytes, a file that cannot be opened gives an empty string, so a program's missing
// output does not throw.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Failure to start the program is reported in the result, with status -1 and the reason in `err`;
// only a missing temporary folder throws.
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // The environment: this process's, with `env` replacing or adding names.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    vars[entry.substr(0, entry.find('='))] = entry;
  }
  // Applied after the inherited entries, so `env` wins over them, and a later duplicate within
  // `env` over an earlier one.
  for (const std::string& e : env) vars[e.substr(0, e.find('='))] = e;
  std::vector<char*> envp;
  // These pointers refer to the strings inside `vars`, which must stay alive and unchanged until
  // the spawn.
  for (auto& [name, entry] : vars) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The outputs go to files of a folder of their own, read once it exits.
  char dir[] = "/tmp/tolm-host-run-XXXXXX";
  if (!mkdtemp(dir)) throw std::runtime_error("cannot make a temporary folder");
  const std::string out_path = std::string(dir) + "/out", err_path = std::string(dir) + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Files rather than pipes: a program with much output cannot block on a full pipe while this
  // process waits for it to exit.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  Ran result;
  // posix_spawnp returns the error number itself, which is why strerror gets `failed` and not
  // errno.
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed) {
    result.err = std::string("cannot run ") + argv[0] + ": " + std::strerror(failed);
  } else {
    int status = 0;
    // A signal may interrupt the wait; without the retry `status` would be read before the child
    // had set it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_text(out_path);
    result.err = read_text(err_path);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return result;
}

WorkDir::WorkDir(const std::string& parent) {
  std::string name = parent + "/work-XXXXXX";
  if (!mkdtemp(name.data())) throw std::runtime_error("cannot make a folder under " + parent);
  path_ = name;
}

WorkDir::~WorkDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

RgbImage decoded_by_cli(const std::string& tolm, const std::string& tlm, const WorkDir& dir) {
  // The name is fixed, so each call with the same folder overwrites the last picture; the pixels
  // are loaded before returning.
  const std::string out = dir / "decoded-by-cli.ppm";
  const Ran r = run({tolm, "d", tlm, out});
  if (r.status != 0) throw std::runtime_error("TOLM d " + tlm + " failed: " + r.err);
  return read_image_file(out).value();
}

std::vector<uint8_t> encoded_by_cli(const std::string& tolm, const std::string& image,
                                    const std::vector<std::string>& options, const WorkDir& dir) {
  std::vector<std::string> argv{tolm, "e"};
  // Options go between the command and the image: {"-Q60"} gives `e -Q60 image output`.
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(image);
  argv.push_back(dir / "encoded-by-cli.tlm");
  const Ran r = run(argv);
  if (r.status != 0) throw std::runtime_error("TOLM e " + image + " failed: " + r.err);
  return read_bytes(dir / "encoded-by-cli.tlm");
}

::testing::AssertionResult same_pixels(const RgbImage& expected, const RgbImage& actual) {
  if (expected.width != actual.width || expected.height != actual.height) {
    return ::testing::AssertionFailure() << "size " << actual.width << " x " << actual.height << ", expected "
                                         << expected.width << " x " << expected.height;
  }
  // The sample count is not tied to the width and height, so it is checked too before both arrays
  // are indexed together.
  if (actual.pixels.size() != expected.pixels.size()) {
    return ::testing::AssertionFailure() << actual.pixels.size() << " sample bytes, expected "
                                         << expected.pixels.size();
  }
  for (size_t i = 0; i < expected.pixels.size(); ++i) {
    if (expected.pixels[i] != actual.pixels[i]) {
      // For a width of 448, i = 1351 is pixel 450, reported as (2, 1), sample 1.
      const size_t pixel = i / 3;
      return ::testing::AssertionFailure()
             << "pixel (" << pixel % static_cast<size_t>(expected.width) << ", "
             << pixel / static_cast<size_t>(expected.width) << ") sample " << i % 3 << " is " << int(actual.pixels[i])
             << ", expected " << int(expected.pixels[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

double psnr(const RgbImage& a, const RgbImage& b) {
  // Images that cannot be compared score 0, which fails a test's lower bound.
  if (a.width != b.width || a.height != b.height || a.pixels.empty() || a.pixels.size() != b.pixels.size()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const double d = double(a.pixels[i]) - double(b.pixels[i]);
    sum += d * d;
  }
  if (sum == 0) return INFINITY;
  // Every sample off by one gives a mean square error of 1, about 48.1 dB.
  return 10 * std::log10(255.0 * 255.0 * double(a.pixels.size()) / sum);
}

RgbImage box_scaled(const RgbImage& image, int w, int h) {
  RgbImage out{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * static_cast<size_t>(h) * 3)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Neighbouring boxes share their edges: from 448 to 128 columns, x = 0 covers 0 to 2 and x =
      // 1 covers 3 to 6. The max keeps a box at least one pixel wide when enlarging, so the
      // division below is never by zero.
      const int x0 = x * image.width / w, x1 = std::max(x0 + 1, (x + 1) * image.width / w);
      const int y0 = y * image.height / h, y1 = std::max(y0 + 1, (y + 1) * image.height / h);
      for (size_t c = 0; c < 3; ++c) {
        int sum = 0;
        for (int v = y0; v < y1; ++v) {
          for (int u = x0; u < x1; ++u) {
            sum +=
                image.pixels[(static_cast<size_t>(v) * static_cast<size_t>(image.width) + static_cast<size_t>(u)) * 3 +
                             c];
          }
        }
        out.pixels[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3 + c] =
            static_cast<uint8_t>(sum / ((x1 - x0) * (y1 - y0)));
      }
    }
  }
  return out;
}

namespace {

// Takes its own copy and stores `v` low byte first; `at` + 4 must not exceed the size.
std::vector<uint8_t> with_le32(std::vector<uint8_t> b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

// `n` must not exceed the size of `b`.
std::vector<uint8_t> cut(const std::vector<uint8_t>& b, size_t n) {
  return {b.begin(), b.begin() + static_cast<ptrdiff_t>(n)};
}

}  // namespace

const std::vector<Damage>& damages() {
  static const std::vector<Damage> list = {
      {"HeaderCut", [](const auto& b) { return cut(b, 50); }, false},
      {"CutInHalf", [](const auto& b) { return cut(b, b.size() / 2); }, true},
      {"LastBytesMissing", [](const auto& b) { return cut(b, b.size() - 100); }, true},
      // The sixth stream's offset far beyond the end.
      {"StreamOutsideTheFile", [](const auto& b) { return with_le32(b, 40, 0xfffffff0u); }, true},
      {"ImpossibleHeader",
       [](auto b) {
         b[18] = 3;  // colour sub-sampling of 3 x 2
         return b;
       },
       true},
      // A stream that goes on far beyond what its image can need.
      {"EndlessStream",
       [](auto b) {
         // Adds 3 MiB of zeros, more than file_bytes_limit allows for a 448 x 296 image (1,579,008
         // bytes).
         b.resize(b.size() + (3u << 20));
         return b;
       },
       true},
  };
  return list;
}

std::vector<uint8_t> size_bomb(const std::vector<uint8_t>& small_file, size_t tail) {
  std::vector<uint8_t> bytes = small_file;
  // The width and the height, little-endian 16-bit fields at bytes 8 and 10.
  for (int at : {8, 10}) {
    // 0xf8 then 0xff reads as 0xfff8, 65528. The other header fields stay those of `small_file`,
    // which must hold at least 12 bytes.
    bytes[static_cast<size_t>(at)] = 0xf8;
    bytes[static_cast<size_t>(at) + 1] = 0xff;
  }
  bytes.resize(bytes.size() + tail);
  return bytes;
}

}  // namespace tolm::host_test
