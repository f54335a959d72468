// SPDX-License-Identifier: BSD-3-Clause
// The gdk-pixbuf loader module of TLM files, over the public API of the tolm
// library: whole-file and incremental loading, and saving.
//
// An incremental load gathers the bytes it is fed and decodes them when the
// caller closes the loader: the format keeps its streams one after the other,
// so nothing can be shown before the last of them has arrived. The size is
// told then too: a file padded to the block grid records its true size in
// the extension block after the streams.
#include "pixbuf_loader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace tolm::pixbuf {
namespace {

GdkPixbufError error_code(StatusCode code) {
  switch (code) {
    case StatusCode::corrupt_data:
    case StatusCode::unsupported: return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    case StatusCode::out_of_memory:
    case StatusCode::limit_exceeded: return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    default: return GDK_PIXBUF_ERROR_FAILED;
  }
}

void set_error(GError** error, GdkPixbufError code, const std::string& message) {
  g_set_error_literal(error, GDK_PIXBUF_ERROR, code, message.c_str());
}

void set_error(GError** error, const Status& status) { set_error(error, error_code(status.code()), status.message()); }

// One load, from begin_load to stop_load.
struct Load {
  LoadLimits limits;
  GdkPixbufModuleSizeFunc size_func = nullptr;
  GdkPixbufModulePreparedFunc prepared_func = nullptr;
  GdkPixbufModuleUpdatedFunc updated_func = nullptr;
  gpointer user_data = nullptr;

  std::vector<uint8_t> bytes;
  bool header_read = false;
  bool size_told = false;
  int32_t width = 0, height = 0;          // the image's, from its header
  int32_t out_width = 0, out_height = 0;  // the size the caller asked for
  GError* failure = nullptr;              // the first error, for stop_load

