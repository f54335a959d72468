// SPDX-License-Identifier: BSD-3-Clause
#include "format/alpha_plane.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

namespace tolm {
namespace {

constexpr uint8_t method_context_coded = 0;
// Larger than any plane the format can carry (its sizes are 16-bit), small
// enough that width * height stays far from overflow.
constexpr uint32_t max_side = 1u << 20;

// The probability that a decision is 0, in 16 bits: the mean of a fast and
// a slow estimate, so that a context follows a change quickly and still
// comes close to certainty on long uniform stretches. Neither estimate can
// leave 15..65521, so the coder's interval never closes.
struct Bit {
  uint16_t fast = 1u << 15;
  uint16_t slow = 1u << 15;

  uint32_t p0() const { return (uint32_t{fast} + slow) >> 1; }
  void update(int bit) {
    if (bit) {
      fast = static_cast<uint16_t>(fast - (fast >> 4));
      slow = static_cast<uint16_t>(slow - (slow >> 7));
    } else {
      fast = static_cast<uint16_t>(fast + ((65536u - fast) >> 4));
      slow = static_cast<uint16_t>(slow + ((65536u - slow) >> 7));
    }
  }
};

constexpr uint32_t top = 1u << 24;

// A binary range coder with carry propagation. The first byte such a coder
// makes is always 0 and is not written; trailing zero bytes are dropped too,
// since the decoder reads zeros past the end.
class Encoder {
 public:
  explicit Encoder(std::vector<uint8_t>& out) : out_(out) {}

  int bit(Bit& b, int bit) {
    const uint32_t bound = (range_ >> 16) * b.p0();
    if (bit) {
      low_ += bound;
      range_ -= bound;
    } else {
      range_ = bound;
    }
    b.update(bit);
    while (range_ < top) {
      range_ <<= 8;
      shift_low();
    }
    return bit;
  }

  // Ends the data on the value of the final interval with the most trailing
  // zero bits, then drops the zero bytes at the end.
  void finish() {
    for (int n = 32; n >= 0; --n) {
      const uint64_t mask = (uint64_t{1} << n) - 1;
      const uint64_t v = (low_ + mask) & ~mask;
      if (v >= low_ && v - low_ < range_) {
        low_ = v;
        break;
      }
    }
    for (int i = 0; i < 5; ++i) shift_low();
    // Only the four bytes of the final value may go: the decoder allows no
    // more zeros past the end than that.
    const size_t floor = std::max(start_, out_.size() - std::min<size_t>(out_.size(), 4));
    while (out_.size() > floor && out_.back() == 0) out_.pop_back();
  }

  void set_start() { start_ = out_.size(); }

 private:
  void shift_low() {
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
      const auto carry = static_cast<uint8_t>(low_ >> 32);
      uint8_t byte = cache_;
      do {
        if (first_) {
          first_ = false;
        } else {
          out_.push_back(static_cast<uint8_t>(byte + carry));
        }
        byte = 0xFF;
      } while (--pending_ != 0);
      cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    ++pending_;
    low_ = (low_ & 0x00FFFFFFu) << 8;
  }

  std::vector<uint8_t>& out_;
  size_t start_ = 0;
  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  uint8_t cache_ = 0;
  uint64_t pending_ = 1;
  bool first_ = true;
};

class Decoder {
 public:
  Decoder(const uint8_t* data, size_t size) : p_(data), end_(data + size) {
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next();
  }

  int bit(Bit& b, int /*unused*/) {
    const uint32_t bound = (range_ >> 16) * b.p0();
    int bit;
    if (code_ < bound) {
      range_ = bound;
      bit = 0;
    } else {
      code_ -= bound;
      range_ -= bound;
      bit = 1;
    }
    b.update(bit);
    while (range_ < top) {
      range_ <<= 8;
      code_ = (code_ << 8) | next();
    }
    return bit;
  }

  // A coder's data ends within four bytes of its last decision; more zeros
  // read past the end, or a value that left the interval, mean damage, and
  // so do bytes left unread.
  bool consistent() const { return past_end_ <= 4 && code_ < range_ && p_ == end_; }

