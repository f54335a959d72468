// Block reconstruction and the walk over the coding units.
#include <algorithm>
#include <string>

#include "decoder/decoder_state.h"
#include "decoder/interpolate.h"

namespace tolm {
namespace {

// Adds magnitude * 2^u * d / m of the term's window atom to the accumulators.
// A crafted file can push the sums far past what the encoder writes, so they
// wrap as unsigned 32-bit values; files the encoder writes never wrap.
inline void add_term(const DecoderState& s, const TermFields& term, int32_t magnitude, uint32_t* acc) {
  int32_t d[16];
  const int32_t m = cut_atom(s.window, term.index, d);
  int32_t f = s.reciprocal[static_cast<size_t>(m)] * magnitude;  // at most 4096 * 4099
  if (term.negative) f = -f;
  for (int n = 0; n < 16; ++n) acc[n] += static_cast<uint32_t>(f) * static_cast<uint32_t>(d[n]);
}

void rebuild_coded(DecoderState& s, int p, int32_t k, int32_t mean, int16_t* out) {
  uint32_t acc[16];
  const uint32_t start = (static_cast<uint32_t>(mean) << s.recon_shift) + static_cast<uint32_t>(s.recon_round);
  for (uint32_t& a : acc) a = start;
  BitReader& steps = s.readers[y_coef_steps + p];
  BitReader& fields = s.readers[y_term_fields + p];
  ByteCursor& bytes = s.block_bytes[p];
  int32_t running = 0;
  for (int32_t e = 0; e < k - 1; ++e) {
    const uint8_t b = bytes.get();
    uint32_t t = read_pair(fields) << 4;
    t |= read_pair(fields) << 2;
    t |= read_pair(fields);
    running += s.coef_tree.left[decode_symbol(s.coef_tree, steps)];
    const TermFields f = unpack_extra_term(b, static_cast<uint8_t>(t));
    add_term(s, f, running + f.low, acc);
  }
  const uint32_t hi = bytes.get();
  const TermFields f = unpack_term0(static_cast<uint16_t>(hi << 8 | bytes.get()));
  running += s.coef_tree.left[decode_symbol(s.coef_tree, steps)];
  add_term(s, f, running + f.low, acc);
  for (int n = 0; n < 16; ++n) {
    out[n] = static_cast<int16_t>(static_cast<int32_t>(acc[n]) >> s.recon_shift);  // low 16 bits kept
  }
}

bool overran(const DecoderState& s, int& slot) {
  for (int p = 0; p < 3; ++p) {
    if (s.readers[y_coef_steps + p].overrun)
      slot = y_coef_steps + p;
    else if (s.readers[y_term_fields + p].overrun)
      slot = y_term_fields + p;
    else if (s.block_bytes[p].overrun)
      slot = y_block_bytes + p;
    else
      continue;
    return true;
  }
  return false;
}

}  // namespace

void rebuild_block(DecoderState& s, int p, int32_t row, int32_t column, int16_t* out) {
  const int32_t bx = s.blocks_x(p);
  const int64_t at = static_cast<int64_t>(row) * bx + column;
  const int32_t k = s.codes[p][at];
  const int32_t mean = s.means[p][at];
  if (k == 0) {
    interpolate_block(mean, select_neighbours(s.codes[p], s.means[p], bx, s.blocks_y(p), row, column), out);
  } else if (k == code_raw) {
    for (int n = 0; n < 16; ++n) out[n] = s.block_bytes[p].get();
  } else {
    rebuild_coded(s, p, k, mean, out);
  }
}

Status walk_blocks(DecoderState& s, RgbImage& image) {
  const int32_t unit_rows = 4 * s.chroma_factor_y;
  std::vector<PackedPixel> strip(static_cast<size_t>(s.width) * unit_rows);
  int16_t luma[4 * 16], cb[16], cr[16];
  for (int32_t i = 0; i < s.c_blocks_y; ++i) {
    for (int32_t j = 0; j < s.c_blocks_x; ++j) {
      const int32_t r = s.two_rows ? 2 * i : i;
      rebuild_block(s, 0, r, 2 * j, luma);
      rebuild_block(s, 0, r, 2 * j + 1, luma + 16);
      if (s.two_rows) {
        rebuild_block(s, 0, r + 1, 2 * j, luma + 32);
        rebuild_block(s, 0, r + 1, 2 * j + 1, luma + 48);
      }
      rebuild_block(s, 1, i, j, cb);
      rebuild_block(s, 2, i, j, cr);
      convert_unit_to_rgb(strip.data() + 8 * j, luma, cb, cr, s.width, s.convert_rows, s.clamp);
    }
    int slot = 0;
    if (overran(s, slot)) return corrupt(std::string("stream ") + slot_name(slot) + " ends early");
    // The unit row's words are unpacked into the image as soon as it is done.
    uint8_t* out = image.pixels.data() + static_cast<size_t>(i) * unit_rows * s.width * 3;
    for (PackedPixel word : strip) {
      *out++ = red_of(word);
      *out++ = green_of(word);
      *out++ = blue_of(word);
    }
  }
  return Status();
}

}  // namespace tolm
