#include "colour/inverse.h"

#include <algorithm>

namespace tolm {

void fill_clamp_table(ClampTable& table) {
  for (int k = 0; k < 768; ++k) table[k] = static_cast<uint8_t>(std::clamp(k - 256, 0, 255));
}

namespace {

inline uint8_t channel(int32_t index, const ClampTable& clamp) { return clamp[std::clamp(index, 0, 767)]; }

inline PackedPixel pixel_of(int16_t y, int16_t cb, int16_t cr, const ClampTable& clamp) {
  // Luma enters scaled by 64 as a 16-bit value; the differences are centred
  // in 16-bit arithmetic too. Both wrap as the format defines.
  const int32_t ys = static_cast<int16_t>(y * 64);
  const int32_t cbs = static_cast<int16_t>(cb - 128);
  const int32_t crs = static_cast<int16_t>(cr - 128);
  const uint32_t r = channel((ys + 90 * crs + 16416) >> 6, clamp);
  const uint32_t g = channel((ys - 22 * cbs - 46 * crs + 16416) >> 6, clamp);
  const uint32_t b = channel((ys + 113 * cbs + 16416) >> 6, clamp);
  return r << 24 | g << 16 | b << 8;
}

}  // namespace

void convert_unit_to_rgb(PackedPixel* out, const int16_t* luma, const int16_t* cb, const int16_t* cr, int32_t stride,
                         int vertical_factor, const ClampTable& clamp) {
  const int rows = vertical_factor == 1 ? 4 : 8;
  const int chroma_shift = vertical_factor == 1 ? 0 : 1;
  for (int y = 0; y < rows; ++y) {
    PackedPixel* line = out + static_cast<int64_t>(y) * stride;
    const int16_t* cb_row = cb + 4 * (y >> chroma_shift);
    const int16_t* cr_row = cr + 4 * (y >> chroma_shift);
    for (int x = 0; x < 8; ++x) {
      const int16_t* block = luma + 16 * ((x >> 2) + 2 * (y >> 2));
      line[x] = pixel_of(block[4 * (y & 3) + (x & 3)], cb_row[x >> 1], cr_row[x >> 1], clamp);
    }
  }
}

}  // namespace tolm
