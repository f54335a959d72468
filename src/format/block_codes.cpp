// SPDX-License-Identifier: BSD-3-Clause
#include "format/block_codes.h"

#include <cstdlib>

#include "format/atom_index.h"

namespace tolm {
namespace {

// Packs a term's atom index, sign and low two magnitude bits into file descriptors and unpacks
// them again; the higher magnitude bits are not kept here.
uint32_t low_bits(int32_t coef) { return static_cast<uint32_t>(std::abs(coef)) & 3; }

}  // namespace

// The mask keeps an index above 13 bits out of the magnitude and sign bits. Index 5 with
// coefficient -6 gives 5 | 2 << 13 | 0x8000 = 0xC005.
uint16_t pack_term0(uint16_t index, int32_t coef) {
  return static_cast<uint16_t>((index & atom_index_mask) | low_bits(coef) << 13 | (coef < 0 ? 0x8000u : 0u));
}

TermFields unpack_term0(uint16_t o) {
  return {static_cast<uint16_t>(o & atom_index_mask), static_cast<uint8_t>((o >> 13) & 3), (o & 0x8000) != 0};
}

uint8_t pack_extra_byte(uint16_t index, int32_t coef) {
  return static_cast<uint8_t>(atom_index_parts(index).l | low_bits(coef) << 6);
}

uint8_t pack_extra_field(uint16_t index, int32_t coef) {
  return static_cast<uint8_t>((coef < 0 ? 1u : 0u) << 5 | atom_index_parts(index).s);
}

// Both steps come back as 2, so only indices from 6144 up survive the round trip: byte 0x87 and
// field 0x23 give 6144 + 64 * 3 + 7 = 6343.
TermFields unpack_extra_term(uint8_t byte, uint8_t field) {
  return {atom_index(byte & 63u, field & 31u, 2, 2), static_cast<uint8_t>(byte >> 6), (field & 32) != 0};
}

}  // namespace tolm
