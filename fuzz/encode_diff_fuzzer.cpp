// The encoder's fast paths against its plain ones: the first byte selects
// the encoder and its options, the rest is a BMP file of up to 48 x 48
// pixels. Encoded with the fastest kernels on three threads and with the
// plain kernels on one, the status and every byte must be the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "dsp/kernels.h"
#include "encoder/encode.h"
#include "tolm/imageio.h"

namespace {

using namespace tolm;

Result<std::vector<uint8_t>> encode_with(const RgbImage& image, EncodeOptions options, const KernelTable& kernels,
                                         int threads) {
  options.threads = threads;
  auto workspace = std::make_unique<EncoderWorkspace>();
  workspace->exact_threads = true;
  return encode_image(image, options, kernels, *workspace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  ReadOptions read_options;
  read_options.memory_limit = 1u << 20;
  Result<RgbImage> image = read_bmp({data + 1, size - 1}, read_options);
  if (!image.ok() || image.value().width > 48 || image.value().height > 48) return 0;

  EncodeOptions options;
  options.search_mode = static_cast<SearchMode>(selector % 3);
  options.restrain = (selector >> 2) & 1;
  const int level = (selector >> 3) % 6;
  // Levels 0..4, and one time in six a quality from 0 to 2240 in steps of 320.
  options.quality = level < 5 ? quality_for_level(level) : static_cast<float>((selector >> 5) * 320);
  // One time in eight the rate-distortion encoder, which costs many times
  // more per input.
  if ((selector & 7) == 7) {
    options.mode = EncoderMode::rate_distortion;
    options.rd_quality = (selector >> 3) % 5 * 25;
  }
  const Result<std::vector<uint8_t>> fast = encode_with(image.value(), options, kernels(), 3);
  const Result<std::vector<uint8_t>> plain = encode_with(image.value(), options, plain_kernels(), 1);
  if (fast.ok() != plain.ok() || fast.message() != plain.message() || (fast.ok() && fast.value() != plain.value())) {
    std::fprintf(stderr, "fast and plain encoding differ (selector %u)\n", selector);
    __builtin_trap();
  }
  return 0;
}
