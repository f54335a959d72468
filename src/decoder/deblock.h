// SPDX-License-Identifier: BSD-3-Clause
// The optional deblocking of a decode: the planes rebuilt whole, the block
// edges of luminance smoothed by a strength drawn from the file's quantiser
// steps and block codes, then the colour conversion.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "decoder/decoder_state.h"
#include "dsp/deblock_kernels.h"

namespace tolm {

// The samples of a whole decode before the colour conversion: luminance
// width x height, each colour difference width / 2 x (its block rows x 4),
// every row `width` (luminance) or width / 2 samples long. The walk writes
// every sample, so they are not cleared first.
struct DecodedPlanes {
  int32_t width = 0, height = 0, chroma_height = 0;
  std::unique_ptr<int16_t[]> luma, cb, cr;
};

// Bytes the planes of the state's image take.
uint64_t decoded_planes_bytes(const DecoderState& state);

// The limits of the filter on the edge between two luminance blocks with
// these block codes, in a file with these shifts: tc 0 leaves the edge alone.
struct EdgeLimits {
  int16_t alpha = 0, beta = 0, tc = 0;
};
EdgeLimits edge_limits(int code_a, int code_b, int quant_shift, int coef_shift);

// The filter of one decode: its limits by the kinds of the two blocks of an
// edge, and the scratch lines of one thread.
class LumaDeblocker {
 public:
  LumaDeblocker(const DecoderState& state, const DeblockKernels& kernels);

  // Whether any edge of the file is filtered at all.
  bool active() const { return active_; }

  // The edges between the block columns of luminance block row i, whose
  // four sample rows are `rows`.
  void column_edges(int32_t i, int16_t* const rows[4]);
  // The edge between block rows i - 1 and i: the two sample rows above it
  // and the two below.
  void row_edge(int32_t i, int16_t* p1, int16_t* p0, int16_t* q0, int16_t* q1);

 private:
  size_t kind(int32_t i, int32_t j) const;

  const DecoderState& s_;
  const DeblockKernels& kernels_;
  EdgeLimits by_kind_[3][3];
  bool active_ = false;
  std::vector<int16_t> lines_;
};

// Smooths the block edges of the luminance plane in place: the edges between
// block columns first, then those between block rows (the result is the
// same as a walk that filters each block row's column edges and then the
// row edge above it, row after row), each set split over up to `threads`
// threads with the same samples for any count.
void deblock_luma(const DecoderState& state, DecodedPlanes& planes, const DeblockKernels& kernels, int threads);

}  // namespace tolm
