// SPDX-License-Identifier: BSD-3-Clause
// Limits of the compressed format and its block structure.
#pragma once

#include <cstdint>

namespace tolm {

// Width and height are 16-bit fields of the header.
inline constexpr int32_t max_image_side = 65535;
// The smallest image the format codes: four blocks across and down.
inline constexpr int32_t min_image_side = 16;
// Blocks are 4 x 4 samples of one plane.
inline constexpr int32_t block_side = 4;
inline constexpr int32_t block_samples = 16;
// Planes 0 (Y), 1 (Cb) and 2 (Cr), always in that order.
inline constexpr int plane_count = 3;

}  // namespace tolm
