// SPDX-License-Identifier: BSD-3-Clause
#include "encoder/settings.h"

#include <algorithm>
#include <string>

#include "format/limits.h"

namespace tolm {

// Turns the encode options and source size into the settings the encoder works from.
// checked_settings limits the source's sides, lets make_settings crop and fill the rest, then
// tests what the crop left. The order inside make_settings matters: the sub-sampling factors
// decide the crop, and the block counts divide the cropped size.
void derive_settings(EncoderSettings& s) {
  const float q = s.quality;
  s.quant_shift = q <= 100.0f ? 0 : q <= 800.0f ? 1 : q <= 1600.0f ? 2 : 3;
  // The two limits differ at exactly 100: quality 100 gives quant_shift 0 but coef_shift 2.
  s.coef_shift = q < 100.0f ? 1 : 2;
  s.unit[0] = s.factor[2];
  s.unit[1] = {1, 1};
  s.unit[2] = {1, 1};
  for (size_t p = 0; p < 3; ++p) {
    s.blocks[p] = {(s.width / s.factor[p].x) / 4, (s.height / s.factor[p].y) / 4};
  }
}

uint8_t choose_window_shape(int32_t width, int32_t height) {
  return width < height ? window_portrait : window_landscape;
}

PlaneGeometry largest_factor(const EncoderSettings& s) {
  PlaneGeometry f{1, 1};
  for (const PlaneGeometry& g : s.factor) {
    // Each axis is taken separately, so factors of 2 x 1 crop height only to a multiple of 4.
    f.x = std::max(f.x, g.x);
    f.y = std::max(f.y, g.y);
  }
  return f;
}

EncoderSettings make_settings(const EncodeOptions& options, int32_t source_width, int32_t source_height) {
  EncoderSettings s;
  s.quality = options.quality;
  if (options.restrain) s.factor[1] = s.factor[2] = {2, 1};
  s.source_width = source_width;
  s.source_height = source_height;
  const PlaneGeometry f = largest_factor(s);
  // With 2 x 2 chroma, 1001 x 701 becomes 1000 x 696: 250 x 174 luminance blocks and 125 x 87 in
  // each chroma plane, with no remainder.
  s.width = source_width - source_width % (4 * f.x);
  s.height = source_height - source_height % (4 * f.y);
  s.plane_count = 3;
  derive_settings(s);
  s.window_shape = choose_window_shape(s.width, s.height);
  return s;
}

Result<EncoderSettings> checked_settings(const EncodeOptions& options, int32_t source_width, int32_t source_height) {
  if (source_width > max_image_side || source_height > max_image_side) {
    return Status::error(StatusCode::unsupported, "image of " + std::to_string(source_width) + " x " +
                                                      std::to_string(source_height) +
                                                      " pixels is too large: width and height must be at most 65535");
  }
  const EncoderSettings s = make_settings(options, source_width, source_height);
  // Tested after cropping: with 2 x 2 chroma a side of 23 passes as 16.
  if (s.width < min_image_side || s.height < min_image_side) {
    return Status::error(StatusCode::unsupported,
                         "image too small: " + std::to_string(s.width) + " x " + std::to_string(s.height) +
                             " pixels after cropping to the block grid, the minimum is 16 x 16");
  }
  return s;
}

float quality_for_level(int level) {
  level = std::clamp(level, 0, 4);
  // Levels 0 to 4 give about 78, 428, 778, 1128 and 1478, so quant_shift 0, 1, 1, 2 and 2.
  return static_cast<float>(350 * level) + 77.77778f;
}

}  // namespace tolm