  ~Load() {
    if (failure) g_error_free(failure);
  }
};

DecodeOptions decode_options(const Load& load) {
  DecodeOptions options;
  options.max_pixels = load.limits.max_pixels;
  options.memory_limit = load.limits.memory_limit;
  options.deblock = load.limits.deblock;
  return options;
}

bool fail(Load& load, GError** error, GdkPixbufError code, const std::string& message) {
  if (!load.failure) load.failure = g_error_new_literal(GDK_PIXBUF_ERROR, code, message.c_str());
  set_error(error, code, message);
  return false;
}

bool fail(Load& load, GError** error, const Status& status) {
  return fail(load, error, error_code(status.code()), status.message());
}

// Tells the caller the image's size, which it may answer with the size it
// wants the image at.
void tell_size(Load& load, int32_t width, int32_t height) {
  load.size_told = true;
  load.width = width;
  load.height = height;
  int w = width, h = height;
  if (load.size_func) load.size_func(&w, &h, load.user_data);
  load.out_width = w;
  load.out_height = h;
}

// Once the header is in: the image's size is told, and an image above the
// pixel limit is refused before its streams are gathered.
bool read_header(Load& load, GError** error) {
  const Result<ImageInfo> info = probe(load.bytes);
  if (!info.ok()) {
    if (info.code() == StatusCode::corrupt_data && load.bytes.size() >= 3 &&
        std::memcmp(load.bytes.data(), "TLM", 3) != 0) {
      return fail(load, error, info.status());  // not a TLM file at all
    }
    return true;  // not the whole header yet
  }
  load.header_read = true;
  const ImageInfo& i = info.value();
  const uint64_t pixels = static_cast<uint64_t>(i.width) * static_cast<uint64_t>(i.height);
  if (load.limits.max_pixels != 0 && pixels > load.limits.max_pixels) {
    // The library refuses such a file from its header alone, in its own
    // words, before it asks for a buffer.
    const auto no_buffer = [](int32_t, int32_t) -> Result<PixelBuffer> {
      return Status::error(StatusCode::limit_exceeded, "image above the pixel limit");
    };
    return fail(load, error, decode_into(load.bytes, no_buffer, decode_options(load)));
  }
  // The coded size bounds what may be gathered; the size a decode gives is
  // told once the file is whole.
  load.width = i.width;
  load.height = i.height;
  return true;
}

// Takes the next bytes of the stream.
bool gather(Load& load, const uint8_t* data, size_t size, GError** error) {
  if (load.failure) {
    g_propagate_error(error, g_error_copy(load.failure));
    return false;
  }
  if (load.size_told && (load.out_width <= 0 || load.out_height <= 0)) return true;  // the caller wants no pixels
  // Until the header is read, bytes are taken a little at a time, so that a
  // single huge write is measured against the limit before it is copied.
  constexpr size_t header_step = 4096;
  while (size > 0 && !load.header_read) {
    const size_t n = std::min(size, header_step);
    load.bytes.insert(load.bytes.end(), data, data + n);
    data += n;
    size -= n;
    if (!read_header(load, error)) return false;
  }
  if (size == 0) return true;
  const uint64_t limit = gathered_bytes_limit(load.width, load.height);
  if (load.bytes.size() + static_cast<uint64_t>(size) > limit) {
    return fail(load, error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "the stream runs past " + std::to_string(limit) + " bytes, more than a TLM image of " +
                    std::to_string(load.width) + " x " + std::to_string(load.height) + " pixels can hold");
  }
  load.bytes.insert(load.bytes.end(), data, data + size);
  return true;
}

// Decodes what was gathered into a new pixbuf at the size the caller asked
// for, or gives nullptr and the error.
GdkPixbuf* finish(Load& load, GError** error) {
  if (load.failure) {
    g_propagate_error(error, g_error_copy(load.failure));
    return nullptr;
  }
  const Result<FileMetadata> metadata = read_metadata(load.bytes);
  if (metadata.ok() && metadata.value().width > 0 && metadata.value().height > 0) {
    tell_size(load, metadata.value().width, metadata.value().height);
  }
  if (load.size_told && (load.out_width <= 0 || load.out_height <= 0)) {
    set_error(error, GDK_PIXBUF_ERROR_FAILED, "the TLM image was asked for at zero width or height");
    return nullptr;
  }
  GdkPixbuf* image = nullptr;
  // A file that carries alpha gives a pixbuf with alpha.
  const bool alpha = metadata.ok() && metadata.value().alpha;
  const Status status = decode_into(
      load.bytes,
      [&image, alpha](int32_t width, int32_t height) -> Result<PixelBuffer> {
        image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha ? TRUE : FALSE, 8, width, height);
        if (!image) {
          return Status::error(StatusCode::out_of_memory, "not enough memory for an image of " + std::to_string(width) +
                                                              " x " + std::to_string(height) + " pixels");
        }
        return PixelBuffer{gdk_pixbuf_get_pixels(image), width, height, gdk_pixbuf_get_rowstride(image),
                           alpha ? PixelLayout::rgba : PixelLayout::rgb};
      },
      decode_options(load));
  std::vector<uint8_t>().swap(load.bytes);
  if (!status.ok()) {
    if (image) g_object_unref(image);
    set_error(error, status);
    return nullptr;
  }
  if (load.size_told && (load.out_width != load.width || load.out_height != load.height)) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(image, load.out_width, load.out_height, GDK_INTERP_BILINEAR);
    g_object_unref(image);
    if (!scaled) {
      set_error(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "not enough memory to scale the image to " + std::to_string(load.out_width) + " x " +
                    std::to_string(load.out_height) + " pixels");
      return nullptr;
    }
    image = scaled;
  }
  // The profile as gdk-pixbuf's own PNG and JPEG loaders give it.
  if (metadata.ok() && !metadata.value().metadata.icc_profile.empty()) {
    const std::vector<uint8_t>& icc = metadata.value().metadata.icc_profile;
    gchar* text = g_base64_encode(icc.data(), icc.size());
    gdk_pixbuf_set_option(image, "icc-profile", text);
    g_free(text);
  }
  return image;
}

void out_of_memory(GError** error) { set_error(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "not enough memory"); }

gboolean stop_load(gpointer context, GError** error) {
  std::unique_ptr<Load> load(static_cast<Load*>(context));
  try {
    GdkPixbuf* image = finish(*load, error);
    if (!image) return FALSE;
    if (load->prepared_func) load->prepared_func(image, nullptr, load->user_data);
    if (load->updated_func) {
      load->updated_func(image, 0, 0, gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image), load->user_data);
    }
    g_object_unref(image);
    return TRUE;
  } catch (const std::bad_alloc&) {
    out_of_memory(error);
    return FALSE;
  }
}

gboolean load_increment(gpointer context, const guchar* data, guint size, GError** error) {
  Load& load = *static_cast<Load*>(context);
  try {
    return gather(load, data, size, error);
  } catch (const std::bad_alloc&) {
    std::vector<uint8_t>().swap(load.bytes);
    return fail(load, error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "not enough memory");
  }
}

gpointer module_begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                           GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError** error) {
  LoadLimits limits;
  limits.deblock = deblock_asked();
  return begin_load(limits, size_func, prepared_func, updated_func, user_data, error);
}

