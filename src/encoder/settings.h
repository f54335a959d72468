// SPDX-License-Identifier: BSD-3-Clause
// Encoder settings and the geometry of the three planes.
#pragma once

#include <array>
#include <cstdint>

#include "colour/planes.h"
#include "tolm/tolm.h"

namespace tolm {

// Window shapes: 6 is 70 blocks wide and 38 tall, 5 is 38 wide and 70 tall.
inline constexpr uint8_t window_landscape = 6;
inline constexpr uint8_t window_portrait = 5;

struct EncoderSettings {
  float quality = 777.7778f;
  int32_t source_width = 0;
  int32_t source_height = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::array<PlaneGeometry, 3> factor{{{1, 1}, {2, 2}, {2, 2}}};
  std::array<PlaneGeometry, 3> unit{};
  std::array<PlaneGeometry, 3> blocks{};
  int32_t window_x = 0;
  int32_t window_y = 0;
  uint8_t quant_shift = 0;
  uint8_t coef_shift = 0;
  uint8_t plane_count = 3;
  uint8_t window_shape = window_landscape;

  bool portrait_window() const { return window_shape == window_portrait; }
};

// Fills quant_shift, coef_shift, unit and blocks from quality, factor, width
// and height.
void derive_settings(EncoderSettings& settings);

// The window shape for a cropped image: portrait only when it is taller
// than wide.
uint8_t choose_window_shape(int32_t width, int32_t height);

// The largest horizontal and vertical sub-sampling factor over the planes: the
// cropped image is a multiple of four times these.
PlaneGeometry largest_factor(const EncoderSettings& settings);

// Settings for an image of the given size: quality and factors from the
// options, the cropped size (a multiple of four times the largest factor),
// derive_settings and the window shape. Only the window's origin is left,
// for the encode driver to fill once the luminance means are known.
EncoderSettings make_settings(const EncodeOptions& options, int32_t source_width, int32_t source_height);

// The settings make_settings gives, or why both encoders refuse the size: a
// side longer than the header holds, or less than the format's smallest
// image left after cropping.
Result<EncoderSettings> checked_settings(const EncodeOptions& options, int32_t source_width, int32_t source_height);

// quality_for_level, declared with the public API, is defined beside the
// settings it feeds: both encoders use it.

}  // namespace tolm
