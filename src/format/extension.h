// SPDX-License-Identifier: BSD-3-Clause
// The extension block: what a picture carries besides the coded image (its
// colour profile, EXIF, XMP, greyness, true size, ...), kept after the last
// stream, where readers of the format never look.
//
// Layout (numbers little-endian):
//   signature "TLMX" (4 bytes), version (1 byte, 1), 3 reserved bytes (0),
//   the length of the chunks that follow (32 bits), then the chunks, each a
//   four-letter type, a 32-bit data length, the data and the CRC-32 of the
//   type and the data.
// The block starts at the byte after the last stream and its padding; the
// header's file_size counts it. docs/format.md describes it for users.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tolm {

inline constexpr std::array<uint8_t, 4> extension_signature{{'T', 'L', 'M', 'X'}};
inline constexpr uint8_t extension_version = 1;
inline constexpr uint32_t extension_header_size = 12;
// Type, length and CRC: what a chunk costs beyond its data.
inline constexpr uint32_t chunk_overhead = 12;

// A chunk's four-letter type, as it stands in the file ("ICCP", ...).
using ChunkType = std::array<char, 4>;

constexpr ChunkType chunk_type(const char (&name)[5]) { return {{name[0], name[1], name[2], name[3]}}; }

// The chunk types this version of the codec writes and reads.
inline constexpr ChunkType chunk_icc = chunk_type("ICCP");   // an ICC profile, as embedded in image files
inline constexpr ChunkType chunk_exif = chunk_type("EXIF");  // EXIF from its TIFF header on
inline constexpr ChunkType chunk_xmp = chunk_type("XMP ");   // an XMP packet, UTF-8
inline constexpr ChunkType chunk_grey = chunk_type("GREY");  // no data: the source had grey samples only
inline constexpr ChunkType chunk_size = chunk_type("SIZE");  // 32-bit true width and height

std::string chunk_name(const ChunkType& type);

// A chunk to write.
struct ExtensionChunk {
  ChunkType type{};
  std::vector<uint8_t> data;
};

// The CRC-32 of the bytes (reflected polynomial 0xEDB88320, as zlib's),
// continued from `crc` (0 to start).
uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);

// The block for these chunks, in the order given; empty when there are none.
std::vector<uint8_t> serialise_extension(std::span<const ExtensionChunk> chunks);

// Appends the block to a compressed file (after the last stream's padding,
// which the file's end is) and makes the header's file_size count the whole
// file. No chunks, no change. Fails (false) when the file would pass 4 GiB.
bool append_extension(std::vector<uint8_t>& file, std::span<const ExtensionChunk> chunks);

// One chunk as found in a file.
struct ChunkEntry {
  ChunkType type{};
  uint64_t offset = 0;  // of its type, from the start of the file
  uint32_t length = 0;  // of its data
  // The data, when the chunk lies whole in the file; empty otherwise.
  std::span<const uint8_t> data;
  // Whether its CRC matches and it lies whole in the file. A chunk that is
  // not intact is never used.
  bool intact = false;
};

// What a file holds after its last stream.
struct ExtensionBlock {
  bool present = false;  // the signature is there
  uint8_t version = 0;
  uint64_t offset = 0;  // of the signature
  uint64_t size = 0;    // of the block as far as the file holds it
  std::vector<ChunkEntry> chunks;
  // What was wrong with the block, one line each ("chunk EXIF at byte 4312:
  // the CRC does not match"); empty for a sound block.
  std::vector<std::string> damage;
};

// Reads the block that starts at `start` (the byte after the last stream and
// its padding). Bytes there that do not begin with the signature are not a
// block (present = false): files may carry anything after their streams. A
// block of a version this code does not know is reported and its chunks are
// left out; chunks that are cut short, run past the block or fail their CRC
// are listed, not intact, with a line of damage each. Never fails: damage in
// the block must not keep the image from decoding.
ExtensionBlock read_extension(std::span<const uint8_t> file, uint64_t start);

}  // namespace tolm
