// SPDX-License-Identifier: BSD-3-Clause
// How the encode fuzz targets read their first byte: one mode of one encoder.
#pragma once

#include <cstdint>

#include "tolm/tolm.h"

namespace tolm::fuzz {

// Bits 0-2: levels 0 to 4 (0..4), a quality given as a number (5, 6), or
// the rate-distortion encoder (7); bits 3-6: the quality as a number, 0 to
// 2250 in steps of 150, or the rate-distortion quality, 0 to 90; bits 3-4
// also the search mode (0 to 2, 3 meaning 0); bit 7: restrained down-sampling.
inline EncodeOptions options_of(uint8_t selector, bool rate_distortion_allowed) {
  EncodeOptions o;
  const int kind = selector & 7, value = (selector >> 3) & 15;
  o.restrain = (selector >> 7) & 1;
  o.search_mode = static_cast<SearchMode>(((selector >> 3) & 3) % 3);
  if (kind <= 4) {
    o.quality = quality_for_level(kind);  // as the public entry points turn a level into its quality
  } else if (kind <= 6 || !rate_distortion_allowed) {
    o.quality = static_cast<float>(value * 150);
  } else {
    o.mode = EncoderMode::rate_distortion;
    o.rd_quality = value * 6;
  }
  return o;
}

}  // namespace tolm::fuzz
