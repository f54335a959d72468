// SPDX-License-Identifier: BSD-3-Clause
#include "decoder/deblock.h"

#include <algorithm>
#include <array>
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

void deblock_luma(const DecoderState& s, DecodedPlanes& planes, const DeblockKernels& kernels, int threads) {
  // The limits depend on the codes only through their kind: smooth, raw or
  // coded (any number of terms).
  std::array<std::array<EdgeLimits, 3>, 3> by_kind;
  bool any = false;
  constexpr int kind_code[3] = {code_smooth, code_raw, 1};
  for (size_t a = 0; a < 3; ++a) {
    for (size_t b = 0; b < 3; ++b) {
      by_kind[a][b] = edge_limits(kind_code[a], kind_code[b], s.quant_shift, s.coef_shift);
      any |= by_kind[a][b].tc != 0;
    }
  }
  if (!any) return;
  const int32_t bx = s.y_blocks_x, by = s.y_blocks_y, w = planes.width;
  const uint8_t* codes = s.codes[0];
  const auto kind = [&](int32_t i, int32_t j) {
    const uint8_t c = codes[static_cast<size_t>(i) * static_cast<size_t>(bx) + static_cast<size_t>(j)];
    return c == code_smooth ? size_t{0} : c == code_raw ? size_t{1} : size_t{2};
  };
  int16_t* luma = planes.luma.get();
  const auto row = [&](int32_t y) { return luma + static_cast<size_t>(y) * static_cast<size_t>(w); };
  WorkerPool pool(thread_count(threads));

  // The edges between block columns, a block row at a time: the four rows
  // of each edge gathered side by side, filtered, and put back.
  const int32_t edges_x = bx - 1;
  parallel_for(pool, by, threads, [&](int64_t begin, int64_t end) {
    const size_t n = static_cast<size_t>(edges_x) * 4;
    std::vector<int16_t> lines(7 * n);
    int16_t *p1 = lines.data(), *p0 = p1 + n, *q0 = p0 + n, *q1 = q0 + n, *alpha = q1 + n, *beta = alpha + n,
            *tc = beta + n;
    for (auto i = static_cast<int32_t>(begin); i < end; ++i) {
      for (int32_t e = 0; e < edges_x; ++e) {
        const EdgeLimits lim = by_kind[kind(i, e)][kind(i, e + 1)];
        for (int32_t r = 0; r < 4; ++r) {
          const size_t k = static_cast<size_t>(4 * e + r);
          const int16_t* at = row(4 * i + r) + 4 * (e + 1);
          p1[k] = at[-2];
          p0[k] = at[-1];
          q0[k] = at[0];
          q1[k] = at[1];
          alpha[k] = lim.alpha;
          beta[k] = lim.beta;
          tc[k] = lim.tc;
        }
      }
      kernels.filter({p1, p0, q0, q1, alpha, beta, tc}, outer_weight, static_cast<int32_t>(n));
      for (int32_t e = 0; e < edges_x; ++e) {
        for (int32_t r = 0; r < 4; ++r) {
          const size_t k = static_cast<size_t>(4 * e + r);
          int16_t* at = row(4 * i + r) + 4 * (e + 1);
          at[-2] = p1[k];
          at[-1] = p0[k];
          at[0] = q0[k];
          at[1] = q1[k];
        }
      }
    }
  });

  // The edges between block rows, each on its own two rows either side
  // (no two edges share a row): the rows themselves are the lines.
  parallel_for(pool, by - 1, threads, [&](int64_t begin, int64_t end) {
    const size_t n = static_cast<size_t>(w);
    std::vector<int16_t> limits(3 * n);
    int16_t *alpha = limits.data(), *beta = alpha + n, *tc = beta + n;
    for (auto e = static_cast<int32_t>(begin); e < end; ++e) {
      const int32_t i = e + 1;
      for (int32_t j = 0; j < bx; ++j) {
        const EdgeLimits lim = by_kind[kind(i - 1, j)][kind(i, j)];
        std::fill_n(alpha + 4 * j, 4, lim.alpha);
        std::fill_n(beta + 4 * j, 4, lim.beta);
        std::fill_n(tc + 4 * j, 4, lim.tc);
      }
      kernels.filter({row(4 * i - 2), row(4 * i - 1), row(4 * i), row(4 * i + 1), alpha, beta, tc}, outer_weight, w);
    }
  });
}

}  // namespace tolm
