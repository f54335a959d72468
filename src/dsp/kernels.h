// SPDX-License-Identifier: BSD-3-Clause
// The table of hot kernels, chosen once per process. Every kernel has a plain
// reference version; faster twins are used only when the processor runs them,
// and the environment variable TOLM_KERNELS=plain forces the plain ones.
#pragma once

#include <vector>

#include "dsp/colour_kernels.h"
#include "dsp/deblock_kernels.h"
#include "dsp/pursuit_kernels.h"

namespace tolm {

struct KernelTable {
  const char* name = "plain";
  PursuitKernels pursuit;
  ColourKernels colour;
  DeblockKernels deblock;
};

// The table this process uses.
const KernelTable& kernels();

// The plain reference kernels, whatever the process uses.
const KernelTable& plain_kernels();

// The table for a setting of TOLM_KERNELS (null when it is not set): "plain"
// gives the plain kernels, "lanes" the portable twins, anything else the
// fastest ones this processor runs.
KernelTable choose_kernels(const char* setting);

// Every table this processor runs, the plain one first.
std::vector<KernelTable> runnable_kernel_tables();

}  // namespace tolm
