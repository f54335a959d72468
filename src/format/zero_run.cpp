// SPDX-License-Identifier: BSD-3-Clause
#include "format/zero_run.h"

namespace tolm {
namespace {

// A RunCoder's run length goes into the scheme and comes back out of it.
template <class Step>
void run_coder_step(RunCoder& c, Step step) {
  auto coder = zero_run(
      [&c](uint32_t s) {
        if (c.literal_buffer) {
          put_code(*c.literal_buffer, *c.literal_model, s);
        } else {
          count_symbol(*c.literal_model, s);
        }
      },
      [&c](uint32_t s) {
        if (c.run_buffer) {
          put_code(*c.run_buffer, *c.run_model, s);
        } else {
          count_symbol(*c.run_model, s);
        }
      },
      c.run_length);
  step(coder);
  c.run_length = coder.run_length();
}

}  // namespace

void code_symbol(RunCoder& c, uint32_t s, bool end) {
  run_coder_step(c, [&](auto& coder) { coder.symbol(s, end); });
}

void code_residual(RunCoder& c, int32_t r, bool end) {
  run_coder_step(c, [&](auto& coder) { coder.residual(r, end); });
}

}  // namespace tolm
