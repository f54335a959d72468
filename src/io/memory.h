// SPDX-License-Identifier: BSD-3-Clause
// Memory checks made before large allocations.
#pragma once

#include <cstdint>

#include "tolm/tolm.h"

namespace tolm {

// Physical memory the system reports as available, in bytes; 0 if unknown.
uint64_t available_memory();

// Fails with "not enough memory" when `needed` exceeds `limit` (0: what
// available_memory() reports, asked only for needs of 64 MiB or more; no
// check when that is unknown too).
Status check_memory(uint64_t needed, uint64_t limit);

}  // namespace tolm
