#include "format/zero_run.h"

namespace tolm {
namespace {

void write_literal(RunCoder& c, uint32_t s) {
  if (c.literal_buffer) {
    put_code(*c.literal_buffer, *c.literal_model, s);
  } else {
    count_symbol(*c.literal_model, s);
  }
}

void write_run(RunCoder& c, uint32_t s) {
  if (c.run_buffer) {
    put_code(*c.run_buffer, *c.run_model, s);
  } else {
    count_symbol(*c.run_model, s);
  }
}

}  // namespace

void code_symbol(RunCoder& c, uint32_t s, bool end) {
  s &= 0xFF;
  if (s == 0) {
    if (c.run_length < 256 && !end) {
      ++c.run_length;
      return;
    }
    write_literal(c, 0);
    write_run(c, static_cast<uint32_t>(c.run_length - 1));
    c.run_length = 1;
    return;
  }
  if (c.run_length > 0) {
    write_literal(c, 0);
    write_run(c, static_cast<uint32_t>(c.run_length - 1));
    c.run_length = 0;
  }
  write_literal(c, s);
}

void code_residual(RunCoder& c, int32_t r, bool end) {
  if (r >= -127 && r <= 126) {
    code_symbol(c, static_cast<uint32_t>(r) & 0xFF, end);
    return;
  }
  const int32_t e = r >= 127 ? 127 : -128;
  const uint32_t escape = static_cast<uint32_t>(e) & 0xFF;
  code_symbol(c, escape);
  for (r -= e; r >= 127 || r <= -128; r -= e) write_literal(c, escape);
  write_literal(c, static_cast<uint32_t>(r) & 0xFF);
}

}  // namespace tolm
