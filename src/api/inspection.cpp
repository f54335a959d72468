// SPDX-License-Identifier: BSD-3-Clause
// A look inside a compressed file: the decoder's own reading of the header,
// the streams, the trees, the block codes and the means, without the block
// walk that makes pixels.
#include <memory>
#include <new>
#include <string>

#include "api/metadata.h"
#include "decoder/decoder_state.h"
#include "format/block_codes.h"
#include "format/file_layout.h"
#include "io/memory.h"
#include "tolm/inspect.h"

namespace tolm {
namespace {

Result<FileInfo> inspect_layout(std::span<const uint8_t> file, const FileLayout& layout, uint64_t max_pixels) {
  const size_t file_size = file.size();
  auto state = std::make_unique<DecoderState>();
  DecoderState& s = *state;
  TOLM_RETURN_IF_ERROR(read_decoder_header(layout, s));
  const uint64_t pixels = static_cast<uint64_t>(s.width) * static_cast<uint64_t>(s.height);
  if (max_pixels != 0 && pixels > max_pixels) {
    return Status::error(StatusCode::limit_exceeded, "image of " + std::to_string(s.width) + " x " +
                                                         std::to_string(s.height) + " pixels is above the limit of " +
                                                         std::to_string(max_pixels) + " pixels");
  }
  const size_t y_count = static_cast<size_t>(s.y_block_count), c_count = static_cast<size_t>(s.c_block_count);
  TOLM_RETURN_IF_ERROR(open_streams(s));
  // As a decode: what the codes call for is checked before the codes are
  // stored, so a tiny file cannot make this allocate for a huge image.
  const Status memory = check_memory(2 * (static_cast<uint64_t>(y_count) + 2 * c_count), 0);
  TOLM_RETURN_IF_ERROR(check_streams_hold_codes(s, memory.ok()));
  TOLM_RETURN_IF_ERROR(memory);
  TOLM_RETURN_IF_ERROR(decode_codes_and_means(s));

  const FileHeader& h = layout.header;
  FileInfo info;
  info.file_size = file_size;
  FileMetadata metadata = file_metadata(file, layout);
  info.extension_offset = metadata.extension_offset;
  info.extension_size = metadata.extension_size;
  info.chunks = std::move(metadata.chunks);
  info.extension_damage = std::move(metadata.damage);
  info.true_width = metadata.width;
  info.true_height = metadata.height;
  info.trailing_bytes = file_size - streams_end(layout) - metadata.extension_size;
  info.width = h.width;
  info.height = h.height;
  info.window_x = h.window_x;
  info.window_y = h.window_y;
  info.window_portrait = s.window_portrait;
  info.window_width = s.window.width;
  info.window_height = s.window.height;
  info.quant_shift = h.quant_shift();
  info.coef_shift = h.coef_shift();
  info.chroma_factor_x = h.chroma_factor_x;
  info.chroma_factor_y = h.chroma_factor_y;
  for (int k = 0; k < stream_count; ++k) {
    info.streams[k].name = slot_name(k);
    info.streams[k].offset = h.stream_offset[k];
    info.streams[k].length = layout.streams[k].length;
  }
  for (int p = 0; p < 3; ++p) {
    PlaneBlocks& blocks = info.planes[p];
    blocks.blocks_x = s.blocks_x(p);
    blocks.blocks_y = s.blocks_y(p);
    const size_t count = p == 0 ? y_count : c_count;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t code = s.codes[p][i];
      if (code == code_smooth) {
        ++blocks.smooth;
      } else if (code == code_raw) {
        ++blocks.raw;
      } else {
        ++blocks.coded[code - 1];  // 1..max_terms: decode_block_codes refuses anything else
      }
    }
  }
  return info;
}

}  // namespace

Result<FileInfo> inspect(ByteView file, uint64_t max_pixels) {
  Result<FileLayout> layout = read_layout({file.data, file.size});
  if (!layout.ok()) return layout.status();
  try {
    return inspect_layout({file.data, file.size}, layout.value(), max_pixels);
  } catch (const std::bad_alloc&) {
    return Status::error(StatusCode::out_of_memory, "not enough memory");
  }
}

}  // namespace tolm
