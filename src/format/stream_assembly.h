// Stream assembly: block records and reconstructed means become a complete
// compressed file.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "colour/settings.h"
#include "format/bit_io.h"
#include "format/file_layout.h"
#include "format/huffman.h"
#include "selfsim/block_record.h"
#include "tolm/tolm.h"

namespace tolm {

// The entropy coder's state for one encode: two buffers reused for all
// streams and the four symbol models.
struct EntropyState {
  BitBuffer primary_buffer;
  BitBuffer run_buffer;
  SymbolModel code_model;
  SymbolModel run_model;
  SymbolModel mean_model;
  SymbolModel coef_model;
};

// What stream assembly reads of one plane.
struct PlaneRecords {
  std::vector<BlockRecord>* records = nullptr;
  const int16_t* means = nullptr;  // reconstructed, row-major, blocks[p].x across
};

// Orders the terms of each coded record by the upper part of their
// magnitudes, largest first, keeping term 0 first when its steps are not 2.
void sort_terms(BlockRecord* records, size_t count);

// Appends one plane's block-byte stream: raw samples and term descriptors.
void write_block_bytes(const BlockRecord* records, size_t count, BitBuffer& buffer);

// The header of a file of `size` bytes; the stream offsets are kept.
void write_header(FileHeader& header, const EncoderSettings& settings, uint32_t size);

// Builds the file. On entry `entropy` holds the counts of all mean residuals
// in mean_model and run_model; the other models are empty.
Result<std::vector<uint8_t>> assemble_streams(const std::array<PlaneRecords, 3>& planes,
                                              const EncoderSettings& settings, EntropyState& entropy);

}  // namespace tolm
