// SPDX-License-Identifier: BSD-3-Clause
// The compressed file: its 96-byte header and the 19 streams that follow it.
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
// the header with increasing offsets and lie inside the file, each with the
// padding after it. Fails with "not a TLM file", "corrupt TLM file: ..." or
// "the file is truncated: stream k ends at byte E of N". Bytes after the
// last stream are left alone.
Result<FileLayout> read_layout(std::span<const uint8_t> file);

// Where a stream that ends at `end` ends with its padding: at the next
// multiple of 4.
uint64_t padded_end(uint64_t end);

// The byte after the last stream and its padding; what a file holds beyond
// it is not part of the format's data.
uint64_t streams_end(const FileLayout& layout);

}  // namespace tolm
