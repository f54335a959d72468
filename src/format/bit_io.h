// SPDX-License-Identifier: BSD-3-Clause
// Bit streams: written most significant bit first into a BitBuffer, read in
// place through a BitReader.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "format/file_layout.h"

namespace tolm {

struct BitBuffer {
  std::vector<uint8_t> data;  // bytes in use, a partly filled last byte included
  uint32_t bit_pos = 0;       // next bit inside the last byte, from the top; 0 opens a new byte
  // Set when a symbol was to be written that its model never counted, so has
  // no code: an encoder fault that write_stream reports instead of writing a
  // corrupt stream.
  bool missing_code = false;

  BitBuffer() { data.reserve(1024); }
  uint32_t size() const { return static_cast<uint32_t>(data.size()); }
};

inline void put_bit(BitBuffer& b, uint32_t bit) {
  if (b.bit_pos == 0) b.data.push_back(0);
  b.data.back() |= static_cast<uint8_t>((bit & 1) << (7 - b.bit_pos));
  b.bit_pos = (b.bit_pos + 1) & 7;
}

// Appends bits n - 1 down to 0 of value.
void put_bits(BitBuffer& b, uint32_t value, int n);

// Empties the buffer and keeps its allocation.
void reset_bit_buffer(BitBuffer& b);

// Appends the buffer to `file` as one stream (length word, data, zero bytes
// up to a multiple of 4), sets `slot` to the stream's offset and empties the
// buffer. Fails when the file would outgrow the 32-bit offsets, and with an
// internal error when a symbol without a code was written into the buffer.
[[nodiscard]] Status write_stream(BitBuffer& b, std::vector<uint8_t>& file, uint32_t& slot);

// Reads one stream in place. Reads past the stream's end yield zero bits and
// set `overrun`, which the decoder checks and turns into a rejection of the
// file; no byte outside the stream is ever touched.
struct BitReader {
  uint8_t phase = 0;  // bit discipline: mask of the next bit of `current`, 0 when used up;
                      // pair discipline: bits of `current` not yet read
  uint8_t current = 0;
  const uint8_t* next = nullptr;
  const uint8_t* end = nullptr;
  bool overrun = false;
};

inline uint8_t load_byte(BitReader& r) {
  if (r.next != r.end) return *r.next++;
  r.overrun = true;
  return 0;
}

void open_plain_stream(const StreamView& stream, BitReader& r);

inline uint32_t read_bit(BitReader& r) {
  if (r.phase == 0) {
    r.current = load_byte(r);
    r.phase = 0x80;
  }
  uint32_t bit = (r.current & r.phase) != 0;
  r.phase >>= 1;
  return bit;
}

// The next eight bits, most significant first.
uint32_t read_octet(BitReader& r);

// The next two bits of a stream read in the pair discipline.
inline uint32_t read_pair(BitReader& r) {
  if (r.phase == 0) {
    r.current = load_byte(r);
    r.phase = 8;
  }
  r.phase = static_cast<uint8_t>(r.phase - 2);
  return (r.current >> r.phase) & 3;
}

// A bit-discipline reader's bits held up to 64 at a time, so that many codes
// can be decoded without going back to the bytes for every one. It starts
// from a BitReader's state and gives back exactly the state (and the sticky
// overrun) that reading the same bits through the reader leaves: bits past
// the stream's end read as 0.
struct BitCache {
  uint64_t bits = 0;  // the next bits, the first in the top bit; any below `count` are the stream's next ones or 0
  int64_t count = 0;  // bits held; negative once more bits were taken than the stream has
  const uint8_t* next = nullptr;  // the first byte not yet held
  const uint8_t* end = nullptr;
  BitReader origin;  // the state the cache started from

  bool overrun() const { return origin.overrun || count < 0; }
};

inline BitCache cache_bits(const BitReader& r) {
  BitCache c;
  c.origin = r;
  c.next = r.next;
  c.end = r.end;
  c.count = std::bit_width(r.phase);  // the unread low bits of `current`
  if (c.count > 0) c.bits = static_cast<uint64_t>(r.current & ((1u << c.count) - 1)) << (64 - c.count);
  return c;
}

// Tops the cache up to at least 57 bits, or with all the stream has left.
inline void refill(BitCache& c) {
  if (c.end - c.next >= 8) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | c.next[i];  // one big-endian load
    c.bits |= v >> c.count;
    const int64_t bytes = (63 - c.count) >> 3;
    c.next += bytes;
    c.count += 8 * bytes;
    return;
  }
  while (c.count <= 56 && c.next != c.end) {
    c.bits |= static_cast<uint64_t>(*c.next++) << (56 - c.count);
    c.count += 8;
  }
}

inline uint32_t take_bit(BitCache& c) {
  if (c.count <= 0) refill(c);
  const auto bit = static_cast<uint32_t>(c.bits >> 63);
  c.bits <<= 1;
  --c.count;
  return bit;
}

// The reader's state after the bits the cache gave out.
void store_bits(const BitCache& c, BitReader& r);

}  // namespace tolm
