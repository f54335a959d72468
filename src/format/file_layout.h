// The compressed file: its 96-byte header, the 19 streams that follow it, the
// block codes and the per-term descriptors.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "tolm/tolm.h"

namespace tolm {

inline constexpr uint32_t file_header_size = 96;
inline constexpr int stream_count = 19;

// Stream slots, in file order.
enum Slot : int {
  y_code_literals = 0,
  y_code_runs = 1,
  chroma_code_literals = 2,
  chroma_code_runs = 3,
  y_mean_literals = 4,
  y_mean_runs = 5,
  cb_mean_literals = 6,
  cb_mean_runs = 7,
  cr_mean_literals = 8,
  cr_mean_runs = 9,
  y_coef_steps = 10,
  cb_coef_steps = 11,
  cr_coef_steps = 12,
  y_block_bytes = 13,
  cb_block_bytes = 14,
  cr_block_bytes = 15,
  y_term_fields = 16,
  cb_term_fields = 17,
  cr_term_fields = 18,
};

// The slot's name as the format calls it ("y_code_literals", ...).
const char* slot_name(int slot);

struct FileHeader {
  std::array<uint8_t, 3> magic{{'T', 'L', 'M'}};
  uint8_t reserved = 0;
  uint32_t file_size = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t window_x = 0;
  uint16_t window_y = 0;
  uint8_t window_portrait = 0;
  uint8_t shifts = 0;  // quant_shift in the high nibble, coef_shift in the low one
  uint8_t chroma_factor_x = 0;
  uint8_t chroma_factor_y = 0;
  std::array<uint32_t, stream_count> stream_offset{};

  uint8_t quant_shift() const { return shifts >> 4; }
  uint8_t coef_shift() const { return shifts & 15; }
};

// The header's 96 bytes, little-endian field by field.
std::array<uint8_t, file_header_size> serialise_header(const FileHeader& header);

// Reads the header fields from the first 96 bytes (which must exist).
FileHeader parse_header(std::span<const uint8_t, file_header_size> bytes);

// One stream's data inside the file image.
struct StreamView {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
};

struct FileLayout {
  FileHeader header;
  std::array<StreamView, stream_count> streams{};
};

// Checks the container: the length, the magic, and that the streams follow
// the header with increasing offsets and lie inside the file. Fails with "not
// a TLM file" or "corrupt TLM file: ...".
Result<FileLayout> read_layout(std::span<const uint8_t> file);

// Block codes.
inline constexpr uint8_t code_smooth = 0;
inline constexpr uint8_t code_raw = 9;
inline constexpr uint8_t max_terms = 8;

// One colour-difference code pair: Cb in the low nibble, Cr in the high one.
inline uint8_t make_code_pair(uint8_t cb, uint8_t cr) { return static_cast<uint8_t>(cb | cr << 4); }

// A term of a coded block as the file carries it.
struct TermFields {
  uint8_t l = 0;    // offset along the window's long side, 0..63
  uint8_t s = 0;    // offset along the short side, 0..31
  uint8_t sl = 2;   // sampling step along the long side, 1 or 2
  uint8_t ss = 2;   // sampling step along the short side, 1 or 2
  uint8_t low = 0;  // the magnitude's low two bits
  bool negative = false;
  bool operator==(const TermFields&) const = default;
};

// The 13-bit codebook index of an atom and its parts.
inline uint16_t atom_index(uint32_t l, uint32_t s, uint32_t sl, uint32_t ss) {
  return static_cast<uint16_t>(4096 * (ss - 1) + 2048 * (sl - 1) + 64 * s + l);
}

// Term 0: 16 bits, stored high byte first.
uint16_t pack_term0(uint16_t index, int32_t coef);
TermFields unpack_term0(uint16_t descriptor);

// Extra terms: one byte (l and the low bits) and a six-bit field (s and the
// sign); their steps are always 2 and 2.
uint8_t pack_extra_byte(uint16_t index, int32_t coef);
uint8_t pack_extra_field(uint16_t index, int32_t coef);
TermFields unpack_extra_term(uint8_t byte, uint8_t field);

}  // namespace tolm
