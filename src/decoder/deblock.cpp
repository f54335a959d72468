// SPDX-License-Identifier: BSD-3-Clause
#include "decoder/deblock.h"

#include <algorithm>
#include <vector>

#include "format/block_codes.h"
#include "io/tasks.h"

namespace tolm {
namespace {

// The share of a filtered step that also moves the samples one further from
// the edge, in eighths: half of it, which measured best of 0, 3, 4, 5, 6 and 8.
constexpr int16_t outer_weight = 4;

}  // namespace

uint64_t decoded_planes_bytes(const DecoderState& s) {
  const uint64_t luma = static_cast<uint64_t>(s.width) * static_cast<uint64_t>(s.height);
  const uint64_t chroma = static_cast<uint64_t>(s.width / 2) * static_cast<uint64_t>(4 * s.c_blocks_y);
  return 2 * (luma + 2 * chroma);
}

EdgeLimits edge_limits(int code_a, int code_b, int quant_shift, int coef_shift) {
  // Raw blocks are the source's own samples. A smooth block's samples lean
  // towards its neighbours' means, but its own mean is off by up to half the
  // mean quantiser's step, and a coded neighbour's by that and its
  // coefficients' step: the filter's strength follows the two shifts, and
  // files of the finest steps (their sum 2 or less, the top qualities) are
  // left alone. Between two coded blocks, whose terms already shape the
  // edge, it works at half the strength.
  if (code_a == code_raw || code_b == code_raw) return {};
  int level = quant_shift + coef_shift - 2;
  if (code_a != code_smooth && code_b != code_smooth) level /= 2;
  if (level <= 0) return {};
  EdgeLimits e;
  e.alpha = static_cast<int16_t>(std::min(32 * level, 255));
  e.beta = static_cast<int16_t>(std::min(4 + 3 * level, 255));
  e.tc = static_cast<int16_t>(std::min(level, 64));
  return e;
}

LumaDeblocker::LumaDeblocker(const DecoderState& s, const DeblockKernels& kernels) : s_(s), kernels_(kernels) {
  // The limits depend on the codes only through their kind: smooth, raw or
  // coded (any number of terms).
  constexpr int kind_code[3] = {code_smooth, code_raw, 1};
  for (size_t a = 0; a < 3; ++a) {
    for (size_t b = 0; b < 3; ++b) {
      by_kind_[a][b] = edge_limits(kind_code[a], kind_code[b], s.quant_shift, s.coef_shift);
      active_ |= by_kind_[a][b].tc != 0;
    }
  }
  // Four lines and three limits of every position: for the column edges of
  // a block row, four a block; for a row edge, one a sample.
  lines_.resize(7 * static_cast<size_t>(s.width));
}

size_t LumaDeblocker::kind(int32_t i, int32_t j) const {
  const uint8_t c = s_.codes[0][static_cast<size_t>(i) * static_cast<size_t>(s_.y_blocks_x) + static_cast<size_t>(j)];
  return c == code_smooth ? 0 : c == code_raw ? 1 : 2;
}

void LumaDeblocker::column_edges(int32_t i, int16_t* const rows[4]) {
  // The four rows of each edge gathered side by side, filtered, and put back.
  const int32_t edges = s_.y_blocks_x - 1;
  const size_t n = static_cast<size_t>(edges) * 4;
  int16_t *p1 = lines_.data(), *p0 = p1 + n, *q0 = p0 + n, *q1 = q0 + n, *alpha = q1 + n, *beta = alpha + n,
          *tc = beta + n;
  for (int32_t e = 0; e < edges; ++e) {
    const EdgeLimits lim = by_kind_[kind(i, e)][kind(i, e + 1)];
    for (int32_t r = 0; r < 4; ++r) {
      const size_t k = static_cast<size_t>(4 * e + r);
      const int16_t* at = rows[r] + 4 * (e + 1);
      p1[k] = at[-2];
      p0[k] = at[-1];
      q0[k] = at[0];
      q1[k] = at[1];
      alpha[k] = lim.alpha;
      beta[k] = lim.beta;
      tc[k] = lim.tc;
    }
  }
  kernels_.filter({p1, p0, q0, q1, alpha, beta, tc}, outer_weight, static_cast<int32_t>(n));
  for (int32_t e = 0; e < edges; ++e) {
    for (int32_t r = 0; r < 4; ++r) {
      const size_t k = static_cast<size_t>(4 * e + r);
      int16_t* at = rows[r] + 4 * (e + 1);
      at[-2] = p1[k];
      at[-1] = p0[k];
      at[0] = q0[k];
      at[1] = q1[k];
    }
  }
}

void LumaDeblocker::row_edge(int32_t i, int16_t* p1, int16_t* p0, int16_t* q0, int16_t* q1) {
  const size_t n = static_cast<size_t>(s_.width);
  int16_t *alpha = lines_.data(), *beta = alpha + n, *tc = beta + n;
  for (int32_t j = 0; j < s_.y_blocks_x; ++j) {
    const EdgeLimits lim = by_kind_[kind(i - 1, j)][kind(i, j)];
    std::fill_n(alpha + 4 * j, 4, lim.alpha);
    std::fill_n(beta + 4 * j, 4, lim.beta);
    std::fill_n(tc + 4 * j, 4, lim.tc);
  }
  kernels_.filter({p1, p0, q0, q1, alpha, beta, tc}, outer_weight, s_.width);
}

void deblock_luma(const DecoderState& s, DecodedPlanes& planes, const DeblockKernels& kernels, int threads) {
  if (!LumaDeblocker(s, kernels).active()) return;
  const size_t w = static_cast<size_t>(planes.width);
  int16_t* luma = planes.luma.get();
  const auto row = [&](int32_t y) { return luma + static_cast<size_t>(y) * w; };
  WorkerPool pool(thread_count(threads));
  parallel_for(pool, s.y_blocks_y, threads, [&](int64_t begin, int64_t end) {
    LumaDeblocker filter(s, kernels);
    for (auto i = static_cast<int32_t>(begin); i < end; ++i) {
      int16_t* const rows[4] = {row(4 * i), row(4 * i + 1), row(4 * i + 2), row(4 * i + 3)};
      filter.column_edges(i, rows);
    }
  });
  // No two row edges share a sample row.
  parallel_for(pool, s.y_blocks_y - 1, threads, [&](int64_t begin, int64_t end) {
    LumaDeblocker filter(s, kernels);
    for (auto e = static_cast<int32_t>(begin); e < end; ++e) {
      const int32_t i = e + 1;
      filter.row_edge(i, row(4 * i - 2), row(4 * i - 1), row(4 * i), row(4 * i + 1));
    }
  });
}

}  // namespace tolm
