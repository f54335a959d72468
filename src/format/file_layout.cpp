// SPDX-License-Identifier: BSD-3-Clause
#include "format/file_layout.h"

#include <string>

#include "io/little_endian.h"

namespace tolm {
namespace {

// Converts the fixed-size header to and from its little-endian bytes, and turns a whole file into
// a header plus one view per stream. Reading checks the magic and the size before parsing the
// header, then checks each stream's offset and length word before making its view. The names here
// are indexed by slot number and serve the error messages, so their order must follow the slots.
constexpr const char* slot_names[stream_count] = {
    "y_code_literals", "y_code_runs",      "chroma_code_literals", "chroma_code_runs", "y_mean_literals",
    "y_mean_runs",     "cb_mean_literals", "cb_mean_runs",         "cr_mean_literals", "cr_mean_runs",
    "y_coef_steps",    "cb_coef_steps",    "cr_coef_steps",        "y_block_bytes",    "cb_block_bytes",
    "cr_block_bytes",  "y_term_fields",    "cb_term_fields",       "cr_term_fields"};

}  // namespace

const char* slot_name(int slot) { return slot >= 0 && slot < stream_count ? slot_names[slot] : "?"; }

// Byte positions must match parse_header exactly. The offset table starts at byte 20, so its 19
// entries of 4 bytes end at 20 + 76 = 96.
std::array<uint8_t, file_header_size> serialise_header(const FileHeader& h) {
  std::array<uint8_t, file_header_size> b{};
  b[0] = h.magic[0];
  b[1] = h.magic[1];
  b[2] = h.magic[2];
  b[3] = h.reserved;
  put_le32(&b[4], h.file_size);
  put_le16(&b[8], h.width);
  put_le16(&b[10], h.height);
  put_le16(&b[12], h.window_x);
  put_le16(&b[14], h.window_y);
  b[16] = h.window_portrait;
  b[17] = h.shifts;
  b[18] = h.chroma_factor_x;
  b[19] = h.chroma_factor_y;
  for (int k = 0; k < stream_count; ++k) put_le32(&b[20 + 4 * k], h.stream_offset[k]);
  return b;
}

FileHeader parse_header(std::span<const uint8_t, file_header_size> b) {
  FileHeader h;
  h.magic = {b[0], b[1], b[2]};
  h.reserved = b[3];
  h.file_size = get_le32(&b[4]);
  h.width = get_le16(&b[8]);
  h.height = get_le16(&b[10]);
  h.window_x = get_le16(&b[12]);
  h.window_y = get_le16(&b[14]);
  h.window_portrait = b[16];
  h.shifts = b[17];
  h.chroma_factor_x = b[18];
  h.chroma_factor_y = b[19];
  for (int k = 0; k < stream_count; ++k) h.stream_offset[k] = get_le32(&b[20 + 4 * k]);
  return h;
}

// The returned views point into `file`, whose bytes must outlive the layout.
Result<FileLayout> read_layout(std::span<const uint8_t> file) {
  if (file.size() < 3 || file[0] != 'T' || file[1] != 'L' || file[2] != 'M')
    return Status::error(StatusCode::corrupt_data, "not a TLM file");
  // Tested after the magic, so a short file of another kind is reported as not TLM rather than as
  // corrupt.
  if (file.size() < file_header_size) {
    return Status::error(StatusCode::corrupt_data, "corrupt TLM file: " + std::to_string(file.size()) +
                                                       " bytes is shorter than the 96-byte header");
  }
  FileLayout layout;
  layout.header = parse_header(file.first<file_header_size>());
  uint64_t previous_end = file_header_size;
  for (int k = 0; k < stream_count; ++k) {
    // Held in 64 bits so that adding 4 and a length near 2^32 below cannot wrap and slip past the
    // size checks.
    const uint64_t offset = layout.header.stream_offset[k];
    // The length word must lie inside the file before it is read. In a 100-byte file, offset 96
    // just passes, and only a length of 0 then fits.
    if (offset < previous_end || offset + 4 > file.size()) {
      return Status::error(StatusCode::corrupt_data,
                           std::string("corrupt TLM file: stream ") + slot_name(k) + " at offset " +
                               std::to_string(offset) +
                               (offset < previous_end ? " overlaps what precedes it" : " lies outside the file"));
    }
    const uint32_t length = get_le32(&file[static_cast<size_t>(offset)]);
    if (offset + 4 + length > file.size()) {
      return Status::error(StatusCode::corrupt_data, std::string("corrupt TLM file: stream ") + slot_name(k) + " of " +
                                                         std::to_string(length) +
                                                         " bytes runs past the end of the file");
    }
    // An empty stream gets a null pointer, because its data position may equal the file size,
    // where indexing the span is not allowed.
    layout.streams[k] = {length ? &file[static_cast<size_t>(offset) + 4] : nullptr, length};
    previous_end = offset + 4;
  }
  return layout;
}

}  // namespace tolm
