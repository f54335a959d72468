// SPDX-License-Identifier: BSD-3-Clause
// Builds compressed files from given stream contents, with Huffman trees made
// the way the encoder makes them, so that tests can give the decoder exactly
// the symbols they want, valid or not.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace tolm::test {

struct StreamContent {
  std::vector<uint32_t> y_codes;                  // fed through the zero-run scheme as bytes
  std::vector<uint32_t> chroma_pairs;             // likewise
  std::array<std::vector<int32_t>, 3> residuals;  // mean residuals in units of the step
  // Literal symbols written as they are into a plane's mean literal stream,
  // outside the zero-run and escape schemes, in place of its residuals.
  std::array<std::vector<uint32_t>, 3> mean_literals;
  std::array<std::vector<uint32_t>, 3> coef_steps;  // bytes
  std::array<std::vector<uint8_t>, 3> block_bytes;
  std::array<std::vector<uint8_t>, 3> term_fields;  // six-bit values
};

struct HeaderFields {
  uint16_t width = 16, height = 16;
  uint16_t window_x = 0, window_y = 0;
  uint8_t window_portrait = 0;
  uint8_t shifts = 0x12;
  uint8_t chroma_factor_x = 2, chroma_factor_y = 2;
};

std::vector<uint8_t> build_tlm(const HeaderFields& header, const StreamContent& content);

}  // namespace tolm::test
