// Stream assembly: block records and reconstructed means become a complete
// compressed file.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "encoder/mean_plane.h"
#include "encoder/settings.h"
#include "format/bit_io.h"
#include "format/file_layout.h"
#include "format/huffman.h"
#include "io/tasks.h"
#include "selfsim/block_record.h"
#include "tolm/tolm.h"

namespace tolm {

// What stream assembly reads of one plane.
struct PlaneRecords {
  const std::vector<BlockRecord>* records = nullptr;  // terms already in file order (sort_terms)
  const MeanPlane* means = nullptr;                   // reconstructed
};

// Orders the terms of each coded record by the upper part of their
// magnitudes, largest first, keeping term 0 first when its steps are not 2.
// The order is the one the file carries; run it before assemble_streams.
void sort_terms(BlockRecord* records, size_t count);

// Appends one plane's block-byte stream: raw samples and term descriptors.
void write_block_bytes(const BlockRecord* records, size_t count, BitBuffer& buffer);

// The header of a file of `size` bytes; the stream offsets are kept.
void write_header(FileHeader& header, const EncoderSettings& settings, uint32_t size);

// Builds the file from the three planes' records and reconstructed means and
// the settings (size, factors, shifts, window shape and origin): counts every
// symbol, builds the four codes and writes the 19 streams and the header.
// The symbol sequences are counted and written on the pool's threads (on
// the calling thread alone in the first form); the bytes do not depend on
// it.
Result<std::vector<uint8_t>> assemble_streams(const std::array<PlaneRecords, 3>& planes,
                                              const EncoderSettings& settings);
Result<std::vector<uint8_t>> assemble_streams(const std::array<PlaneRecords, 3>& planes,
                                              const EncoderSettings& settings, WorkerPool& pool);

}  // namespace tolm
