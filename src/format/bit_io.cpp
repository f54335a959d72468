// SPDX-License-Identifier: BSD-3-Clause
#include "format/bit_io.h"

#include <bit>
#include <limits>

namespace tolm {

void put_bits(BitBuffer& b, uint32_t value, int n) {
  for (int i = n - 1; i >= 0; --i) put_bit(b, value >> i);
}

void reset_bit_buffer(BitBuffer& b) {
  b.data.clear();
  b.bit_pos = 0;
  b.missing_code = false;
}

Status write_stream(BitBuffer& b, std::vector<uint8_t>& file, uint32_t& slot) {
  if (b.missing_code)
    return Status::error(StatusCode::internal,
                         "internal error: the encoder wrote a symbol that its model never counted");
  const uint64_t position = file.size();
  const uint64_t end = (position + 4 + b.data.size() + 3) & ~uint64_t{3};
  if (end > std::numeric_limits<uint32_t>::max()) {
    return Status::error(StatusCode::unsupported,
                         "the compressed file would exceed 4 GiB, more than the format's offsets can address");
  }
  slot = static_cast<uint32_t>(position);
  const uint32_t size = b.size();
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(size >> (8 * i)));
  file.insert(file.end(), b.data.begin(), b.data.end());
  file.resize(static_cast<size_t>(end), 0);
  reset_bit_buffer(b);
  return Status();
}

void open_plain_stream(const StreamView& stream, BitReader& r) {
  r.phase = 0;
  r.next = stream.length ? stream.data : nullptr;
  r.end = stream.length ? stream.data + stream.length : nullptr;
  r.overrun = false;
}

uint32_t read_octet(BitReader& r) {
  // Phases 0 and 0x80 start on a byte boundary. The byte after the octet is
  // loaded only when a later read needs it, so a stream that ends right after
  // an octet is never read beyond.
  if (r.phase == 0) return load_byte(r);
  if (r.phase == 0x80) {
    r.phase = 0;
    return r.current;
  }
  // phase = 2^k: k + 1 bits of `current` are unread; the rest come from the
  // next byte, whose bit at the same position is then the next one.
  const uint32_t unread = r.current & (2u * r.phase - 1);
  const uint32_t k1 = static_cast<uint32_t>(std::countr_zero(r.phase)) + 1;
  r.current = load_byte(r);
  return (unread << (8 - k1)) | (r.current >> k1);
}

void store_bits(const BitCache& c, BitReader& r) {
  const BitReader& o = c.origin;
  const auto held = static_cast<int64_t>(std::bit_width(o.phase));
  const int64_t consumed = held + 8 * (c.next - o.next) - c.count;
  r = o;
  if (consumed <= held) {
    const int64_t left = held - consumed;
    r.phase = static_cast<uint8_t>(left ? 1u << (left - 1) : 0u);
    return;
  }
  // Bits from the bytes after `current`: the last byte touched becomes
  // `current`, or 0 with the overrun when it lies past the end.
  const int64_t beyond = consumed - held;
  const int64_t bytes = (beyond + 7) / 8;
  const int64_t left = 8 * bytes - beyond;
  if (bytes <= o.end - o.next) {
    r.current = o.next[bytes - 1];
    r.next = o.next + bytes;
  } else {
    r.current = 0;
    r.next = o.end;
    r.overrun = true;
  }
  r.phase = static_cast<uint8_t>(left ? 1u << (left - 1) : 0u);
}

}  // namespace tolm
