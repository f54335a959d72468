// SPDX-License-Identifier: BSD-3-Clause
// The functions the JavaScript package calls in the WebAssembly module: the
// public library on memory the caller's script hands over, one thread.
//
// Every call fills a TolmWebOut. On success `code` is 0 and `data` holds the
// result (pixels, file bytes or JSON text); on failure `code` is the status
// code and `data` the message. The caller releases `data` with free() on
// every path; nothing is kept between calls.
#include <emscripten/emscripten.h>
#include <emscripten/heap.h>
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "tolm/inspect.h"
#include "tolm/tolm.h"

namespace {

struct TolmWebOut {
  int32_t code;
  int32_t width;
  int32_t height;
  uint32_t size;
  uint8_t* data;
};
static_assert(sizeof(TolmWebOut) == 20, "the script reads this layout");

// Reports progress to the script; a true answer asks the encode to stop.
// Nothing the script throws may unwind through the encoder's frames (its
// memory would never be released), so a throw also asks it to stop and is
// kept for the script to throw again once the encode has returned.
EM_JS(int, tolm_web_report_progress, (int percent), {
  const report = Module["tolmProgress"];
  if (!report) return 0;
  try {
    return report(percent) ? 1 : 0;
  } catch (error) {
    Module["tolmProgressError"] = {error};
    return 1;
  }
});

// A copy in memory the caller frees; false when there is none to be had.
bool hand_over(TolmWebOut* out, const void* bytes, size_t size) {
  auto* copy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (!copy) return false;
  if (size) std::memcpy(copy, bytes, size);
  out->data = copy;
  out->size = static_cast<uint32_t>(size);
  return true;
}

void fail(TolmWebOut* out, tolm::StatusCode code, std::string_view message) {
  out->code = static_cast<int32_t>(code);
  out->width = out->height = 0;
  out->data = nullptr;
  out->size = 0;
  // Without memory for the message the code alone still says what happened.
  hand_over(out, message.data(), message.size());
}

void fail(TolmWebOut* out, const tolm::Status& status) { fail(out, status.code(), status.message()); }

void succeed(TolmWebOut* out, std::string_view text) {
  out->code = 0;
  if (!hand_over(out, text.data(), text.size())) fail(out, tolm::StatusCode::out_of_memory, "not enough memory");
}

// What the module may still grow to: the largest working memory a call can
// be given.
uint64_t memory_left() {
  const uint64_t max = emscripten_get_heap_max();
  const struct mallinfo used = mallinfo();
  const uint64_t held = static_cast<uint64_t>(used.uordblks);
  return max > held ? max - held : 1;
}

uint64_t pixel_limit(double max_pixels) {
  if (!(max_pixels >= 0)) return tolm::default_max_pixels;
  return max_pixels >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(max_pixels);
}

// A library fault or an exhausted heap must not escape as an exception
// through the script's frames.
template <class F>
void guarded(TolmWebOut* out, F&& work) {
  try {
    work();
  } catch (const std::bad_alloc&) {
    std::free(out->data);
    fail(out, tolm::StatusCode::out_of_memory, "not enough memory");
  } catch (const std::exception& e) {
    std::free(out->data);
    fail(out, tolm::StatusCode::internal, e.what());
  }
}

class Json {
 public:
  Json& key(std::string_view name) {
    comma();
    quoted(name);
    text_ += ':';
    fresh_ = true;
    return *this;
  }
  Json& string(std::string_view value) {
    comma();
    quoted(value);
    return *this;
  }
  Json& number(uint64_t value) {
    comma();
    text_ += std::to_string(value);
    return *this;
  }
  Json& number(int64_t value) {
    comma();
    text_ += std::to_string(value);
    return *this;
  }
  Json& boolean(bool value) {
    comma();
    text_ += value ? "true" : "false";
    return *this;
  }
  Json& open(char bracket) {
    comma();
    text_ += bracket;
    fresh_ = true;
    return *this;
  }
  Json& close(char bracket) {
    text_ += bracket;
    fresh_ = false;
    return *this;
  }
  const std::string& text() const { return text_; }

