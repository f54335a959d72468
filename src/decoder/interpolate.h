// Smooth blocks: a gentle ramp from the block's mean towards the means of its
// smooth neighbours.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolm {

struct Neighbours {
  int32_t above, below, left, right;
};

// The 16 values of a smooth block with mean m, unclamped: 4 rows of 4,
// `stride` samples apart.
inline void interpolate_block(int32_t m, const Neighbours& n, int16_t* out, ptrdiff_t stride = 4) {
  // Weights of the side towards each neighbour by row (above, below) or by
  // column (left, right): 2, 0, -1, -1 from that side. With means of 0..255
  // every term and sum lies within -1526..3574, which 16 bits hold.
  const auto a = static_cast<int16_t>(n.above - m), b = static_cast<int16_t>(n.below - m);
  const auto l = static_cast<int16_t>(n.left - m), r = static_cast<int16_t>(n.right - m);
  const int16_t column[4] = {static_cast<int16_t>(2 * l - r), static_cast<int16_t>(-r), static_cast<int16_t>(-l),
                             static_cast<int16_t>(2 * r - l)};
  const auto centre = static_cast<int16_t>(8 * m + 4);
  const int16_t row[4] = {static_cast<int16_t>(centre + 2 * a - b), static_cast<int16_t>(centre - b),
                          static_cast<int16_t>(centre - a), static_cast<int16_t>(centre + 2 * b - a)};
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) out[y * stride + x] = static_cast<int16_t>((row[y] + column[x]) >> 3);
  }
}

// The neighbour means of block (i, j) in a plane of width x height blocks: a
// neighbour outside the plane or with a non-zero code counts as m, the
// block's own mean.
inline Neighbours select_neighbours(const uint8_t* codes, const uint8_t* means, int32_t width, int32_t height,
                                    int32_t i, int32_t j) {
  const int64_t at = static_cast<int64_t>(i) * width + j;
  const int32_t m = means[at];
  // A side outside the plane looks at the block itself, which gives m
  // whatever its code: no branch is needed.
  auto side = [&](bool inside, int64_t k) {
    const int64_t look = inside ? k : at;
    return codes[look] == 0 ? int32_t{means[look]} : m;
  };
  return {side(i > 0, at - width), side(i < height - 1, at + width), side(j > 0, at - 1), side(j < width - 1, at + 1)};
}

}  // namespace tolm
