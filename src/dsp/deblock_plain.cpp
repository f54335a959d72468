// SPDX-License-Identifier: BSD-3-Clause
#include "dsp/deblock_kernels.h"

namespace tolm {
namespace {

// Brings an int result back into 16 bits modulo 2^16, so 40000 becomes -25536. The filter applies
// it after each sum or product, before the next comparison or shift sees the value.
inline int16_t wrap(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v))); }

void filter_plain(const DeblockLines& l, int16_t weight, int32_t count) {
  for (int32_t x = 0; x < count; ++x) {
    const int16_t p1 = l.p1[x], p0 = l.p0[x], q0 = l.q0[x], q1 = l.q1[x];
    const int16_t alpha = l.alpha[x], beta = l.beta[x], tc = l.tc[x];
    const int16_t d = wrap(q0 - p0), dp = wrap(p1 - p0), dq = wrap(q1 - q0);
    const int16_t low_alpha = wrap(-alpha), low_beta = wrap(-beta);
    const bool on = d < alpha && d > low_alpha && dp < beta && dp > low_beta && dq < beta && dq > low_beta;
    // With p1 = p0 = 10 and q0 = q1 = 18, d is 8 and this gives 32 - 8 + 4 = 28, shifted to 3; a
    // tc of 2 then limits it to 2.
    int16_t delta = wrap(wrap(wrap(4 * d) + wrap(p1 - q1)) + 4);
    delta = static_cast<int16_t>(delta >> 3);
    if (delta > tc) delta = tc;
    if (delta < -tc) delta = wrap(-tc);
    if (!on) delta = 0;
    const auto outer = static_cast<int16_t>(wrap(delta * weight) >> 3);
    l.p0[x] = wrap(p0 + delta);
    l.q0[x] = wrap(q0 - delta);
    l.p1[x] = wrap(p1 + outer);
    l.q1[x] = wrap(q1 - outer);
  }
}

}  // namespace

DeblockKernels plain_deblock_kernels() { return {"plain", filter_plain}; }

}  // namespace tolm