 private:
  void quoted(std::string_view value) {
    text_ += '"';
    for (const char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        text_ += '\\';
        text_ += c;
      } else if (u < 0x20) {
        static constexpr char hex[] = "0123456789abcdef";
        text_ += "\\u00";
        text_ += hex[u >> 4];
        text_ += hex[u & 15];
      } else {
        text_ += c;
      }
    }
    text_ += '"';
  }
  void comma() {
    if (!fresh_) text_ += ',';
    fresh_ = false;
  }
  std::string text_;
  bool fresh_ = true;
};

Json& field(Json& json, std::string_view name, int64_t value) { return json.key(name).number(value); }

// The library's field names as the package spells them: window_x as windowX.
std::string camel_case(std::string_view name) {
  std::string out;
  for (size_t k = 0; k < name.size(); ++k) {
    if (name[k] == '_' && k + 1 < name.size()) {
      out += static_cast<char>(name[++k] - 'a' + 'A');
    } else {
      out += name[k];
    }
  }
  return out;
}

// One of the fields visit_fields gives, into the JSON text.
struct FieldWriter {
  Json& json;
  void operator()(const char* name, bool value) const { json.key(camel_case(name)).boolean(value); }
  void operator()(const char* name, const std::string& value) const { json.key(camel_case(name)).string(value); }
  void operator()(const char* name, uint64_t value) const { json.key(camel_case(name)).number(value); }
  void operator()(const char* name, int32_t value) const { field(json, camel_case(name), value); }
};

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE const char* tolm_web_version() { return tolm::version(); }

// Bytes the module's allocator holds for its callers now.
EMSCRIPTEN_KEEPALIVE uint32_t tolm_web_heap_in_use() { return static_cast<uint32_t>(mallinfo().uordblks); }

// Decodes into RGBA, rows packed: the file's alpha, or 255 for a file without.
EMSCRIPTEN_KEEPALIVE void tolm_web_decode(const uint8_t* file, uint32_t size, double max_pixels, int deblock,
                                          TolmWebOut* out) {
  *out = {};
  guarded(out, [&] {
    tolm::DecodeOptions options;
    options.deblock = deblock != 0;
    options.threads = 1;
    options.max_pixels = pixel_limit(max_pixels);
    options.memory_limit = memory_left();
    uint8_t* pixels = nullptr;
    int32_t width = 0, height = 0;
    const tolm::BufferAllocator allocate = [&](int32_t w, int32_t h) -> tolm::Result<tolm::PixelBuffer> {
      const uint64_t bytes = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4;
      if (bytes > UINT32_MAX) return tolm::Status::error(tolm::StatusCode::out_of_memory, "not enough memory");
      pixels = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes)));
      if (!pixels) return tolm::Status::error(tolm::StatusCode::out_of_memory, "not enough memory");
      width = w;
      height = h;
      return tolm::PixelBuffer{pixels, w, h, static_cast<ptrdiff_t>(w) * 4, tolm::PixelLayout::rgba};
    };
    tolm::Status status;
    try {
      status = tolm::decode_into(tolm::ByteView(file, size), allocate, options);
    } catch (...) {
      std::free(pixels);
      throw;
    }
    if (!status.ok()) {
      std::free(pixels);
      return fail(out, status);
    }
    out->code = 0;
    out->width = width;
    out->height = height;
    out->size = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 4;
    out->data = pixels;
  });
}

