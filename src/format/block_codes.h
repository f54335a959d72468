// SPDX-License-Identifier: BSD-3-Clause
// Block codes and the per-term descriptors of coded blocks.
#pragma once

#include <cstdint>

namespace tolm {

// 0 smooth, 1..8 coded with that many terms, 9 raw.
inline constexpr uint8_t code_smooth = 0;
inline constexpr uint8_t code_raw = 9;
inline constexpr uint8_t max_terms = 8;

// One colour-difference code pair: Cb in the low nibble, Cr in the high one.
constexpr uint8_t make_code_pair(uint8_t cb, uint8_t cr) { return static_cast<uint8_t>(cb | cr << 4); }
constexpr uint8_t pair_cb(uint8_t pair) { return pair & 0x0F; }
constexpr uint8_t pair_cr(uint8_t pair) { return pair >> 4; }

// A term of a coded block as the file carries it.
struct TermFields {
  uint16_t index = 0;  // the atom's 13-bit codebook index
  uint8_t low = 0;     // the magnitude's low two bits
  bool negative = false;
  bool operator==(const TermFields&) const = default;
};

// Term 0: 16 bits, stored high byte first: the atom index in bits 0..12, the
// low magnitude bits in 13..14, the sign in 15.
uint16_t pack_term0(uint16_t index, int32_t coef);
TermFields unpack_term0(uint16_t descriptor);

// Extra terms: one byte (l and the low bits) and a six-bit field (s and the
// sign); their steps are always 2 and 2.
uint8_t pack_extra_byte(uint16_t index, int32_t coef);
uint8_t pack_extra_field(uint16_t index, int32_t coef);
TermFields unpack_extra_term(uint8_t byte, uint8_t field);

}  // namespace tolm
