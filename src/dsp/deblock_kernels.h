// SPDX-License-Identifier: BSD-3-Clause
// The deblocking filter's arithmetic on one row of block edges: four lines of
// samples p1, p0 | q0, q1 across the edges, each position with its own
// limits. The plain kernel is the reference; every twin gives exactly the
// same samples for every input. All of it is 16-bit arithmetic that wraps,
// as the decoder's samples do, so that no input is out of range.
#pragma once

#include <cstdint>
#include <vector>

namespace tolm {

// For each position x < count, with every sum and product taken modulo 2^16
// as a signed 16-bit value:
//   d = q0 - p0; the edge is filtered where -alpha < d < alpha and both
//   -beta < p1 - p0 < beta and -beta < q1 - q0 < beta;
//   delta = (4 d + p1 - q1 + 4) >> 3 limited to -tc..tc (0 where not filtered);
//   p0 += delta, q0 -= delta; outer = (delta x weight) >> 3, p1 += outer, q1 -= outer.
// alpha, beta and tc are per position; `weight` is one for all (0..8).
struct DeblockLines {
  int16_t* p1;
  int16_t* p0;
  int16_t* q0;
  int16_t* q1;
  const int16_t* alpha;
  const int16_t* beta;
  const int16_t* tc;
};
using DeblockKernel = void (*)(const DeblockLines& lines, int16_t weight, int32_t count);

struct DeblockKernels {
  const char* name = "plain";
  DeblockKernel filter = nullptr;
};

// The plain reference kernel.
DeblockKernels plain_deblock_kernels();

// Every faster twin this processor runs, fastest first (none off x86).
std::vector<DeblockKernels> deblock_kernel_twins();

}  // namespace tolm
