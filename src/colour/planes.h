// Sample planes and the forward colour conversion.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "colour/settings.h"
#include "tolm/tolm.h"

namespace tolm {

// A plane of int16 samples, row-major.
struct SamplePlane {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<int16_t> samples;

  const int16_t* row(int32_t y) const { return samples.data() + static_cast<size_t>(y) * width; }
  int16_t* row(int32_t y) { return samples.data() + static_cast<size_t>(y) * width; }
};

// Converts the cropped image into luma and the two colour differences, each
// averaged over boxes of its plane's factors. Every sample lies in 0..255.
void convert_to_planes(const RgbImage& image, const EncoderSettings& settings, std::array<SamplePlane, 3>& planes);

}  // namespace tolm
