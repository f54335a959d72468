// SPDX-License-Identifier: BSD-3-Clause
// The per-block hand-over from the block search to stream assembly.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "colour/planes.h"
#include "format/atom_index.h"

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

inline int32_t upper_magnitude(const Term& t) { return t.coef < 0 ? -t.coef / 4 : t.coef / 4; }

// Orders the terms of each coded record by the upper part of their
// magnitudes, largest first, keeping term 0 first when its steps are not 2:
// the order the file carries them in.
inline void sort_terms(BlockRecord* records, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    BlockRecord& r = records[k];
    if (r.kind < 2 || r.kind > 8) continue;
    const int n = r.kind;
    const int start = steps_are_two(r.terms[0].index) ? 0 : 1;
    for (int i = start; i < n; ++i) {
      int best = i;
      for (int j = i + 1; j < n; ++j) {
        if (upper_magnitude(r.terms[static_cast<size_t>(j)]) > upper_magnitude(r.terms[static_cast<size_t>(best)])) {
          best = j;
        }
      }
      std::swap(r.terms[static_cast<size_t>(i)], r.terms[static_cast<size_t>(best)]);
    }
  }
}

// The records of one plane packed for the stages after the search: every
// block's code in raster order, and per band of blocks (a tile row, as the
// search takes them) the data of its blocks in search order, one after the
// other: the kind, then for a raw block its 16 samples, for a coded block 3
// bytes a term in file order (the coefficient plus 259 in the top 10 bits,
// the index in the low 13), for a smooth block nothing. Some 5 bytes a
// block where a BlockRecord takes 34.
struct PackedRecords {
  int32_t blocks_x = 0, blocks_y = 0;
  int32_t band_rows = 1;       // block rows of a band: the tile's height
  std::vector<uint8_t> codes;  // raster order
  std::vector<std::vector<uint8_t>> bands;

  size_t band_count() const { return bands.size(); }
  size_t blocks_in(size_t band) const {
    const auto first = static_cast<int32_t>(band) * band_rows;
    return static_cast<size_t>(blocks_x) * static_cast<size_t>(std::min(band_rows, blocks_y - first));
  }
};

// Sizes the plane's codes and bands for a block grid and tile height.
inline void size_packed(PackedRecords& packed, int32_t blocks_x, int32_t blocks_y, int32_t band_rows) {
  packed.blocks_x = blocks_x;
  packed.blocks_y = blocks_y;
  packed.band_rows = band_rows;
  packed.codes.resize(static_cast<size_t>(blocks_x) * static_cast<size_t>(blocks_y));
  packed.bands.assign(static_cast<size_t>((blocks_y + band_rows - 1) / band_rows), {});
}

// The most bytes one packed record takes.
inline constexpr size_t max_packed_record = 1 + 3 * 8;

// Packs the record's kind and data (not its code) at `out`; returns the end.
inline uint8_t* pack_record(const BlockRecord& r, uint8_t* out) {
  *out++ = r.kind;
  if (r.kind == 9) {
    for (uint8_t v : r.raw) *out++ = v;
  } else if (r.kind >= 1 && r.kind <= 8) {
    for (int j = 0; j < r.kind; ++j) {
      const Term& t = r.terms[static_cast<size_t>(j)];
      const uint32_t v = static_cast<uint32_t>(t.coef + 259) << 13 | (t.index & 0x1FFFu);
      *out++ = static_cast<uint8_t>(v >> 16);
      *out++ = static_cast<uint8_t>(v >> 8);
      *out++ = static_cast<uint8_t>(v);
    }
  }
  return out;
}

// Reads one packed record into `r` (its kind and data); returns the end.
inline const uint8_t* unpack_record(const uint8_t* in, BlockRecord& r) {
  r.kind = *in++;
  if (r.kind == 9) {
    for (uint8_t& v : r.raw) v = *in++;
  } else if (r.kind >= 1 && r.kind <= 8) {
    for (int j = 0; j < r.kind; ++j, in += 3) {
      const uint32_t v = static_cast<uint32_t>(in[0]) << 16 | static_cast<uint32_t>(in[1]) << 8 | in[2];
      r.terms[static_cast<size_t>(j)] = {static_cast<int16_t>(static_cast<int32_t>(v >> 13) - 259),
                                         static_cast<uint16_t>(v & 0x1FFFu)};
    }
  }
  return in;
}

// The record position that holds the data of the block at (row, column) in
// search order: tile by tile (tiles of tw x th blocks, left to right, tile
// rows top to bottom), and row by row inside a tile.
inline int64_t search_position(int32_t row, int32_t column, int32_t blocks_x, PlaneGeometry tile) {
  return static_cast<int64_t>(row - row % tile.y) * blocks_x + static_cast<int64_t>(column - column % tile.x) * tile.y +
         static_cast<int64_t>(row % tile.y) * tile.x + column % tile.x;
}

}  // namespace tolm
