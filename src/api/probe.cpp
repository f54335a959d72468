// SPDX-License-Identifier: BSD-3-Clause
// The header probe: what a compressed file says about its image, without
// decoding it.
#include <memory>
#include <utility>

#include "api/metadata.h"
#include "decoder/decoder_state.h"
#include "format/file_layout.h"
#include "tolm/tolm.h"

namespace tolm {

Result<ImageInfo> probe(ByteView file) {
  const std::span<const uint8_t> bytes(file.data, file.size);
  if (file.size < 3 || file.data[0] != 'T' || file.data[1] != 'L' || file.data[2] != 'M') {
    return Status::error(StatusCode::corrupt_data, "not a TLM file");
  }
  if (file.size < file_header_size) {
    return Status::error(StatusCode::corrupt_data, "corrupt TLM file: " + std::to_string(file.size) +
                                                       " bytes is shorter than the 96-byte header");
  }
  const FileHeader h = parse_header(bytes.first<file_header_size>());
  ImageInfo info;
  info.width = info.coded_width = h.width;
  info.height = info.coded_height = h.height;
  info.window_x = h.window_x;
  info.window_y = h.window_y;
  info.window_portrait = h.window_portrait != 0;
  info.quant_shift = h.quant_shift();
  info.coef_shift = h.coef_shift();
  info.chroma_factor_x = h.chroma_factor_x;
  info.chroma_factor_y = h.chroma_factor_y;
  // The stream table is a fixed 19 entries, so the checks cost the same for
  // any file size.
  Result<FileLayout> layout = read_layout(bytes);
  if (!layout.ok()) {
    info.problem = layout.message();
    return info;
  }
  auto state = std::make_unique<DecoderState>();
  const Status header = read_decoder_header(layout.value(), *state);
  info.valid = header.ok();
  info.problem = header.message();
  if (info.valid) {
    FileMetadata metadata = file_metadata(bytes, layout.value());
    info.width = metadata.width;
    info.height = metadata.height;
    info.chunks = std::move(metadata.chunks);
  }
  return info;
}

}  // namespace tolm
