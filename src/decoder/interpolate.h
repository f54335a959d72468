// Smooth blocks: a gentle ramp from the block's mean towards the means of its
// smooth neighbours.
#pragma once

#include <cstdint>

namespace tolm {

struct Neighbours {
  int32_t above, below, left, right;
};

// The 16 values of a smooth block with mean m, row-major, unclamped.
void interpolate_block(int32_t m, const Neighbours& n, int16_t* out);

// The neighbour means of block (i, j) in a plane of width x height blocks: a
// neighbour outside the plane or with a non-zero code counts as m.
Neighbours select_neighbours(const uint8_t* codes, const uint8_t* means, int32_t width, int32_t height, int32_t i,
                             int32_t j);

}  // namespace tolm
