// SPDX-License-Identifier: BSD-3-Clause
// The encoder-decoder contract: the first byte selects one mode of the
// encoder, the rest is a BMP file. Whatever image it holds (up to 32 x 32
// pixels, so that hundreds of inputs run each second), the decoder must
// accept what the encoder writes and give the cropped size. Built as
// round_trip_fuzzer for the standard encoder and, with
// TOLM_FUZZ_RATE_DISTORTION, as rd_round_trip_fuzzer for the rate-distortion
// one, whose every input costs many times more.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz_options.h"
#include "tolm/imageio.h"
#include "tolm/tolm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  tolm::ReadOptions read_options;
  read_options.memory_limit = 1u << 20;  // run-length files may claim any size
  tolm::Result<tolm::RgbImage> image = tolm::read_bmp({data + 1, size - 1}, read_options);
  if (!image.ok() || image.value().width > 32 || image.value().height > 32) return 0;
  const int32_t width = image.value().width, height = image.value().height;

#ifdef TOLM_FUZZ_RATE_DISTORTION
  tolm::EncodeOptions options;
  options.restrain = (selector >> 7) & 1;
  options.mode = tolm::EncoderMode::rate_distortion;
  options.rd_quality = (selector & 127) % 101;
#else
  tolm::EncodeOptions options = tolm::fuzz::options_of(selector, false);
#endif
  options.threads = 1;

  const int32_t cropped_w = width - width % 8;
  const int32_t cropped_h = height - height % (options.restrain ? 4 : 8);
  tolm::Result<std::vector<uint8_t>> file = tolm::encode(std::move(image).value(), options);
  if (!file.ok()) {
    if (cropped_w >= 16 && cropped_h >= 16) {
      std::fprintf(stderr, "encode failed: %s\n", file.message().c_str());
      __builtin_trap();
    }
    return 0;
  }
  tolm::Result<tolm::RgbImage> decoded = tolm::decode(file.value());
  if (!decoded.ok()) {
    std::fprintf(stderr, "decoder rejected the encoder's output: %s\n", decoded.message().c_str());
    __builtin_trap();
  }
  if (decoded.value().width != cropped_w || decoded.value().height != cropped_h) {
    std::fprintf(stderr, "decoded %d x %d, expected %d x %d\n", decoded.value().width, decoded.value().height,
                 cropped_w, cropped_h);
    __builtin_trap();
  }
  return 0;
}
