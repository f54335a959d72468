// SPDX-License-Identifier: BSD-3-Clause
// The gdk-pixbuf loader of TLM files: what the module exports, and the entry
// points its fuzz target drives with limits of its own.
#pragma once

#ifndef GDK_PIXBUF_ENABLE_BACKEND
#define GDK_PIXBUF_ENABLE_BACKEND
#endif
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>

#include "tolm/tolm.h"

namespace tolm::pixbuf {

// What one load may take. The module uses the library's defaults.
struct LoadLimits {
  uint64_t max_pixels = default_max_pixels;
  uint64_t memory_limit = 0;  // 0: the memory the system reports as available
  bool deblock = false;       // smooth the block edges (not the exact decode)
};

// The module's loads deblock when the environment variable TOLM_DEBLOCK is
// set to 1 (the loader has no other way to be told).
bool deblock_asked();

// The most bytes an incremental load gathers for an image of this size
// before it gives up on the stream.
uint64_t gathered_bytes_limit(int32_t width, int32_t height);

// begin_load of the module's vtable, with the given limits.
gpointer begin_load(const LoadLimits& limits, GdkPixbufModuleSizeFunc size_func,
                    GdkPixbufModulePreparedFunc prepared_func, GdkPixbufModuleUpdatedFunc updated_func,
                    gpointer user_data, GError** error);

}  // namespace tolm::pixbuf

extern "C" {
// The two symbols gdk-pixbuf looks up in a loader module.
G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);
}
