// SPDX-License-Identifier: BSD-3-Clause
#include "format/extension.h"

#include <algorithm>
#include <limits>

#include "io/little_endian.h"

namespace tolm {
namespace {

// Serialises typed chunks into a block behind a compressed file's streams and parses such a block
// back, tolerating damage. For writing, append_extension checks the size limit, has
// serialise_extension build the block, then updates the length word in the file header. For
// reading, read_extension follows the chunks by their declared lengths and collects a message for
// what it cannot use. Both directions take checksums from chunk_crc, so they agree on the bytes
// covered; the table built here at compile time serves them through crc32.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> crc_table = make_crc_table();

std::span<const uint8_t> type_bytes(const ChunkType& type) {
  return {reinterpret_cast<const uint8_t*>(type.data()), type.size()};
}

uint32_t chunk_crc(const ChunkType& type, std::span<const uint8_t> data) {
  // The type's CRC is the start value for the data, which gives the CRC of both laid end to end
  // without joining them in memory.
  return crc32(data, crc32(type_bytes(type)));
}

std::string at_byte(uint64_t offset) { return " at byte " + std::to_string(offset); }

}  // namespace

std::string chunk_name(const ChunkType& type) {
  std::string name;
  // Where char is signed, bytes from 0x80 up are negative and fail the first comparison, so they
  // become '?' too.
  for (char c : type) name += c >= 0x20 && c < 0x7F ? c : '?';
  return name;
}

uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc) {
  // Undoes the final complement of an earlier call, so a finished CRC can be continued; a start of
  // 0 becomes all ones.
  crc = ~crc;
  for (uint8_t b : bytes) crc = crc_table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::vector<uint8_t> serialise_extension(std::span<const ExtensionChunk> chunks) {
  if (chunks.empty()) return {};
  uint64_t body = 0;
  for (const ExtensionChunk& c : chunks) body += chunk_overhead + c.data.size();
  // Zero-filled, which already sets the reserved bytes 5 to 7.
  std::vector<uint8_t> block(extension_header_size);
  std::copy(extension_signature.begin(), extension_signature.end(), block.begin());
  block[4] = extension_version;
  // A body past 4 GiB cannot be written; append_extension refuses it first.
  put_le32(&block[8], static_cast<uint32_t>(std::min<uint64_t>(body, std::numeric_limits<uint32_t>::max())));
  block.reserve(static_cast<size_t>(extension_header_size + body));
  for (const ExtensionChunk& c : chunks) {
    const auto type = type_bytes(c.type);
    block.insert(block.end(), type.begin(), type.end());
    uint8_t word[4];
    put_le32(word, static_cast<uint32_t>(c.data.size()));
    block.insert(block.end(), word, word + 4);
    block.insert(block.end(), c.data.begin(), c.data.end());
    put_le32(word, chunk_crc(c.type, c.data));
    block.insert(block.end(), word, word + 4);
  }
  return block;
}

bool append_extension(std::vector<uint8_t>& file, std::span<const ExtensionChunk> chunks) {
  if (chunks.empty()) return true;
  uint64_t body = 0;
  for (const ExtensionChunk& c : chunks) body += chunk_overhead + c.data.size();
  // Tested before the file is touched, so a refusal leaves it unchanged. Below 8 bytes there is no
  // whole file_size word to update.
  if (file.size() < 8 || file.size() + extension_header_size + body > std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  const std::vector<uint8_t> block = serialise_extension(chunks);
  file.insert(file.end(), block.begin(), block.end());
  // Must follow the insertion, so that the size counts the block.
  put_le32(&file[4], static_cast<uint32_t>(file.size()));
  return true;
}

ExtensionBlock read_extension(std::span<const uint8_t> file, uint64_t start) {
  ExtensionBlock block;
  // Also keeps the subtraction below from wrapping.
  if (start >= file.size()) return block;
  const uint64_t room = file.size() - start;
  const uint8_t* b = file.data() + start;
  if (room < extension_signature.size() || !std::equal(extension_signature.begin(), extension_signature.end(), b)) {
    return block;
  }
  block.present = true;
  block.offset = start;
  if (room < extension_header_size) {
    block.size = room;
    block.damage.push_back("the extension block" + at_byte(start) + " is cut short in its header");
    return block;
  }
  block.version = b[4];
  const uint64_t declared = get_le32(b + 8);
  // Limits the walk to bytes the file holds: with 100 declared and 52 of room, body is 40.
  const uint64_t body = std::min(declared, room - extension_header_size);
  block.size = extension_header_size + body;
  if (block.version != extension_version) {
    block.damage.push_back("the extension block is of version " + std::to_string(block.version) +
                           ", which this reader does not know: its chunks are skipped");
    return block;
  }
  if (declared > body) {
    block.damage.push_back("the extension block is cut short: " + std::to_string(body) + " of its " +
                           std::to_string(declared) + " bytes of chunks are in the file");
  }
  const uint64_t end = start + block.size;
  // Each step moves on by at least a chunk's overhead.
  for (uint64_t at = start + extension_header_size; at < end;) {
    if (end - at < 8) {
      block.damage.push_back("a chunk" + at_byte(at) + " is cut short in its header");
      break;
    }
    ChunkEntry entry;
    const uint8_t* c = file.data() + at;
    std::copy(c, c + 4, entry.type.begin());
    entry.offset = at;
    entry.length = get_le32(c + 4);
    // Subtracting in this order cannot wrap. With 30 bytes left, 22 follow the type and length: a
    // length of 18 leaves 4 for the CRC, 19 leaves 3 and is refused.
    if (entry.length > end - at - 8 || end - at - 8 - entry.length < 4) {
      block.damage.push_back("chunk " + chunk_name(entry.type) + at_byte(at) + " of " + std::to_string(entry.length) +
                             " bytes runs past the end of the block");
      block.chunks.push_back(entry);
      break;
    }
    // A view into the file's bytes, which must outlive the returned block.
    entry.data = file.subspan(static_cast<size_t>(at) + 8, entry.length);
    entry.intact = get_le32(c + 8 + entry.length) == chunk_crc(entry.type, entry.data);
    if (!entry.intact) {
      block.damage.push_back("chunk " + chunk_name(entry.type) + at_byte(at) + ": its CRC does not match");
      // The length fitted, so the walk goes on to the next chunk; only this one's data is
      // withheld.
      entry.data = {};
    }
    block.chunks.push_back(entry);
    at += chunk_overhead + entry.length;
  }
  return block;
}

}  // namespace tolm
