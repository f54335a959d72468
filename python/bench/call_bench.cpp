// SPDX-License-Identifier: BSD-3-Clause
// The library called in process, for the Python package's call-overhead
// benchmark (bench.py), which pins this program to its own core and sends it
// one request a line, in turn with its own timings:
//   "encode N" / "decode N": N calls on one thread, answered with the mean
//   seconds of one call.
//   call_bench IMAGE [QUALITY]   (QUALITY: the rate-distortion encoder)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tolm/imageio.h"
#include "tolm/tolm.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: call_bench IMAGE [QUALITY]\n");
    return 2;
  }
  tolm::Result<tolm::RgbImage> image = tolm::read_image_file(argv[1]);
  if (!image.ok()) {
    std::fprintf(stderr, "call_bench: %s\n", image.message().c_str());
    return 1;
  }
  tolm::EncodeOptions options;
  options.threads = 1;
  if (argc > 2) {
    options.mode = tolm::EncoderMode::rate_distortion;
    options.rd_quality = std::atoi(argv[2]);
  }
  tolm::DecodeOptions decode_options;
  decode_options.threads = 1;
  const tolm::ImageView view = tolm::view_of(image.value());
  tolm::Result<std::vector<uint8_t>> first = tolm::encode(view, options);
  if (!first.ok()) return 1;
  const std::vector<uint8_t> data = std::move(first).value();

  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    char what[16] = {};
    int calls = 0;
    if (std::sscanf(line, "%15s %d", what, &calls) != 2 || calls <= 0) return 2;
    const bool encode = std::strcmp(what, "encode") == 0;
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < calls; ++k) {
      if (encode) {
        if (!tolm::encode(view, options).ok()) return 1;
      } else if (!tolm::decode(data, decode_options).ok()) {
        return 1;
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.9f\n", seconds / calls);
    std::fflush(stdout);
  }
  return 0;
}
