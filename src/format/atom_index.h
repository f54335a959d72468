// SPDX-License-Identifier: BSD-3-Clause
// The 13-bit index of a codebook atom, as block records and files carry it:
// index = 4096 x (ss - 1) + 2048 x (sl - 1) + 64 x s + l, with l (0..63) the
// offset along the window's long side, s (0..31) the offset along the short
// side, and sl, ss (1 or 2) the sampling steps along them.
#pragma once

#include <cstdint>

namespace tolm {

inline constexpr int atom_count = 8192;
inline constexpr uint16_t atom_index_mask = 0x1FFF;
// The group of atoms sampled with step 2 both ways: the last 2048 indices.
inline constexpr uint16_t step_two_group_first = 6144;
inline constexpr int step_two_group_size = 2048;
// The index a pursuit records when no atom lowers the energy.
inline constexpr uint16_t no_atom = 0xFFFF;

struct AtomIndexParts {
  uint32_t l = 0;   // offset along the long side
  uint32_t s = 0;   // offset along the short side
  uint32_t sl = 1;  // step along the long side
  uint32_t ss = 1;  // step along the short side
};

constexpr uint16_t atom_index(uint32_t l, uint32_t s, uint32_t sl, uint32_t ss) {
  return static_cast<uint16_t>(4096 * (ss - 1) + 2048 * (sl - 1) + 64 * s + l);
}

constexpr AtomIndexParts atom_index_parts(uint32_t index) {
  return {index & 63, (index >> 6) & 31, ((index >> 11) & 1) + 1, ((index >> 12) & 1) + 1};
}

// Whether the atom samples the window with step 2 in both directions, like
// every extra term of a block must.
constexpr bool steps_are_two(uint32_t index) { return (index & 0x1800) == 0x1800; }

}  // namespace tolm
