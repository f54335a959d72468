// SPDX-License-Identifier: BSD-3-Clause
// The libvips module's loaders, as libvips drives them: the first byte
// selects the loader (from memory or from a source) and whether the pixels
// are asked for after the header, the rest is the file. Any outcome but a
// crash, a sanitizer report, a hang or an allocation beyond the limit is
// fine; a header answered must give the size tolm::probe reads, pixels must
// be those tolm::decode gives, and a file that decodes must load unless its
// stream runs past what the loaders take.
#include <vips/vips.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "read_limits.h"
#include "tlm_module.h"
#include "tolm/tolm.h"

namespace {

constexpr tolm::vips_module::LoadLimits limits{uint64_t{1} << 20, uint64_t{16} << 20};

bool start() {
  // No module of the system's: only the loaders linked in here.
  setenv("VIPSHOME", "/nonexistent", 1);
  if (VIPS_INIT("vips_fuzzer")) __builtin_trap();
  // One worker: on several, libvips now and then completes the copy of an
  // image whose load failed in another worker (its error reported, the
  // pixels zero), which is libvips's affair and would hide the module's.
  vips_concurrency_set(1);
  tolm::vips_module::register_operations();
  tolm::vips_module::set_load_limits(limits);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = start();
  (void)started;
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const bool from_source = selector & 1;
  const bool pixels_wanted = (selector >> 1) & 1;
  const uint8_t* file = data + 1;
  const size_t file_size = size - 1;

  // The operation built directly, not through libvips's operation cache:
  // the cache knows a buffer by its address, and the fuzzer hands over every
  // input at the same one.
  VipsOperation* operation = vips_operation_new(from_source ? "tlmload_source" : "tlmload_buffer");
  if (!operation) __builtin_trap();
  if (from_source) {
    VipsSource* source = vips_source_new_from_memory(file, file_size);
    g_object_set(operation, "source", source, nullptr);
    g_object_unref(source);
  } else {
    VipsBlob* blob = vips_blob_new(nullptr, file, file_size);
    g_object_set(operation, "buffer", blob, nullptr);
    vips_area_unref(VIPS_AREA(blob));
  }
  VipsImage* image = nullptr;
  const int failed = vips_object_build(VIPS_OBJECT(operation));
  if (!failed) g_object_get(operation, "out", &image, nullptr);
  vips_object_unref_outputs(VIPS_OBJECT(operation));
  g_object_unref(operation);
  if ((failed != 0) != (image == nullptr)) __builtin_trap();
  const tolm::Result<tolm::ImageInfo> info = tolm::probe({file, file_size});
  if (image && (!info.ok() || vips_image_get_width(image) != info.value().width ||
                vips_image_get_height(image) != info.value().height || vips_image_get_bands(image) != 3)) {
    __builtin_trap();
  }

  void* pixels = nullptr;
  size_t pixel_bytes = 0;
  if (image && pixels_wanted) pixels = vips_image_write_to_memory(image, &pixel_bytes);
  if (pixels_wanted) {
    tolm::DecodeOptions options;
    options.max_pixels = limits.max_pixels;
    options.memory_limit = limits.memory_limit;
    const tolm::Result<tolm::RgbImage> decoded = tolm::decode({file, file_size}, options);
    if (pixels) {
      if (!decoded.ok() || decoded.value().pixels.size() != pixel_bytes ||
          std::memcmp(decoded.value().pixels.data(), pixels, pixel_bytes) != 0) {
        __builtin_trap();
      }
    } else if (decoded.ok() &&
               file_size <= tolm::hosts::file_bytes_limit(decoded.value().width, decoded.value().height)) {
      __builtin_trap();
    }
  }
  g_free(pixels);
  if (image) g_object_unref(image);
  vips_error_clear();
  return 0;
}
