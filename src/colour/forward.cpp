// SPDX-License-Identifier: BSD-3-Clause
#include <algorithm>

#include "colour/planes.h"

namespace tolm {
namespace {

struct Coefficients {
  int32_t red, green, blue, offset;
};

// In 1/64 units; the colour-difference offset 8223 is 128 * 64 + 31.
constexpr Coefficients plane_coefficients[3] = {{19, 38, 7, 32}, {-11, -21, 32, 8223}, {32, -27, -5, 8223}};

// Where a layout keeps a pixel's red, green and blue bytes, and its size.
struct LayoutBytes {
  int red, green, blue, size;
};

constexpr LayoutBytes layout_bytes(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::rgb: return {0, 1, 2, 3};
    case PixelLayout::bgr: return {2, 1, 0, 3};
    case PixelLayout::rgba: return {0, 1, 2, 4};
    case PixelLayout::bgra: return {2, 1, 0, 4};
    case PixelLayout::grey: return {0, 0, 0, 1};
  }
  return {0, 1, 2, 3};
}

// One plane over boxes of fx x fy pixels of the view's layout. The box sizes
// the encoder uses (1 x 1, 2 x 1 and 2 x 2) are compile-time constants here,
// so that the divisions by the box's pixel count become shifts (with the
// correction that keeps truncation toward zero) instead of three divisions
// per sample.
template <PixelLayout L, int32_t FX, int32_t FY>
void convert_plane(const ImageView& image, int32_t base, const Coefficients c, int32_t fx, int32_t fy,
                   SamplePlane& plane, int32_t first, int32_t end) {
  if constexpr (FX > 0) fx = FX;
  if constexpr (FY > 0) fy = FY;
  constexpr LayoutBytes at = layout_bytes(L);
  const int32_t n = fx * fy, half = n / 2;
  for (int32_t j = first; j < end; ++j) {
    auto* out = plane.row(j);
    const uint8_t* top = image.pixels + static_cast<ptrdiff_t>(j * fy - base) * image.stride;
    for (int32_t k = 0; k < plane.width; ++k) {
      int32_t sr = 0, sg = 0, sb = 0;
      const uint8_t* box = top + static_cast<size_t>(k) * static_cast<size_t>(fx) * at.size;
      for (int32_t y = 0; y < fy; ++y) {
        const uint8_t* px = box + static_cast<ptrdiff_t>(y) * image.stride;
        for (int32_t x = 0; x < fx; ++x, px += at.size) {
          sr += px[at.red];
          sg += px[at.green];
          sb += px[at.blue];
        }
      }
      // Each product is divided separately, truncating toward zero.
      const int32_t v = c.offset + (c.blue * (sb + half)) / n + (c.green * (sg + half)) / n + (c.red * (sr + half)) / n;
      out[k] = static_cast<SamplePlane::Sample>(std::clamp(v >> 6, 0, 255));
    }
  }
}

template <PixelLayout L>
void convert_plane_of(const ImageView& image, int32_t base, const Coefficients c, int32_t fx, int32_t fy,
                      SamplePlane& plane, int32_t first, int32_t end) {
  if (fx == 1 && fy == 1) {
    convert_plane<L, 1, 1>(image, base, c, fx, fy, plane, first, end);
  } else if (fx == 2 && fy == 2) {
    convert_plane<L, 2, 2>(image, base, c, fx, fy, plane, first, end);
  } else if (fx == 2 && fy == 1) {
    convert_plane<L, 2, 1>(image, base, c, fx, fy, plane, first, end);
  } else {
    convert_plane<L, 0, 0>(image, base, c, fx, fy, plane, first, end);
  }
}

}  // namespace

void size_planes(const ImageView& image, const std::array<PlaneGeometry, 3>& factors,
                 std::array<SamplePlane, 3>& planes) {
  for (size_t p = 0; p < 3; ++p) {
    SamplePlane& plane = planes[p];
    plane.width = image.width / factors[p].x;
    plane.height = image.height / factors[p].y;
    // Not cleared: convert_rows writes every sample.
    plane.samples = SamplePlane::Samples(static_cast<size_t>(plane.width) * static_cast<size_t>(plane.height));
  }
}

void convert_rows(const ImageView& image, const std::array<PlaneGeometry, 3>& factors,
                  std::array<SamplePlane, 3>& planes, int32_t first_row, int32_t end_row, int32_t base) {
  for (size_t p = 0; p < 3; ++p) {
    const int32_t fx = factors[p].x, fy = factors[p].y;
    const int32_t first = first_row / fy, end = std::min(end_row / fy, planes[p].height);
    SamplePlane& plane = planes[p];
    const Coefficients c = plane_coefficients[p];
    switch (image.layout) {
      case PixelLayout::rgb: convert_plane_of<PixelLayout::rgb>(image, base, c, fx, fy, plane, first, end); break;
      case PixelLayout::bgr: convert_plane_of<PixelLayout::bgr>(image, base, c, fx, fy, plane, first, end); break;
      case PixelLayout::rgba: convert_plane_of<PixelLayout::rgba>(image, base, c, fx, fy, plane, first, end); break;
      case PixelLayout::bgra: convert_plane_of<PixelLayout::bgra>(image, base, c, fx, fy, plane, first, end); break;
      case PixelLayout::grey: convert_plane_of<PixelLayout::grey>(image, base, c, fx, fy, plane, first, end); break;
    }
  }
}

void convert_to_planes(const ImageView& image, const std::array<PlaneGeometry, 3>& factors,
                       std::array<SamplePlane, 3>& planes) {
  size_planes(image, factors, planes);
  convert_rows(image, factors, planes, 0, image.height);
}

}  // namespace tolm