 private:
  uint32_t next() {
    if (p_ == end_) {
      ++past_end_;
      return 0;
    }
    return *p_++;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  uint32_t code_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  size_t past_end_ = 0;
};

int bit_length(uint32_t v) { return static_cast<int>(std::bit_width(v)); }

int sign_of(int v) { return (v > 0) - (v < 0); }

// How many of the first n bytes at p equal v, eight at a time.
int32_t same_run(const uint8_t* p, int32_t n, uint8_t v) {
  const uint64_t spread = 0x0101010101010101u * v;
  int32_t i = 0;
  for (; std::endian::native == std::endian::little && i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    const uint64_t differ = word ^ spread;
    // Little-endian: the first byte that differs is the lowest set byte.
    if (differ != 0) return i + static_cast<int32_t>(std::countr_zero(differ) / 8);
  }
  while (i < n && p[i] == v) ++i;
  return i;
}

// Every context of one plane.
struct Model {
  std::array<Bit, 8 * 3 * 2 * 2> exact{};  // activity, prediction class, after a run, left exact
  std::array<std::array<Bit, 9>, 8> magnitude_exponent{};
  std::array<std::array<Bit, 8>, 9> magnitude_bits{};
  std::array<Bit, 27> sign{};
  std::array<Bit, 2> run_to_reach{};
  std::array<Bit, 16> run_exponent{};
  std::array<std::array<Bit, 16>, 16> run_bits{};
};

// The neighbours of a sample. Outside the plane the row above the first is
// taken as the first row's left neighbours, the column left of the first as
// the upper neighbour, and the column right of the last as the upper one.
struct Neighbours {
  int w, n, nw, ne;
};

Neighbours neighbours_of(const uint8_t* row, const uint8_t* above, int32_t x, int32_t width) {
  if (above == nullptr) {
    const int w = x > 0 ? row[x - 1] : 0;
    return {w, w, w, w};
  }
  const int n = above[x];
  const int w = x > 0 ? row[x - 1] : n;
  const int nw = x > 0 ? above[x - 1] : n;
  const int ne = x + 1 < width ? above[x + 1] : n;
  return {w, n, nw, ne};
}

int median_prediction(const Neighbours& nb) {
  const int lo = std::min(nb.w, nb.n);
  const int hi = std::max(nb.w, nb.n);
  if (nb.nw >= hi) return lo;
  if (nb.nw <= lo) return hi;
  return nb.w + nb.n - nb.nw;
}

// Codes (or decodes) a value 0..limit - 1 as an exponent in unary (capped at
// the exponent of limit - 1, so the last needs no stop) and the bits below its
// leading one. Returns the value, or -1 when a decoded value reaches limit.
template <class Coder, size_t E, size_t B>
int32_t code_bounded(Coder& c, std::array<Bit, E>& exponent, std::array<std::array<Bit, B>, E>& bits, int32_t limit,
                     int32_t value) {
  const int max_e = bit_length(static_cast<uint32_t>(limit - 1));
  const int e_true = bit_length(static_cast<uint32_t>(value));
  int e = 0;
  while (e < max_e && c.bit(exponent[static_cast<size_t>(std::min(e, static_cast<int>(E) - 1))], e < e_true)) ++e;
  if (e == 0) return 0;
  int32_t v = 1;
  for (int k = e - 2; k >= 0; --k) {
    const size_t position = static_cast<size_t>(std::min(k, static_cast<int>(B) - 1));
    v = (v << 1) | c.bit(bits[static_cast<size_t>(std::min(e, static_cast<int>(E) - 1))][position], (value >> k) & 1);
  }
  return v < limit ? v : -1;
}

// The plane, sample by sample in rows; `Coder` is Encoder or Decoder. For
// the encoder `plane` holds the samples; for the decoder it is filled.
template <class Coder>
bool code_plane(Coder& c, uint8_t* plane, int32_t width, int32_t height, ptrdiff_t stride) {
  auto m = std::make_unique<Model>();
  // The magnitudes of the prediction errors of this row and the one above
  // (0 inside runs), clipped to a byte.
  std::vector<uint8_t> errors(2 * static_cast<size_t>(width) + 2, 0);
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* err = errors.data() + 1 + (y & 1) * (static_cast<size_t>(width) + 1);
    const uint8_t* err_above = errors.data() + 1 + ((y + 1) & 1) * (static_cast<size_t>(width) + 1);
    if (y == 0) err_above = err;
    uint8_t* row = plane + y * stride;
    const uint8_t* above = y > 0 ? row - stride : nullptr;
    bool after_run = false;
    bool left_exact = true;
    for (int32_t x = 0; x < width;) {
      const Neighbours nb = neighbours_of(row, above, x, width);
      if (!after_run && x > 0 && above != nullptr && nb.w == nb.n && nb.n == nb.nw && nb.nw == nb.ne) {
        // A run of samples equal to the left one, as far as the row above
        // keeps that value: where it changes, the edge is likely to carry on
        // down, so that is where a run most often ends.
        const auto v = static_cast<uint8_t>(nb.w);
        const int32_t reach = 1 + same_run(above + x + 1, width - x - 1, v);
        int32_t run = 0;
        if constexpr (std::is_same_v<Coder, Encoder>) {
          run = same_run(row + x, reach, v);
        }
        const size_t where = static_cast<size_t>(x + reach == width ? 1 : 0);
        const bool full = c.bit(m->run_to_reach[where], run == reach) != 0;
        if (full) {
          run = reach;
        } else {
          run = code_bounded(c, m->run_exponent, m->run_bits, reach, run);
          if (run < 0) return false;
        }
        std::fill(row + x, row + x + run, v);
        std::fill(err + x, err + x + run, uint8_t{0});
        x += run;
        after_run = !full;
        continue;
      }
      const int pred = median_prediction(nb);
      const int energy = std::abs(nb.w - nb.nw) + std::abs(nb.n - nb.nw) + std::abs(nb.ne - nb.n) +
                         2 * (x > 0 ? err[x - 1] : 0) + err_above[x];
      const int act = std::min(7, bit_length(static_cast<uint32_t>(energy)));
      const int pred_class = pred == 0 ? 0 : pred == 255 ? 1 : 2;
      const size_t ctx =
          static_cast<size_t>(((act * 3 + pred_class) * 2 + (after_run ? 1 : 0)) * 2 + (left_exact ? 1 : 0));
      const int actual = std::is_same_v<Coder, Encoder> ? row[x] : pred;
      const int r = actual - pred;
      if (!c.bit(m->exact[ctx], r != 0)) {
        row[x] = static_cast<uint8_t>(pred);
        err[x] = 0;
        left_exact = true;
      } else {
        const int max_mag = std::max(pred, 255 - pred);
        const int both = std::min(pred, 255 - pred);
        const int32_t mag = 1 + code_bounded(c, m->magnitude_exponent[static_cast<size_t>(act)], m->magnitude_bits,
                                             max_mag, std::abs(r) - 1);
        if (mag <= 0) return false;
        int negative;
        if (mag <= both) {
          const size_t sctx = static_cast<size_t>((sign_of(nb.w - pred) + 1) * 9 + (sign_of(nb.n - pred) + 1) * 3 +
                                                  sign_of(nb.ne - pred) + 1);
          negative = c.bit(m->sign[sctx], r < 0);
        } else {
          negative = pred > 127;
        }
        row[x] = static_cast<uint8_t>(negative ? pred - mag : pred + mag);
        err[x] = static_cast<uint8_t>(std::min(mag, 255));
        left_exact = false;
      }
      after_run = false;
      ++x;
    }
  }
  return true;
}

void put_leb128(std::vector<uint8_t>& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

bool get_leb128(const uint8_t*& p, const uint8_t* end, uint32_t& v) {
  v = 0;
  for (int shift = 0; shift < 28; shift += 7) {
    if (p == end) return false;
    const uint8_t b = *p++;
    v |= uint32_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return (shift == 0 || b != 0) && v >= 1 && v <= max_side;  // shortest form only
  }
  return false;
}

// The header's fields; false when it is malformed.
bool read_header(const uint8_t* payload, size_t size, uint8_t& method, uint32_t& width, uint32_t& height,
                 const uint8_t*& data) {
  if (size < 1) return false;
  const uint8_t* p = payload;
  const uint8_t* end = payload + size;
  method = *p++;
  if (!get_leb128(p, end, width) || !get_leb128(p, end, height)) return false;
  data = p;
  return true;
}

}  // namespace

std::vector<uint8_t> encode_alpha_plane(const uint8_t* plane, int32_t width, int32_t height, ptrdiff_t stride) {
  std::vector<uint8_t> out;
  out.push_back(method_context_coded);
  put_leb128(out, static_cast<uint32_t>(width));
  put_leb128(out, static_cast<uint32_t>(height));
  // The shared walk writes each sample back as it codes it; it is given a
  // copy so the caller's plane stays untouched.
  std::vector<uint8_t> copy(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int32_t y = 0; y < height; ++y) {
    std::copy_n(plane + y * stride, width, copy.data() + static_cast<size_t>(y) * static_cast<size_t>(width));
  }
  Encoder e(out);
  e.set_start();
  (void)code_plane(e, copy.data(), width, height, width);
  e.finish();
  return out;
}

const char* alpha_read_message(AlphaRead r) {
  switch (r) {
    case AlphaRead::ok: return "the alpha plane was read";
    case AlphaRead::unknown_method: return "the alpha plane is coded with a method this decoder does not know";
    case AlphaRead::bad_size: return "the alpha plane's size does not match the image";
    case AlphaRead::damaged: return "the alpha plane's data is damaged";
  }
  return "the alpha plane could not be read";
}

bool read_alpha_plane_size(const uint8_t* payload, size_t size, int32_t& width, int32_t& height) {
  uint8_t method = 0;
  uint32_t w = 0, h = 0;
  const uint8_t* data = nullptr;
  if (!read_header(payload, size, method, w, h, data)) return false;
  width = static_cast<int32_t>(w);
  height = static_cast<int32_t>(h);
  return true;
}

AlphaRead decode_alpha_plane(const uint8_t* payload, size_t size, int32_t width, int32_t height, uint8_t* out,
                             ptrdiff_t stride) {
  uint8_t method = 0;
  uint32_t w = 0, h = 0;
  const uint8_t* data = nullptr;
  if (!read_header(payload, size, method, w, h, data)) return AlphaRead::bad_size;
  if (method != method_context_coded) return AlphaRead::unknown_method;
  if (width < 1 || height < 1 || w != static_cast<uint32_t>(width) || h != static_cast<uint32_t>(height)) {
    return AlphaRead::bad_size;
  }
  Decoder d(data, static_cast<size_t>(payload + size - data));
  if (!code_plane(d, out, width, height, stride)) return AlphaRead::damaged;
  return d.consistent() ? AlphaRead::ok : AlphaRead::damaged;
}

}  // namespace tolm