// Decodes into a whole 24-bit BMP file (rows top first, each padded to four
// bytes), the pixels written straight into its body: what a browser draws
// as any image, for the page's service worker to answer with.
EMSCRIPTEN_KEEPALIVE void tolm_web_decode_bmp(const uint8_t* file, uint32_t size, double max_pixels, TolmWebOut* out) {
  *out = {};
  guarded(out, [&] {
    tolm::DecodeOptions options;
    options.threads = 1;
    options.max_pixels = pixel_limit(max_pixels);
    options.memory_limit = memory_left();
    constexpr uint32_t header_bytes = 54;
    uint8_t* bmp = nullptr;
    uint64_t total = 0;
    int32_t width = 0, height = 0;
    const tolm::BufferAllocator allocate = [&](int32_t w, int32_t h) -> tolm::Result<tolm::PixelBuffer> {
      const uint64_t stride = (static_cast<uint64_t>(w) * 3 + 3) & ~uint64_t{3};
      total = header_bytes + stride * static_cast<uint64_t>(h);
      if (total > UINT32_MAX) return tolm::Status::error(tolm::StatusCode::out_of_memory, "not enough memory");
      bmp = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(total), 1));
      if (!bmp) return tolm::Status::error(tolm::StatusCode::out_of_memory, "not enough memory");
      width = w;
      height = h;
      const auto put32 = [&](uint32_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<uint8_t>(value >> (8 * i));
      };
      bmp[0] = 'B';
      bmp[1] = 'M';
      put32(2, static_cast<uint32_t>(total));
      put32(10, header_bytes);
      put32(14, 40);  // the information header's size
      put32(18, static_cast<uint32_t>(w));
      put32(22, static_cast<uint32_t>(-h));  // negative: the top row first
      bmp[26] = 1;                           // planes
      bmp[28] = 24;                          // bits per pixel; no compression
      put32(34, static_cast<uint32_t>(total - header_bytes));
      put32(38, 2835);  // 72 dots per inch, both ways
      put32(42, 2835);
      return tolm::PixelBuffer{bmp + header_bytes, w, h, static_cast<ptrdiff_t>(stride), tolm::PixelLayout::bgr};
    };
    tolm::Status status;
    try {
      status = tolm::decode_into(tolm::ByteView(file, size), allocate, options);
    } catch (...) {
      std::free(bmp);
      throw;
    }
    if (!status.ok()) {
      std::free(bmp);
      return fail(out, status);
    }
    out->code = 0;
    out->width = width;
    out->height = height;
    out->size = static_cast<uint32_t>(total);
    out->data = bmp;
  });
}

// Encodes RGBA pixels, rows packed, the alpha kept unless it is 255 everywhere. `mode` 1 is the
// rate-distortion encoder at `rd_quality`; otherwise `level` 0..4, or -1 for
// the threshold `quality` (NaN for the default). `effort` is the
// rate-distortion encoder's, 1..9.
// `metadata` holds the profile, EXIF and XMP one after the other, of the
// sizes given (0: none); `keep_size` pads instead of cropping.
EMSCRIPTEN_KEEPALIVE void tolm_web_encode(const uint8_t* rgba, int32_t width, int32_t height, int mode, int rd_quality,
                                          int effort, int level, float quality, int search, int restrain,
                                          double max_pixels, int report_progress, int target_kind, double target_value,
                                          int strict, const uint8_t* metadata, uint32_t icc_size, uint32_t exif_size,
                                          uint32_t xmp_size, int grey, int keep_size, TolmWebOut* out) {
  *out = {};
  guarded(out, [&] {
    tolm::EncodeOptions options;
    options.threads = 1;
    options.mode = mode == 1 ? tolm::EncoderMode::rate_distortion : tolm::EncoderMode::standard;
    options.rd_quality = rd_quality;
    options.effort = effort;
    options.level = level;
    if (!std::isnan(quality)) options.quality = quality;  // NaN: the library's default
    // The library refuses a search mode or a target kind it does not know.
    options.search_mode = static_cast<tolm::SearchMode>(search);
    options.target.kind = static_cast<tolm::EncodeTarget::Kind>(target_kind);
    options.target.value = target_value;
    options.target.strict = strict != 0;
    options.restrain = restrain != 0;
    options.max_pixels = pixel_limit(max_pixels);
    options.memory_limit = memory_left();
    // The script stops an encode from its progress reports: the encoder
    // then returns "cancelled" having released all it took.
    std::atomic<bool> stop{false};
    options.cancel = &stop;
    if (report_progress)
      options.progress = [&stop](int percent) {
        if (tolm_web_report_progress(percent)) stop.store(true, std::memory_order_relaxed);
      };
    if (metadata) {
      options.metadata.icc_profile.assign(metadata, metadata + icc_size);
      options.metadata.exif.assign(metadata + icc_size, metadata + icc_size + exif_size);
      options.metadata.xmp.assign(metadata + icc_size + exif_size, metadata + icc_size + exif_size + xmp_size);
    }
    options.metadata.grey = grey != 0;
    options.keep_size = keep_size != 0;
    const tolm::ImageView view{rgba, width, height, static_cast<ptrdiff_t>(width) * 4, tolm::PixelLayout::rgba};
    tolm::Result<std::vector<uint8_t>> file = tolm::encode(view, options);
    if (!file.ok()) return fail(out, file.status());
    out->code = 0;
    out->width = width;
    out->height = height;
    if (!hand_over(out, file.value().data(), file.value().size()))
      fail(out, tolm::StatusCode::out_of_memory, "not enough memory");
  });
}

