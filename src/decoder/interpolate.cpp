/*
 * Turns a smooth block's mean into a 4 x 4 ramp: select_neighbours picks the four side means, and
 * interpolate_block adds their weighted differences to the mean in eighths.
 */
#include "decoder/interpolate.h"

namespace tolm {
namespace {

// Weights of the side towards each neighbour, by row (above, below) or by
// column (left, right).
constexpr int32_t toward_first[4] = {2, 0, -1, -1};
constexpr int32_t toward_last[4] = {-1, -1, 0, 2};

}  // namespace

void interpolate_block(int32_t m, const Neighbours& n, int16_t* out) {
  const int32_t a = n.above - m, b = n.below - m, l = n.left - m, r = n.right - m;
  for (int y = 0; y < 4; ++y) {
    // With m = 100, above = 108 and the other sides at 100, the rows give 102, 100, 99 and 99,
    // which still average 100.
    const int32_t row = 8 * m + 4 + toward_first[y] * a + toward_last[y] * b;
    for (int x = 0; x < 4; ++x) {
      out[4 * y + x] = static_cast<int16_t>((row + toward_first[x] * l + toward_last[x] * r) >> 3);
    }
  }
}

Neighbours select_neighbours(const uint8_t* codes, const uint8_t* means, int32_t width, int32_t height, int32_t i,
                             int32_t j) {
  const int64_t at = static_cast<int64_t>(i) * width + j;
  const int32_t m = means[at];
  // inside is tested first, so codes[k] is not read beyond the plane's edge.
  auto side = [&](bool inside, int64_t k) { return inside && codes[k] == 0 ? int32_t{means[k]} : m; };
  return {side(i > 0, at - width), side(i < height - 1, at + width), side(j > 0, at - 1), side(j < width - 1, at + 1)};
}

}  // namespace tolm
