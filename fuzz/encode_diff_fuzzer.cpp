// SPDX-License-Identifier: BSD-3-Clause
// The encoder's fast paths against its plain ones: the first byte selects
// the encoder and its options (fuzz_options.h), the rest is a BMP file of up
// to 48 x 48 pixels. Encoded with the fastest kernels on three threads, with
// the plain kernels on one, and through the public entry point from a view of
// the pixels in another layout, the status and every byte must be the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "dsp/kernels.h"
#include "encoder/encode.h"
#include "fuzz_options.h"
#include "rd/encode.h"
#include "tolm/imageio.h"

namespace {

using namespace tolm;

Result<std::vector<uint8_t>> encode_with(const RgbImage& image, EncodeOptions options, const KernelTable& kernels,
                                         int threads) {
  options.threads = threads;
  if (options.mode == EncoderMode::rate_distortion) return encode_rate_distortion(image, options, kernels);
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

  const EncodeOptions options = fuzz::options_of(selector, true);
  const Result<std::vector<uint8_t>> fast = encode_with(image.value(), options, kernels(), 3);
  const Result<std::vector<uint8_t>> plain = encode_with(image.value(), options, plain_kernels(), 1);
  if (fast.ok() != plain.ok() || fast.message() != plain.message() || (fast.ok() && fast.value() != plain.value())) {
    std::fprintf(stderr, "fast and plain encoding differ (selector %u)\n", selector);
    __builtin_trap();
  }
  // The same pixels read in place from a bottom-up BGRA buffer with padded
  // rows, opaque (an alpha of 255 everywhere is no alpha): the same bytes
  // again.
  const RgbImage& rgb = image.value();
  const ptrdiff_t stride = 4 * static_cast<ptrdiff_t>(rgb.width) + 3;
  std::vector<uint8_t> bgra(static_cast<size_t>(stride) * static_cast<size_t>(rgb.height), 0x5A);
  for (int32_t y = 0; y < rgb.height; ++y) {
    uint8_t* out = bgra.data() + static_cast<ptrdiff_t>(rgb.height - 1 - y) * stride;
    const uint8_t* in = rgb.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(rgb.width) * 3;
    for (int32_t x = 0; x < rgb.width; ++x, in += 3, out += 4)
      out[0] = in[2], out[1] = in[1], out[2] = in[0], out[3] = 255;
  }
  const ImageView view{bgra.data() + static_cast<ptrdiff_t>(rgb.height - 1) * stride, rgb.width, rgb.height, -stride,
                       PixelLayout::bgra};
  EncodeOptions viewed = options;
  viewed.threads = 2;
  const Result<std::vector<uint8_t>> from_view = encode(view, viewed);
  if (from_view.ok() != plain.ok() || from_view.message() != plain.message() ||
      (plain.ok() && from_view.value() != plain.value())) {
    std::fprintf(stderr, "a view of the image encodes otherwise (selector %u)\n", selector);
    __builtin_trap();
  }
  return 0;
}
