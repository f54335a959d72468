// SPDX-License-Identifier: BSD-3-Clause
// The per-block hand-over from the block search to stream assembly.
#pragma once

#include <array>
#include <cstdint>

#include "colour/planes.h"

namespace tolm {

struct Term {
  int16_t coef;    // quantised coefficient, -259..255
  uint16_t index;  // codebook index, 0..8191
};

// One record per block of a plane. `code` belongs to the block at the
// record's raster position; `kind` and the data after it belong to the block
// at the record's search position.
//
// Records are not cleared: the search writes every byte that is read, and an
// array of them takes memory only as the search fills it.
struct BlockRecord {
  BlockRecord() {}  // NOLINT(modernize-use-equals-default): leaves the bytes as they are

  uint8_t code;  // 0 smooth, 1..8 coded with that many terms, 9 raw
  uint8_t kind;
  union {
    std::array<uint8_t, 16> raw;  // kind 9: the samples, row-major
    std::array<Term, 8> terms;    // kinds 1..8: terms 0 .. kind - 1
  };
};

// The record position that holds the data of the block at (row, column) in
// search order: tile by tile (tiles of tw x th blocks, left to right, tile
// rows top to bottom), and row by row inside a tile.
inline int64_t search_position(int32_t row, int32_t column, int32_t blocks_x, PlaneGeometry tile) {
  return static_cast<int64_t>(row - row % tile.y) * blocks_x + static_cast<int64_t>(column - column % tile.x) * tile.y +
         static_cast<int64_t>(row % tile.y) * tile.x + column % tile.x;
}

}  // namespace tolm