GdkPixbuf* load_file(FILE* file, GError** error) {
  try {
    Load load;
    load.limits.deblock = deblock_asked();
    std::vector<uint8_t> chunk(64 * 1024);
    size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0) {
      if (!gather(load, chunk.data(), n, error)) return nullptr;
    }
    if (std::ferror(file)) {
      set_error(error, GDK_PIXBUF_ERROR_FAILED, std::string("could not read the TLM file: ") + std::strerror(errno));
      return nullptr;
    }
    return finish(load, error);
  } catch (const std::bad_alloc&) {
    out_of_memory(error);
    return nullptr;
  }
}

// Saving. The option "quality" (0 to 100) selects the rate-distortion
// encoder at that quality; "target-size" (bytes), "target-bpp" (bits per
// pixel) and "target-psnr" (dB of PSNR-Y) select it at the quality the
// library's search finds for the target, as `TOLM e --size`, `--bpp` and
// `--target-psnr` do; "effort" (1 to 9, with a quality or a target) sets the
// effort of that encoder. Without any the image is encoded as `TOLM e` does.

constexpr std::pair<const char*, EncodeTarget::Kind> target_options[] = {
    {"target-size", EncodeTarget::Kind::bytes},
    {"target-bpp", EncodeTarget::Kind::bits_per_pixel},
    {"target-psnr", EncodeTarget::Kind::psnr_y},
};

const EncodeTarget::Kind* target_kind(const char* key) {
  for (const auto& [name, kind] : target_options) {
    if (std::strcmp(key, name) == 0) return &kind;
  }
  return nullptr;
}

// A number the library then judges (it refuses one of 0 or less).
bool parse_number(const char* text, double& value) {
  char* end = nullptr;
  value = g_ascii_strtod(text, &end);
  return end != text && *end == '\0';
}

// A whole number from low to high.
bool parse_number(const char* text, int low, int high, int& number) {
  char* end = nullptr;
  const gint64 value = g_ascii_strtoll(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  number = static_cast<int>(value);
  return true;
}

gboolean save_to_callback(GdkPixbufSaveFunc save_func, gpointer user_data, GdkPixbuf* pixbuf, gchar** keys,
                          gchar** values, GError** error) {
  try {
    EncodeOptions options;
    int effort = 0;
    for (int k = 0; keys && keys[k]; ++k) {
      if (std::strcmp(keys[k], "quality") == 0) {
        int quality = 0;
        if (!parse_number(values[k], 0, 100, quality)) {
          set_error(error, GDK_PIXBUF_ERROR_BAD_OPTION,
                    std::string("TLM quality must be a whole number from 0 to 100, not '") + values[k] + "'");
          return FALSE;
        }
        options.mode = EncoderMode::rate_distortion;
        options.rd_quality = quality;
      } else if (std::strcmp(keys[k], "effort") == 0) {
        if (!parse_number(values[k], 1, 9, effort)) {
          set_error(error, GDK_PIXBUF_ERROR_BAD_OPTION,
                    std::string("TLM effort must be a whole number from 1 to 9, not '") + values[k] + "'");
          return FALSE;
        }
      } else if (std::strcmp(keys[k], "icc-profile") == 0) {
        // Base64, as gdk-pixbuf's PNG and JPEG savers take it.
        gsize size = 0;
        guchar* profile = g_base64_decode(values[k], &size);
        if (!profile || size == 0) {
          g_free(profile);
          set_error(error, GDK_PIXBUF_ERROR_BAD_OPTION, "the TLM saver's icc-profile is not a base64 profile");
          return FALSE;
        }
        options.metadata.icc_profile.assign(profile, profile + size);
        g_free(profile);
      } else if (std::strcmp(keys[k], "keep-size") == 0) {
        options.keep_size = std::strcmp(values[k], "0") != 0 && std::strcmp(values[k], "false") != 0;
      } else if (const EncodeTarget::Kind* kind = target_kind(keys[k])) {
        if (!parse_number(values[k], options.target.value)) {
          set_error(error, GDK_PIXBUF_ERROR_BAD_OPTION,
                    std::string("TLM ") + keys[k] + " must be a number, not '" + values[k] + "'");
          return FALSE;
        }
        options.target.kind = *kind;
      } else {
        g_warning("Unrecognized parameter (%s) passed to the TLM saver.", keys[k]);
      }
    }
    if (effort > 0) {
      if (options.mode != EncoderMode::rate_distortion && options.target.kind == EncodeTarget::Kind::none) {
        set_error(error, GDK_PIXBUF_ERROR_BAD_OPTION,
                  "TLM effort is for the rate-distortion encoder: give a quality or a target");
        return FALSE;
      }
      options.effort = effort;
    }
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
        (channels != 3 && channels != 4)) {
      set_error(error, GDK_PIXBUF_ERROR_UNKNOWN_TYPE, "TLM files hold 8-bit RGB images only");
      return FALSE;
    }
    const ImageView view{gdk_pixbuf_read_pixels(pixbuf), gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf),
                         gdk_pixbuf_get_rowstride(pixbuf), channels == 4 ? PixelLayout::rgba : PixelLayout::rgb};
    const Result<std::vector<uint8_t>> file = encode(view, options);
    if (!file.ok()) {
      set_error(error, file.status());
      return FALSE;
    }
    return save_func(reinterpret_cast<const gchar*>(file.value().data()), file.value().size(), error, user_data);
  } catch (const std::bad_alloc&) {
    out_of_memory(error);
    return FALSE;
  }
}

