// SPDX-License-Identifier: BSD-3-Clause
// Times decodes or encodes through the public library, in this process, on
// one thread, the way the WebAssembly package calls it (RGBA pixels):
//   native_speed decode FILE.tlm REPS
//   native_speed encode IMAGE REPS [-Qn | -Vn]
// Prints the median milliseconds of one call after a warm-up call.
#include <tolm/imageio.h>
#include <tolm/tolm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

// A file that cannot be opened gives an empty vector, which then goes to probe like any other
// input.
std::vector<uint8_t> read_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns the exit code, so main can report and leave in one statement.
int fail(const std::string& message) {
  std::fprintf(stderr, "native_speed: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return fail("usage: native_speed decode|encode FILE REPS [-Qn|-Vn]");
  const std::string op = argv[1];
  const int reps = std::atoi(argv[3]);
  // `call` holds references to the buffers and options, so these live at function scope and
  // outlast the branch that fills them.
  std::function<bool()> call;
  std::vector<uint8_t> file;
  std::vector<uint8_t> rgba;
  tolm::RgbImage image;
  tolm::EncodeOptions encode_options;
  encode_options.threads = 1;
  tolm::DecodeOptions decode_options;
  decode_options.threads = 1;
  if (op == "decode") {
    file = read_bytes(argv[2]);
    tolm::Result<tolm::ImageInfo> info = tolm::probe(file);
    if (!info.ok()) return fail(info.message());
    // Widened before multiplying, since the product of two 32-bit sides and 4 can exceed an
    // int32_t.
    rgba.resize(static_cast<size_t>(info.value().width) * static_cast<size_t>(info.value().height) * 4);
    const tolm::PixelBuffer out{rgba.data(), info.value().width, info.value().height, info.value().width * 4,
                                tolm::PixelLayout::rgba};
    // `out` is local to this branch and so is captured by copy. Each call overwrites the same
    // pixels, keeping the allocation of the output buffer out of the timing.
    call = [&, out] { return tolm::decode_into(file, out, decode_options).ok(); };
  } else {
    tolm::Result<tolm::RgbImage> read = tolm::read_image_file(argv[2]);
    if (!read.ok()) return fail(read.message());
    image = std::move(read).value();
    rgba.resize(static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4);
    // Spreads three bytes per pixel to four: pixel 2 moves from bytes 6 to 8 to bytes 8 to 10, and
    // byte 11 becomes the opaque alpha.
    for (size_t i = 0, n = static_cast<size_t>(image.width) * static_cast<size_t>(image.height); i < n; ++i) {
      std::copy_n(&image.pixels[3 * i], 3, &rgba[4 * i]);
      rgba[4 * i + 3] = 255;
    }
    // The number follows the letter directly, so -Q90 sets rd_quality to 90. Without an option the
    // library's defaults stay.
    if (argc > 4 && argv[4][0] == '-' && argv[4][1] == 'Q') {
      encode_options.mode = tolm::EncoderMode::rate_distortion;
      encode_options.rd_quality = std::atoi(argv[4] + 2);
    } else if (argc > 4 && argv[4][0] == '-' && argv[4][1] == 'V') {
      encode_options.level = std::atoi(argv[4] + 2);
    }
    const tolm::ImageView view{rgba.data(), image.width, image.height, static_cast<ptrdiff_t>(image.width) * 4,
                               tolm::PixelLayout::rgba};
    // The encoded file is dropped inside the call, so releasing it counts in the measured time.
    call = [&, view] { return tolm::encode(view, encode_options).ok(); };
  }
  // The warm-up is also the check for success; the timed calls below ignore their result.
  if (!call()) return fail("the call failed");
  std::vector<double> times;
  for (int i = 0; i < reps; ++i) {
    const auto start = std::chrono::steady_clock::now();
    call();
    // The clock is read before push_back runs, so growth of the vector is not counted.
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  // Five times give index 2, the middle one; four also give index 2, the upper of the two middle
  // values, without averaging.
  std::printf("%.4f\n", times[times.size() / 2]);
  return 0;
}
