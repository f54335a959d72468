// SPDX-License-Identifier: BSD-3-Clause
// Little-endian fields of file headers.
#pragma once

#include <cstdint>

namespace tolm {

// Stores only the low 16 bits, lowest byte first: 0x1234 becomes 34 12.
inline void put_le16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void put_le32(uint8_t* p, uint32_t v) {
  put_le16(p, v & 0xFFFF);
  put_le16(p + 2, v >> 16);
}

inline uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The high half is widened before the shift, because a promoted signed int could overflow.
inline uint32_t get_le32(const uint8_t* p) { return get_le16(p) | static_cast<uint32_t>(get_le16(p + 2)) << 16; }

}  // namespace tolm