gboolean write_to_file(const gchar* data, gsize count, GError** error, gpointer file) {
  if (std::fwrite(data, 1, count, static_cast<FILE*>(file)) == count) return TRUE;
  set_error(error, GDK_PIXBUF_ERROR_FAILED, std::string("could not write the TLM file: ") + std::strerror(errno));
  return FALSE;
}

gboolean save_file(FILE* file, GdkPixbuf* pixbuf, gchar** keys, gchar** values, GError** error) {
  return save_to_callback(write_to_file, file, pixbuf, keys, values, error);
}

gboolean is_save_option_supported(const gchar* key) {
  return std::strcmp(key, "quality") == 0 || std::strcmp(key, "effort") == 0 || std::strcmp(key, "icc-profile") == 0 ||
         std::strcmp(key, "keep-size") == 0 || target_kind(key) != nullptr;
}

}  // namespace

bool deblock_asked() {
  const char* value = std::getenv("TOLM_DEBLOCK");
  return value && std::strcmp(value, "1") == 0;
}

uint64_t gathered_bytes_limit(int32_t width, int32_t height) {
  // The largest files the encoders write hold some 2.1 bytes per pixel
  // (every block stored raw, the colour planes at full height); twice that,
  // and a floor for small images, leaves room for any file a writer makes,
  // with 4 MiB more for the profile, EXIF and XMP of its extension block
  // (a JPEG's EXIF and XMP segments hold 64 KiB each, profiles rarely 1 MiB).
  const uint64_t pixels = static_cast<uint64_t>(std::max(width, 0)) * static_cast<uint64_t>(std::max(height, 0));
  return (uint64_t{5} << 20) + 4 * pixels;
}

gpointer begin_load(const LoadLimits& limits, GdkPixbufModuleSizeFunc size_func,
                    GdkPixbufModulePreparedFunc prepared_func, GdkPixbufModuleUpdatedFunc updated_func,
                    gpointer user_data, GError** error) {
  Load* load = new (std::nothrow) Load;
  if (!load) {
    out_of_memory(error);
    return nullptr;
  }
  load->limits = limits;
  load->size_func = size_func;
  load->prepared_func = prepared_func;
  load->updated_func = updated_func;
  load->user_data = user_data;
  return load;
}

}  // namespace tolm::pixbuf

extern "C" {

void fill_vtable(GdkPixbufModule* module) {
  module->load = tolm::pixbuf::load_file;
  module->begin_load = tolm::pixbuf::module_begin_load;
  module->load_increment = tolm::pixbuf::load_increment;
  module->stop_load = tolm::pixbuf::stop_load;
  module->save = tolm::pixbuf::save_file;
  module->save_to_callback = tolm::pixbuf::save_to_callback;
  module->is_save_option_supported = tolm::pixbuf::is_save_option_supported;
}

void fill_info(GdkPixbufFormat* info) {
  // "TLM" and a zero byte.
  static GdkPixbufModulePattern signature[] = {
      {const_cast<char*>("TLM "), const_cast<char*>("   z"), 100},
      {nullptr, nullptr, 0},
  };
  static const gchar* mime_types[] = {"image/x-tlm", nullptr};
  static const gchar* extensions[] = {"tlm", nullptr};
  info->name = const_cast<gchar*>("tlm");
  info->signature = signature;
  info->domain = const_cast<gchar*>("tolm");
  info->description = const_cast<gchar*>("TLM image");
  info->mime_types = const_cast<gchar**>(mime_types);
  info->extensions = const_cast<gchar**>(extensions);
  info->flags = GDK_PIXBUF_FORMAT_WRITABLE | GDK_PIXBUF_FORMAT_THREADSAFE;
  info->license = const_cast<gchar*>("BSD-3-Clause");
}

}  // extern "C"
