// SPDX-License-Identifier: BSD-3-Clause
// The libvips module of TLM files: the load and save operations it
// registers, and the read its fuzz target drives with limits of its own.
#pragma once

#include <vips/vips.h>

#include <cstdint>

#include "tolm/tolm.h"

namespace tolm::vips_module {

// What one load may take. The operations use the library's defaults.
struct LoadLimits {
  uint64_t max_pixels = default_max_pixels;
  uint64_t memory_limit = 0;  // 0: the memory the system reports as available
};

// Registers the operations: tlmload, tlmload_buffer, tlmload_source,
// tlmsave, tlmsave_buffer and tlmsave_target.
void register_operations();

// The limits every later load takes (the fuzz target's); not thread-safe.
void set_load_limits(const LoadLimits& limits);

}  // namespace tolm::vips_module

extern "C" {
// What libvips calls when it opens the module.
G_MODULE_EXPORT const gchar* g_module_check_init(GModule* module);
}
