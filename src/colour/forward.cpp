#include <algorithm>

#include "colour/planes.h"

namespace tolm {
namespace {

struct Coefficients {
  int32_t red, green, blue, offset;
};

// In 1/64 units; the colour-difference offset 8223 is 128 * 64 + 31.
constexpr Coefficients plane_coefficients[3] = {{19, 38, 7, 32}, {-11, -21, 32, 8223}, {32, -27, -5, 8223}};

}  // namespace

void convert_to_planes(const RgbImage& image, const std::array<PlaneGeometry, 3>& factors,
                       std::array<SamplePlane, 3>& planes) {
  const size_t stride = static_cast<size_t>(image.width) * 3;
  for (int p = 0; p < 3; ++p) {
    const int32_t fx = factors[p].x, fy = factors[p].y;
    const int32_t n = fx * fy, half = n / 2;
    const Coefficients c = plane_coefficients[p];
    SamplePlane& plane = planes[p];
    plane.width = image.width / fx;
    plane.height = image.height / fy;
    plane.samples.assign(static_cast<size_t>(plane.width) * plane.height, 0);
    for (int32_t j = 0; j < plane.height; ++j) {
      int16_t* out = plane.row(j);
      for (int32_t k = 0; k < plane.width; ++k) {
        int32_t sr = 0, sg = 0, sb = 0;
        for (int32_t y = j * fy; y < j * fy + fy; ++y) {
          const uint8_t* px = image.pixels.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(k) * fx * 3;
          for (int32_t x = 0; x < fx; ++x, px += 3) {
            sr += px[0];
            sg += px[1];
            sb += px[2];
          }
        }
        // Each product is divided separately, truncating toward zero.
        const int32_t v =
            c.offset + (c.blue * (sb + half)) / n + (c.green * (sg + half)) / n + (c.red * (sr + half)) / n;
        out[k] = static_cast<int16_t>(std::clamp(v >> 6, 0, 255));
      }
    }
  }
}

}  // namespace tolm
