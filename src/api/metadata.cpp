// SPDX-License-Identifier: BSD-3-Clause
#include "api/metadata.h"

#include <algorithm>
#include <string>

#include "api/alpha.h"
#include "format/alpha_plane.h"
#include "io/little_endian.h"

namespace tolm {
namespace {

// Converts between image metadata and the chunks of the extension block that follows the coded
// streams. On writing, metadata_chunks builds the chunk list and finish_encode appends it to the
// encoded file. On reading, file_metadata starts from the header's coded size, then walks the
// block's chunks, listing each one and taking over the contents of those that pass its checks. A
// rejected chunk adds a line to the damage list instead of failing the read, so the image stays
// usable without it.
bool is_known(const ChunkType& type) {
  return type == chunk_icc || type == chunk_exif || type == chunk_xmp || type == chunk_grey || type == chunk_size ||
         type == chunk_alpha;
}

std::string where(const ChunkEntry& c) {
  return "chunk " + chunk_name(c.type) + " at byte " + std::to_string(c.offset);
}

}  // namespace

std::vector<ExtensionChunk> metadata_chunks(const Metadata& m, int32_t true_width, int32_t true_height,
                                            int32_t coded_width, int32_t coded_height) {
  // Empty fields and a false grey flag produce no chunk, so plain metadata at an unpadded size
  // gives an empty list.
  std::vector<ExtensionChunk> chunks;
  if (!m.icc_profile.empty()) chunks.push_back({chunk_icc, m.icc_profile});
  if (!m.exif.empty()) chunks.push_back({chunk_exif, m.exif});
  if (!m.xmp.empty()) chunks.push_back({chunk_xmp, m.xmp});
  if (m.grey) chunks.push_back({chunk_grey, {}});
  if (true_width != coded_width || true_height != coded_height) {
    // Eight bytes, little endian: width at 0, height at 4. The reader refuses any other length.
    std::vector<uint8_t> size(8);
    put_le32(&size[0], static_cast<uint32_t>(true_width));
    put_le32(&size[4], static_cast<uint32_t>(true_height));
    chunks.push_back({chunk_size, std::move(size)});
  }
  return chunks;
}

Status finish_encode(std::vector<uint8_t>& file, const std::vector<ExtensionChunk>& chunks) {
  if (!append_extension(file, chunks)) {
    return Status::error(StatusCode::unsupported, "the file with its metadata would pass 4 GiB");
  }
  return Status();
}

FileMetadata file_metadata(std::span<const uint8_t> file, const FileLayout& layout) {
  FileMetadata out;
  const FileHeader& h = layout.header;
  // The coded size stands in as the true size until a valid size chunk replaces it.
  out.width = out.coded_width = h.width;
  out.height = out.coded_height = h.height;
  const ExtensionBlock block = read_extension(file, streams_end(layout));
  if (!block.present) return out;
  out.extension_offset = block.offset;
  out.extension_size = block.size;
  out.damage = block.damage;
  bool seen_icc = false, seen_exif = false, seen_xmp = false, seen_grey = false, seen_size = false, seen_alpha = false;
  size_t alpha_index = 0;
  for (const ChunkEntry& c : block.chunks) {
    const bool known = is_known(c.type);
    // Damaged and unknown chunks are listed too, before any check, so back() is the current
    // chunk's entry throughout the rest of the pass.
    out.chunks.push_back({chunk_name(c.type), c.offset, c.length, c.intact, known});
    if (!c.intact || !known) continue;
    // The last branch takes whatever is left, which is only chunk_size because unknown types were
    // skipped above. A type added to is_known needs its own branch here and below.
    bool& seen = c.type == chunk_icc     ? seen_icc
                 : c.type == chunk_exif  ? seen_exif
                 : c.type == chunk_xmp   ? seen_xmp
                 : c.type == chunk_grey  ? seen_grey
                 : c.type == chunk_alpha ? seen_alpha
                                         : seen_size;
    // The first intact chunk of a type wins. It counts as seen even if its contents are then
    // rejected, so a later duplicate can't replace it.
    if (seen) {
      out.damage.push_back(where(c) + " repeats an earlier one and is left out");
      out.chunks.back().intact = false;
      continue;
    }
    seen = true;
    if (c.type == chunk_icc) {
      out.metadata.icc_profile.assign(c.data.begin(), c.data.end());
    } else if (c.type == chunk_exif) {
      out.metadata.exif.assign(c.data.begin(), c.data.end());
    } else if (c.type == chunk_xmp) {
      out.metadata.xmp.assign(c.data.begin(), c.data.end());
    } else if (c.type == chunk_alpha) {
      alpha_index = out.chunks.size() - 1;  // its size is checked once the true size is known
    } else if (c.type == chunk_grey) {
      if (c.length != 0) {
        out.damage.push_back(where(c) + " should hold no data and is left out");
        out.chunks.back().intact = false;
        continue;
      }
      out.metadata.grey = true;
    } else {
      // The true size lies inside the coded size by less than one coding
      // unit, since the coded size is the true one padded to the grid.
      const int64_t w = c.length == 8 ? get_le32(c.data.data()) : 0;
      const int64_t hh = c.length == 8 ? get_le32(c.data.data() + 4) : 0;
      const int64_t unit_y = 4 * int64_t{h.chroma_factor_y};
      // With a chroma_factor_y of 2, unit_y is 8: for a coded 640 x 480, a true 633 x 473 passes,
      // while a width of 632 or a height of 472 is refused.
      if (w < 1 || hh < 1 || w > h.width || hh > h.height || h.width - w >= 8 || h.height - hh >= unit_y) {
        out.damage.push_back(where(c) + " does not hold a true size that fits the coded " + std::to_string(h.width) +
                             " x " + std::to_string(h.height) + ": the coded size is used");
        out.chunks.back().intact = false;
        continue;
      }
      out.width = static_cast<int32_t>(w);
      out.height = static_cast<int32_t>(hh);
      out.true_size = true;
    }
  }
  if (seen_alpha) {
    // The search always finds a chunk, since seen_alpha is set only by an intact alpha chunk. It
    // is the first such one, the same that alpha_index points to in out.chunks.
    const ChunkEntry& c = *std::find_if(block.chunks.begin(), block.chunks.end(),
                                        [&](const ChunkEntry& e) { return e.intact && e.type == chunk_alpha; });
    int32_t w = 0, hh = 0;
    if (!read_alpha_plane_size(c.data.data(), c.data.size(), w, hh) || w != out.width || hh != out.height) {
      out.damage.push_back(where(c) + " does not hold an alpha plane of the image's " + std::to_string(out.width) +
                           " x " + std::to_string(out.height) + " pixels: the image is decoded without it");
      out.chunks[alpha_index].intact = false;
    } else {
      out.alpha = true;
    }
  }
  return out;
}

}  // namespace tolm
