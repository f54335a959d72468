// SPDX-License-Identifier: BSD-3-Clause
// What the pursuit kernels' suites run on: each corpus image's codebook, cut
// as the encoder cuts it from its luma means, with blocks of its own, and
// the kernel tables to hold against the plain one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dsp/kernels.h"
#include "selfsim/codebook.h"

namespace tolm::test {

struct CorpusCodebook {
  std::string name;
  std::unique_ptr<Codebook> codebook = std::make_unique<Codebook>();
  // Every `block_step`-th block's deviations from its mean, in raster order.
  std::vector<std::array<int16_t, 16>> blocks;
};

// The corpus images' codebooks (the window at the origin of the most
// detail), made once per block step.
const std::vector<CorpusCodebook>& corpus_codebooks(int32_t block_step);

// Every table this processor runs but the plain reference.
std::vector<KernelTable> fast_kernel_tables();

}  // namespace tolm::test
