// SPDX-License-Identifier: BSD-3-Clause
// The state of one decode, shared by its stages.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "colour/inverse.h"
#include "decoder/atoms.h"
#include "decoder/decode.h"
#include "format/bit_io.h"
#include "format/block_codes.h"
#include "format/file_layout.h"
#include "format/huffman.h"
#include "format/window.h"
#include "tolm/tolm.h"

namespace tolm {

// Bytes of a plain byte stream, read in place. Reads past the end give 0 and
// set `overrun`.
struct ByteCursor {
  const uint8_t* next = nullptr;
  const uint8_t* end = nullptr;
  bool overrun = false;

  uint8_t get() {
    if (next != end) return *next++;
    overrun = true;
    return 0;
  }
};

// Entry 0 is 0 and entry i is 4096 / i.
void fill_reciprocal_table(ReciprocalTable& table);

// The block codes of one plane as the census read them.
struct CodeStorage {
  std::unique_ptr<uint8_t[]> codes;
  size_t size = 0, capacity = 0;
};

struct DecoderState {
  FileLayout layout;
  int32_t width = 0, height = 0;
  uint8_t chroma_factor_x = 0, chroma_factor_y = 0;
  bool two_rows = false;
  int32_t y_blocks_x = 0, y_blocks_y = 0, c_blocks_x = 0, c_blocks_y = 0;
  int64_t y_block_count = 0, c_block_count = 0;
  bool window_portrait = false;
  CodebookWindow window;
  uint8_t quant_shift = 0, coef_shift = 0;
  int16_t escape_high = 0, escape_low = 0;
  int32_t recon_shift = 0, recon_round = 0;
  DecodeTree code_tree, run_tree, mean_tree, coef_tree;
  DecodeTable code_table, run_table, mean_table, coef_table;
  std::array<BitReader, stream_count> readers{};  // slots 13..15 are read through block_bytes
  std::array<ByteCursor, 3> block_bytes{};
  std::vector<uint8_t> block_data;  // Y codes, Y means, Cb codes, Cb means, Cr codes, Cr means
  // The codes as the census read them, when it read them whole; the codes
  // then point here and block_data holds the means alone.
  std::array<CodeStorage, 3> code_storage;
  bool codes_read = false;
  std::array<uint8_t*, 3> codes{};
  std::array<uint8_t*, 3> means{};
  int convert_rows = 1;
  ReciprocalTable reciprocal{};
  AtomCache atoms;

  int32_t blocks_x(int p) const { return p == 0 ? y_blocks_x : c_blocks_x; }
  int32_t blocks_y(int p) const { return p == 0 ? y_blocks_y : c_blocks_y; }
  TableCode code() const { return {&code_tree, &code_table}; }
  TableCode run() const { return {&run_tree, &run_table}; }
  TableCode mean() const { return {&mean_tree, &mean_table}; }
  TableCode coef() const { return {&coef_tree, &coef_table}; }
};

// Checks the header against what the format allows and the arithmetic needs,
// and fills the geometry and parameters of the state.
Status read_decoder_header(const FileLayout& layout, DecoderState& state);

// Memory a decode of the state's image needs with the given number of
// threads, in bytes, the decoded pixels at 3 bytes each included.
uint64_t decode_memory_needed(const DecoderState& state, int threads, int output_bytes_per_pixel = 3);

// The number of threads a decode of the state's image uses for `requested`
// (0: one per hardware thread): no more than pay for the image's size.
int decode_threads(const DecoderState& state, int requested);

// Memory the block walk needs beyond the state, with the given number of
// threads.
uint64_t walk_memory_needed(const DecoderState& state, int threads);

// Opens the streams, reads the trees, fills their value entries and builds
// their tables.
Status open_streams(DecoderState& state);

// Refuses a file whose streams cannot hold what its block codes call for
// (block bytes, term fields, coefficient steps, means), counting the codes
// before anything is sized from the header: the work and the memory grow
// with the file, not with the image it claims. With `keep_codes` the codes
// are kept as they are read, in state.code_storage, and when every one was
// read with nothing to refuse, state.codes_read says so and
// decode_codes_and_means reads them no more.
Status check_streams_hold_codes(DecoderState& state, bool keep_codes = false);

// Everything before the block walk: the header checks, the memory check, the
// tables, the streams and trees, the block codes and means, the window and
// the atom cache.
// The memory check counts `output_bytes_per_pixel` for the decoded pixels (0
// when they go into a buffer the caller already holds).
Status prepare_decoder(const FileLayout& layout, const DecodeOptions& options, DecoderState& state,
                       int output_bytes_per_pixel = 3);

// Decodes the block codes and block means of all planes.
Status decode_block_codes(DecoderState& state);
Status decode_means(DecoderState& state);
// Lays out the block codes and means of every plane in state.block_data
// (per plane its codes, then its means) and decodes both; codes the census
// read whole are taken from it.
Status decode_codes_and_means(DecoderState& state);

// The per-block data streams of one plane, consumed in walk order.
struct PlaneStreams {
  BitCache steps;    // coefficient steps
  BitReader fields;  // term fields, read in pairs
  ByteCursor bytes;  // block bytes
};
using WalkStreams = std::array<PlaneStreams, 3>;

// The state's readers of the per-block data, as the walk starts.
WalkStreams walk_streams(const DecoderState& state);

// Rebuilds one block of plane p into 4 rows of 4 samples, `stride` samples
// apart, consuming the plane's streams when the block needs data.
void rebuild_block(DecoderState& state, PlaneStreams& streams, int plane, int32_t row, int32_t column, int16_t* out,
                   ptrdiff_t stride);

// Rebuilds every coding unit and converts it into the target, on up to
// `threads` threads (at least 1); the pixels do not depend on the count.
Status walk_blocks(DecoderState& state, const PixelTarget& target, const ColourKernels& colour, int threads);

// The same into bands of rows, each handed to `bands` once converted (see
// RowBands in decode.h); the first refusal of a band ends the walk with it.
struct DecodedPlanes;
struct DeblockKernels;
struct WalkOutput {
  PixelTarget target;  // the whole image's rows, when `bands` is null
  const RowBands* bands = nullptr;
  // When set, the samples are rebuilt into these whole planes and not
  // converted (for a filter over the whole image first).
  DecodedPlanes* planes = nullptr;
  // When set on a walk on one thread, the luminance is deblocked with these
  // kernels a unit row behind the rebuild, then converted.
  const DeblockKernels* deblock = nullptr;
};
Status walk_blocks(DecoderState& state, const WalkOutput& out, const ColourKernels& colour, int threads);

// Converts whole planes into the output's target or bands, on up to
// `threads` threads; the first refusal of a band ends it with that.
Status convert_planes(const DecoderState& state, const DecodedPlanes& planes, const WalkOutput& out,
                      const ColourKernels& colour, int threads);

// Bytes a thread of a walk into bands holds for its band.
uint64_t band_memory_needed(const DecoderState& state, size_t row_bytes);

// "corrupt TLM file: " and the reason.
Status corrupt(const std::string& reason);

}  // namespace tolm
