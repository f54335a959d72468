// SPDX-License-Identifier: BSD-3-Clause
// The gdk-pixbuf loader's incremental path, as a viewer drives it: the first
// byte selects the chunks the file is fed in and the size asked for when the
// size is told, the rest is the file. Any outcome but a crash, a sanitizer
// report, a hang or an allocation beyond the limit is fine; a picture handed
// over must have the size asked for and, at the image's own size, the pixels
// tolm::decode gives; a file that decodes must load unless its stream runs
// past what the loader gathers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pixbuf_loader.h"
#include "tolm/tolm.h"

namespace {

struct Host {
  int want = 0;  // 0: the image's own size, 1: half, 2: one pixel, 3: no pixels
  int width = 0, height = 0;
  GdkPixbuf* pixbuf = nullptr;
  int updates = 0;
};

void size_func(gint* width, gint* height, gpointer data) {
  Host& h = *static_cast<Host*>(data);
  if (h.want == 1) *width = std::max(1, *width / 2), *height = std::max(1, *height / 2);
  if (h.want == 2) *width = 1, *height = 1;
  if (h.want == 3) *width = 0, *height = 0;
  h.width = *width;
  h.height = *height;
}

void prepared_func(GdkPixbuf* pixbuf, GdkPixbufAnimation*, gpointer data) {
  Host& h = *static_cast<Host*>(data);
  if (h.pixbuf) __builtin_trap();  // handed over twice
  h.pixbuf = GDK_PIXBUF(g_object_ref(pixbuf));
}

void updated_func(GdkPixbuf*, int, int, int, int, gpointer data) { ++static_cast<Host*>(data)->updates; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const uint8_t* file = data + 1;
  const size_t file_size = size - 1;
  static constexpr size_t chunks[] = {1, 2, 7, 64, 1000, 4096, 65536, SIZE_MAX};
  const size_t chunk = chunks[selector & 7];
  Host host;
  host.want = (selector >> 3) & 3;

  tolm::pixbuf::LoadLimits limits;
  limits.max_pixels = 1u << 20;
  limits.memory_limit = 16u << 20;
  GdkPixbufModule module;
  std::memset(&module, 0, sizeof module);
  fill_vtable(&module);
  GError* error = nullptr;
  gpointer context = tolm::pixbuf::begin_load(limits, size_func, prepared_func, updated_func, &host, &error);
  if (!context) __builtin_trap();
  bool fed = true;
  for (size_t at = 0; at < file_size && fed; at += chunk) {
    const size_t n = std::min(chunk, file_size - at);
    fed = module.load_increment(context, file + at, static_cast<guint>(n), &error);
    if (!fed && !error) __builtin_trap();  // a refusal without a reason
    g_clear_error(&error);
  }
  // A viewer closes the loader whatever the writes gave.
  const bool loaded = module.stop_load(context, &error) && fed;
  if (!loaded && !host.pixbuf && !error) __builtin_trap();
  g_clear_error(&error);

  if (loaded != (host.pixbuf != nullptr) || (loaded && host.updates != 1)) __builtin_trap();
  tolm::DecodeOptions options;
  options.max_pixels = limits.max_pixels;
  options.memory_limit = limits.memory_limit;
  const tolm::Result<tolm::RgbImage> decoded = tolm::decode({file, file_size}, options);
  if (loaded) {
    if (!decoded.ok()) __builtin_trap();
    if (gdk_pixbuf_get_width(host.pixbuf) != host.width || gdk_pixbuf_get_height(host.pixbuf) != host.height) {
      __builtin_trap();
    }
    if (host.want == 0) {
      const tolm::RgbImage& image = decoded.value();
      const guint8* pixels = gdk_pixbuf_read_pixels(host.pixbuf);
      const int stride = gdk_pixbuf_get_rowstride(host.pixbuf);
      const size_t row = static_cast<size_t>(image.width) * 3;
      for (int y = 0; y < image.height; ++y) {
        if (std::memcmp(pixels + static_cast<ptrdiff_t>(y) * stride, &image.pixels[static_cast<size_t>(y) * row],
                        row) != 0) {
          __builtin_trap();
        }
      }
    }
    g_object_unref(host.pixbuf);
  } else if (decoded.ok() && host.want != 3 &&
             file_size <= tolm::pixbuf::gathered_bytes_limit(decoded.value().width, decoded.value().height)) {
    __builtin_trap();
  }
  return 0;
}
