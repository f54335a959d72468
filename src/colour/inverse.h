// Inverse colour conversion: one coding unit of luma and colour-difference
// blocks into packed pixel words.
#pragma once

#include <array>
#include <cstdint>

namespace tolm {

// Red in bits 24..31, green in 16..23, blue in 8..15, 0 in 0..7.
using PackedPixel = uint32_t;

// Entry k is k - 256 limited to 0..255; indexed by a channel value plus 256.
using ClampTable = std::array<uint8_t, 768>;

void fill_clamp_table(ClampTable& table);

// Converts one unit: 8 pixels across and 4 rows (vertical factor 1: two luma
// blocks) or 8 rows (otherwise: four luma blocks, top-left, top-right,
// bottom-left, bottom-right), each block 16 row-major samples. Colour
// differences are repeated over 2 x 1 or 2 x 2 pixels. `stride` is the
// distance between output rows in words.
void convert_unit_to_rgb(PackedPixel* out, const int16_t* luma, const int16_t* cb, const int16_t* cr, int32_t stride,
                         int vertical_factor, const ClampTable& clamp);

inline uint8_t red_of(PackedPixel p) { return static_cast<uint8_t>(p >> 24); }
inline uint8_t green_of(PackedPixel p) { return static_cast<uint8_t>(p >> 16); }
inline uint8_t blue_of(PackedPixel p) { return static_cast<uint8_t>(p >> 8); }

}  // namespace tolm
