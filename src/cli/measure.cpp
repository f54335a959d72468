// SPDX-License-Identifier: BSD-3-Clause
#include "cli/measure.h"

#include <cmath>
#include <cstdio>

namespace tolm::cli {
namespace {

// Sums squared luma and RGB differences over the decoded image's area, turns each sum into a PSNR,
// and formats the statistics line. A mean squared error of 1 gives about 48.13 dB; the fixed 99
// avoids dividing by zero.
double psnr(double squared_error, double samples) {
  if (squared_error == 0 || samples == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * samples / squared_error);
}

}  // namespace

Fidelity measure(const RgbImage& original, const RgbImage& decoded) {
  double luma_error = 0, rgb_error = 0;
  const size_t width = static_cast<size_t>(decoded.width), height = static_cast<size_t>(decoded.height);
  for (size_t y = 0; y < height; ++y) {
    // Each row start uses its own image's width, so a wider original is compared from its top-left
    // corner. The original must be at least as large as the decoded image both ways.
    const uint8_t* a = original.pixels.data() + y * static_cast<size_t>(original.width) * 3;
    const uint8_t* b = decoded.pixels.data() + y * width * 3;
    for (size_t x = 0; x < width; ++x, a += 3, b += 3) {
      const double dr = a[0] - b[0], dg = a[1] - b[1], db = a[2] - b[2];
      const double dy = 0.299 * dr + 0.587 * dg + 0.114 * db;
      luma_error += dy * dy;
      rgb_error += dr * dr + dg * dg + db * db;
    }
  }
  const double pixels = static_cast<double>(width * height);
  return {psnr(luma_error, pixels), psnr(rgb_error, 3 * pixels)};
}

std::string statistics_line(uint64_t bytes, uint64_t pixels, const Fidelity* fidelity) {
  char text[160];
  // 1000 bytes over 4000 pixels print as 2.000 bpp, and zero pixels as 0.000. n is where the next
  // part is appended.
  int n = std::snprintf(text, sizeof text, "Output= %llu bytes, %.3f bpp", static_cast<unsigned long long>(bytes),
                        pixels ? 8.0 * static_cast<double>(bytes) / static_cast<double>(pixels) : 0.0);
  if (fidelity) {
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ", PSNR-Y %.2f dB, PSNR-RGB %.2f dB",
                       fidelity->psnr_y, fidelity->psnr_rgb);
  }
  std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "\n");
  return text;
}

}  // namespace tolm::cli