// The header as JSON.
EMSCRIPTEN_KEEPALIVE void tolm_web_probe(const uint8_t* file, uint32_t size, TolmWebOut* out) {
  *out = {};
  guarded(out, [&] {
    tolm::Result<tolm::ImageInfo> probed = tolm::probe(tolm::ByteView(file, size));
    if (!probed.ok()) return fail(out, probed.status());
    Json json;
    json.open('{');
    tolm::visit_fields(probed.value(), FieldWriter{json});
    json.close('}');
    succeed(out, json.text());
  });
}

// The extension block as JSON: the sizes, the greyness, and where in the
// file the data of the profile, EXIF and XMP lie ([offset, length], or null).
EMSCRIPTEN_KEEPALIVE void tolm_web_metadata(const uint8_t* file, uint32_t size, TolmWebOut* out) {
  *out = {};
  guarded(out, [&] {
    tolm::Result<tolm::FileMetadata> read = tolm::read_metadata(tolm::ByteView(file, size));
    if (!read.ok()) return fail(out, read.status());
    const tolm::FileMetadata& m = read.value();
    Json json;
    json.open('{');
    field(json, "width", m.width);
    field(json, "height", m.height);
    field(json, "codedWidth", m.coded_width);
    field(json, "codedHeight", m.coded_height);
    json.key("trueSize").boolean(m.true_size).key("grey").boolean(m.metadata.grey);
    json.key("extension").boolean(m.extension_offset != 0);
    // A kept chunk's data follows its type and length.
    for (const auto& [name, type] : {std::pair{"icc", "ICCP"}, std::pair{"exif", "EXIF"}, std::pair{"xmp", "XMP "}}) {
      json.key(name);
      const tolm::ChunkInfo* kept = nullptr;
      for (const tolm::ChunkInfo& c : m.chunks) {
        if (c.intact && c.known && c.type == type) kept = &c;
      }
      if (kept) {
        json.open('[').number(kept->offset + 8).number(uint64_t{kept->length}).close(']');
      } else {
        json.open('[').close(']');
      }
    }
    json.key("chunks").open('[');
    for (const tolm::ChunkInfo& c : m.chunks) {
      json.open('{').key("type").string(c.type).key("offset").number(c.offset);
      json.key("length").number(uint64_t{c.length}).key("intact").boolean(c.intact).key("known").boolean(c.known);
      json.close('}');
    }
    json.close(']').key("damage").open('[');
    for (const std::string& line : m.damage) json.string(line);
    json.close(']').close('}');
    succeed(out, json.text());
  });
}

// The header, the streams and the block counts as JSON.
EMSCRIPTEN_KEEPALIVE void tolm_web_inspect(const uint8_t* file, uint32_t size, double max_pixels, TolmWebOut* out) {
  *out = {};
  guarded(out, [&] {
    tolm::Result<tolm::FileInfo> inspected = tolm::inspect(tolm::ByteView(file, size), pixel_limit(max_pixels));
    if (!inspected.ok()) return fail(out, inspected.status());
    const tolm::FileInfo& i = inspected.value();
    Json json;
    json.open('{');
    tolm::visit_fields(i, FieldWriter{json});
    json.key("streams").open('[');
    for (const tolm::StreamInfo& s : i.streams) {
      json.open('{').key("name").string(s.name);
      field(json, "offset", s.offset);
      field(json, "length", s.length);
      json.close('}');
    }
    json.close(']').key("planes").open('[');
    static constexpr const char* plane_names[] = {"Y", "Cb", "Cr"};
    for (size_t p = 0; p < i.planes.size(); ++p) {
      const tolm::PlaneBlocks& b = i.planes[p];
      json.open('{').key("name").string(plane_names[p]);
      field(json, "blocksX", b.blocks_x);
      field(json, "blocksY", b.blocks_y);
      json.key("smooth").number(b.smooth).key("coded").open('[');
      for (const uint64_t n : b.coded) json.number(n);
      json.close(']').key("raw").number(b.raw).close('}');
    }
    json.close(']').close('}');
    succeed(out, json.text());
  });
}

}  // extern "C"
