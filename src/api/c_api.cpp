// The C interface, over the C++ one. Nothing may throw across it.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "tolm/tolm.h"
#include "tolm/tolm_c.h"

namespace {

thread_local std::string last_error;

tolm_status report(const tolm::Status& status) {
  last_error = status.message();
  return static_cast<tolm_status>(status.code());
}

tolm_status report(tolm_status code, const char* message) {
  last_error = message;
  return code;
}

// Runs f, turning what it throws into a status.
template <class F>
tolm_status guarded(F&& f) {
  try {
    last_error.clear();
    return f();
  } catch (const std::bad_alloc&) {
    return report(TOLM_OUT_OF_MEMORY, "not enough memory");
  } catch (const std::exception& e) {
    return report(TOLM_INTERNAL, e.what());
  } catch (...) {
    return report(TOLM_INTERNAL, "internal error");
  }
}

static_assert(static_cast<int>(tolm::StatusCode::internal) == TOLM_INTERNAL);
static_assert(static_cast<int>(tolm::PixelLayout::grey) == TOLM_GREY);

tolm::DecodeOptions decode_options(const tolm_decode_options* o) {
  tolm::DecodeOptions d;
  if (o) {
    d.threads = o->threads;
    d.max_pixels = o->max_pixels;
    d.memory_limit = o->memory_limit;
  }
  return d;
}

}  // namespace

extern "C" {

void tolm_encode_options_init(tolm_encode_options* o) {
  if (!o) return;
  const tolm::EncodeOptions d;
  *o = tolm_encode_options{};
  o->level = 2;
  o->quality = d.quality;
  o->search_mode = TOLM_SEARCH_STANDARD;
  o->threads = d.threads;
  o->max_pixels = d.max_pixels;
  o->memory_limit = d.memory_limit;
}

void tolm_decode_options_init(tolm_decode_options* o) {
  if (!o) return;
  const tolm::DecodeOptions d;
  o->threads = d.threads;
  o->max_pixels = d.max_pixels;
  o->memory_limit = d.memory_limit;
}

tolm_status tolm_encode(const uint8_t* pixels, int32_t width, int32_t height, ptrdiff_t stride, tolm_layout layout,
                        const tolm_encode_options* options, uint8_t** out, size_t* out_size) {
  return guarded([&] {
    if (!out || !out_size) return report(TOLM_INVALID_ARGUMENT, "no place for the output was given");
    *out = nullptr;
    *out_size = 0;
    tolm_encode_options c;
    tolm_encode_options_init(&c);
    if (options) c = *options;
    tolm::EncodeOptions o;
    o.level = c.level;
    o.quality = c.quality;
    o.search_mode = static_cast<tolm::SearchMode>(c.search_mode);
    o.restrain = c.restrain != 0;
    o.threads = c.threads;
    o.max_pixels = c.max_pixels;
    o.memory_limit = c.memory_limit;
    std::atomic<bool> stop{false};
    if (c.progress) {
      o.progress = [&](int percent) {
        if (c.progress(c.user, percent) != 0) stop = true;
      };
      o.cancel = &stop;
    }
    tolm::Result<std::vector<uint8_t>> file =
        tolm::encode(tolm::ImageView{pixels, width, height, stride, static_cast<tolm::PixelLayout>(layout)}, o);
    if (!file.ok()) return report(file.status());
    uint8_t* bytes = static_cast<uint8_t*>(std::malloc(file.value().size()));
    if (!bytes) return report(TOLM_OUT_OF_MEMORY, "not enough memory");
    std::memcpy(bytes, file.value().data(), file.value().size());
    *out = bytes;
    *out_size = file.value().size();
    return TOLM_OK;
  });
}

tolm_status tolm_decode(const uint8_t* file, size_t size, uint8_t* pixels, int32_t width, int32_t height,
                        ptrdiff_t stride, tolm_layout layout, const tolm_decode_options* options) {
  return guarded([&] {
    if (!file && size > 0) return report(TOLM_INVALID_ARGUMENT, "the file is null");
    const tolm::Status status =
        tolm::decode_into(tolm::ByteView(file, size),
                          tolm::PixelBuffer{pixels, width, height, stride, static_cast<tolm::PixelLayout>(layout)},
                          decode_options(options));
    return status.ok() ? TOLM_OK : report(status);
  });
}

tolm_status tolm_decode_alloc(const uint8_t* file, size_t size, tolm_layout layout, const tolm_decode_options* options,
                              uint8_t** pixels, int32_t* width, int32_t* height) {
  return guarded([&] {
    if (!pixels || !width || !height) return report(TOLM_INVALID_ARGUMENT, "no place for the output was given");
    *pixels = nullptr;
    *width = *height = 0;
    if (!file && size > 0) return report(TOLM_INVALID_ARGUMENT, "the file is null");
    tolm::Result<tolm::ImageInfo> info = tolm::probe(tolm::ByteView(file, size));
    if (!info.ok()) return report(info.status());
    if (!info.value().valid) return report(TOLM_CORRUPT_DATA, info.value().problem.c_str());
    const tolm::DecodeOptions o = decode_options(options);
    const uint64_t count = static_cast<uint64_t>(info.value().width) * static_cast<uint64_t>(info.value().height);
    if (o.max_pixels != 0 && count > o.max_pixels) {
      return report(tolm::Status::error(tolm::StatusCode::limit_exceeded,
                                        "image of " + std::to_string(info.value().width) + " x " +
                                            std::to_string(info.value().height) + " pixels is above the limit of " +
                                            std::to_string(o.max_pixels) + " pixels"));
    }
    const int bpp = tolm::bytes_per_pixel(static_cast<tolm::PixelLayout>(layout));
    const ptrdiff_t stride = static_cast<ptrdiff_t>(info.value().width) * bpp;
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(count) * static_cast<size_t>(bpp)));
    if (!buffer) return report(TOLM_OUT_OF_MEMORY, "not enough memory");
    const tolm::Status status = tolm::decode_into(
        tolm::ByteView(file, size),
        tolm::PixelBuffer{buffer, info.value().width, info.value().height, stride, static_cast<tolm::PixelLayout>(layout)},
        o);
    if (!status.ok()) {
      std::free(buffer);
      return report(status);
    }
    *pixels = buffer;
    *width = info.value().width;
    *height = info.value().height;
    return TOLM_OK;
  });
}

tolm_status tolm_probe(const uint8_t* file, size_t size, tolm_info* info) {
  return guarded([&] {
    if (!info) return report(TOLM_INVALID_ARGUMENT, "no place for the information was given");
    *info = tolm_info{};
    if (!file && size > 0) return report(TOLM_INVALID_ARGUMENT, "the file is null");
    tolm::Result<tolm::ImageInfo> probed = tolm::probe(tolm::ByteView(file, size));
    if (!probed.ok()) return report(probed.status());
    const tolm::ImageInfo& i = probed.value();
    *info = tolm_info{i.valid ? 1 : 0,        i.width,           i.height,          i.window_x,
                      i.window_y,             i.window_portrait, i.quant_shift,     i.coef_shift,
                      i.chroma_factor_x,      i.chroma_factor_y};
    if (!i.valid) last_error = i.problem;
    return TOLM_OK;
  });
}

const char* tolm_version(void) { return tolm::version(); }

void tolm_free(void* buffer) { std::free(buffer); }

const char* tolm_last_error(void) { return last_error.c_str(); }

}  // extern "C"
