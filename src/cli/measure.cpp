// SPDX-License-Identifier: BSD-3-Clause
#include "cli/measure.h"

#include <cstdio>

namespace tolm::cli {

// Builds the statistics line in a fixed buffer, each part appended at the offset the previous ones
// reached; 1000 bytes for 4000 pixels give 2.000 bpp, and 0 pixels give 0.000 instead of a
// division by zero.
std::string statistics_line(uint64_t bytes, uint64_t pixels, const Fidelity* fidelity) {
  char text[160];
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
