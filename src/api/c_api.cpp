// SPDX-License-Identifier: BSD-3-Clause
// The C interface, over the C++ one. Nothing may throw across it.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "tolm/tolm.h"
#include "tolm/tolm_c.h"

namespace {

// The message of the calling thread's last failed call: a fixed buffer, so
// that reporting a failure (even of memory) cannot fail itself.
thread_local char last_error[512];

// Copies the message, so callers may pass the c_str() of a temporary string. Text of 512 bytes or
// more is cut to 511 and still ends in a null. Returning the code unchanged lets a caller set the
// message and leave in one statement.
tolm_status report(tolm_status code, const char* message) noexcept {
  std::snprintf(last_error, sizeof last_error, "%s", message);
  return code;
}

// The code is converted by value, so the C and C++ status enums must keep the same numbering.
tolm_status report(const tolm::Status& status) noexcept {
  return report(static_cast<tolm_status>(status.code()), status.message().c_str());
}

// Runs f, turning what it throws into a status.
template <class F>
tolm_status guarded(F&& f) {
  // The message is cleared before f runs, so a call that reports nothing leaves an empty string
  // and never the text of an earlier failure.
  try {
    last_error[0] = '\0';
    return f();
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so this handler has to come first to give memory
    // failures their own status.
    return report(TOLM_OUT_OF_MEMORY, "not enough memory");
  } catch (const std::exception& e) {
    return report(TOLM_INTERNAL, e.what());
  } catch (...) {
    return report(TOLM_INTERNAL, "internal error");
  }
}

// Codes and layouts cross the interface by plain casts. These checks stop the build if the values
// compared here drift apart; an enumerator inserted on one side only would shift them.
static_assert(static_cast<int>(tolm::StatusCode::internal) == TOLM_INTERNAL);
static_assert(static_cast<int>(tolm::PixelLayout::grey) == TOLM_GREY);

// A range test, so it relies on the layouts being numbered without gaps from TOLM_RGB to
// TOLM_GREY. Callers run it before casting to the C++ enum.
bool valid_layout(int layout) { return layout >= TOLM_RGB && layout <= TOLM_GREY; }

std::string layout_message(int layout) { return "unknown pixel layout " + std::to_string(layout); }

// A null pointer gives the C++ defaults. Options with no C field, such as keep_alpha, keep their
// C++ default in either case.
tolm::DecodeOptions decode_options(const tolm_decode_options* o) {
  tolm::DecodeOptions d;
  if (o) {
    d.threads = o->threads;
    d.max_pixels = o->max_pixels;
    d.memory_limit = o->memory_limit;
    d.deblock = o->deblock != 0;
  }
  return d;
}

}  // namespace

extern "C" {

void tolm_encode_options_init(tolm_encode_options* o) {
  if (!o) return;
  // Numeric defaults are read from a default C++ object, so the two interfaces cannot disagree.
  // The struct is cleared first, which gives the fields not set below, such as the progress
  // callback and the target report, a zero or null value.
  const tolm::EncodeOptions d;
  *o = tolm_encode_options{};
  o->mode = TOLM_ENCODER_STANDARD;
  o->rd_quality = d.rd_quality;
  o->effort = d.effort;
  o->level = d.level;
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
  o->deblock = d.deblock ? 1 : 0;
}

tolm_status tolm_encode(const uint8_t* pixels, int32_t width, int32_t height, ptrdiff_t stride, int layout,
                        const tolm_encode_options* options, uint8_t** out, size_t* out_size) {
  return tolm_encode_with_metadata(pixels, width, height, stride, layout, options, nullptr, 0, out, out_size);
}

tolm_status tolm_encode_with_metadata(const uint8_t* pixels, int32_t width, int32_t height, ptrdiff_t stride,
                                      int layout, const tolm_encode_options* options, const tolm_metadata* metadata,
                                      int keep_size, uint8_t** out, size_t* out_size) {
  // Each early return inside the lambda becomes the status of the whole call, and anything thrown,
  // even while building a message, is caught by guarded.
  return guarded([&] {
    if (!out || !out_size) return report(TOLM_INVALID_ARGUMENT, "no place for the output was given");
    *out = nullptr;
    *out_size = 0;
    tolm_encode_options c;
    tolm_encode_options_init(&c);
    // The caller's struct replaces the defaults whole, not field by field, so it should have been
    // filled by tolm_encode_options_init before single fields are changed.
    if (options) c = *options;
    if (c.mode != TOLM_ENCODER_STANDARD && c.mode != TOLM_ENCODER_RATE_DISTORTION) {
      return report(TOLM_INVALID_ARGUMENT, ("unknown encoder mode " + std::to_string(c.mode)).c_str());
    }
    if (c.search_mode < TOLM_SEARCH_STANDARD || c.search_mode > TOLM_SEARCH_THOROUGH) {
      return report(TOLM_INVALID_ARGUMENT, ("unknown search mode " + std::to_string(c.search_mode)).c_str());
    }
    if (!valid_layout(layout)) return report(TOLM_INVALID_ARGUMENT, layout_message(layout).c_str());
    tolm::EncodeOptions o;
    // This cast and the one for the search mode follow the range checks above, so an unknown
    // number is refused with a message of its own.
    o.mode = static_cast<tolm::EncoderMode>(c.mode);
    o.rd_quality = c.rd_quality;
    o.effort = c.effort;
    // A level of -1 leaves the quality in force, while 0 to 4 makes checked_options replace it. A
    // struct that was merely zeroed therefore asks for level 0, whatever its quality says.
    o.level = c.level;
    o.quality = c.quality;
    o.search_mode = static_cast<tolm::SearchMode>(c.search_mode);
    o.restrain = c.restrain != 0;
    o.threads = c.threads;
    o.max_pixels = c.max_pixels;
    o.memory_limit = c.memory_limit;
    o.keep_size = keep_size != 0;
    if (metadata) {
      const auto bytes = [](const uint8_t* data, size_t size) {
        // A null pointer or a zero size both mean that the item is absent and give an empty
        // vector.
        return data && size ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>{};
      };
      o.metadata.icc_profile = bytes(metadata->icc_profile, metadata->icc_profile_size);
      o.metadata.exif = bytes(metadata->exif, metadata->exif_size);
      o.metadata.xmp = bytes(metadata->xmp, metadata->xmp_size);
      o.metadata.grey = metadata->grey != 0;
    }
    if (c.target_kind < TOLM_TARGET_NONE || c.target_kind > TOLM_TARGET_PSNR_Y) {
      return report(TOLM_INVALID_ARGUMENT, ("unknown target kind " + std::to_string(c.target_kind)).c_str());
    }
    o.target.kind = static_cast<tolm::EncodeTarget::Kind>(c.target_kind);
    o.target.value = c.target_value;
    o.target.strict = c.target_strict != 0;
    tolm::TargetReport target_report;
    // Cleared only once the arguments above have passed, so a call refused by them leaves the
    // caller's report untouched.
    if (c.target_report) {
      *c.target_report = tolm_target_report{};
      o.target_report = &target_report;
    }
    // Filled whether the encode succeeds or fails for a strict target.
    struct Reported {
      // A reference, because the numbers are written by the encode after this object is made. It
      // is declared after target_report and so destroyed before it, which keeps the reference
      // valid in the destructor.
      const tolm::TargetReport& from;
      tolm_target_report* to;
      ~Reported() {
        // No encodes means that no search delivered a report, as when no target was set or an
        // earlier check failed. The caller's report then stays zeroed. The initialiser below goes
        // by position and must follow the field order of the C struct.
        if (!to || from.encodes == 0) return;
        *to = tolm_target_report{from.met ? 1 : 0, from.quality,          from.encodes,         from.goal,
                                 from.bytes,       from.measured ? 1 : 0, from.fidelity.psnr_y, from.fidelity.psnr_rgb};
      }
    } reported{target_report, c.target_report};
    std::atomic<bool> stop{false};
    if (c.progress) {
      o.progress = [&](int percent) {
        // A nonzero return from the callback asks for a stop. It only raises the flag that the
        // encoder is given through o.cancel. The flag is never lowered again, so a later zero does
        // not withdraw the request.
        if (c.progress(c.user, percent) != 0) stop = true;
      };
      o.cancel = &stop;
    }
    tolm::Result<std::vector<uint8_t>> file =
        tolm::encode(tolm::ImageView{pixels, width, height, stride, static_cast<tolm::PixelLayout>(layout)}, o);
    if (!file.ok()) return report(file.status());
    // The vector's storage cannot be handed over, so the file is copied into malloc memory that
    // tolm_free can release. Until the copy is done the caller's pointer stays null.
    uint8_t* bytes = static_cast<uint8_t*>(std::malloc(file.value().size()));
    if (!bytes) return report(TOLM_OUT_OF_MEMORY, "not enough memory");
    std::memcpy(bytes, file.value().data(), file.value().size());
    *out = bytes;
    *out_size = file.value().size();
    return TOLM_OK;
  });
}

tolm_status tolm_decode(const uint8_t* file, size_t size, uint8_t* pixels, int32_t width, int32_t height,
                        ptrdiff_t stride, int layout, const tolm_decode_options* options) {
  return guarded([&] {
    // A null pointer with size 0 passes as an empty file; only null with a nonzero size is refused
    // here.
    if (!file && size > 0) return report(TOLM_INVALID_ARGUMENT, "the file is null");
    if (!valid_layout(layout)) return report(TOLM_INVALID_ARGUMENT, layout_message(layout).c_str());
    const tolm::Status status =
        tolm::decode_into(tolm::ByteView(file, size),
                          tolm::PixelBuffer{pixels, width, height, stride, static_cast<tolm::PixelLayout>(layout)},
                          decode_options(options));
    return status.ok() ? TOLM_OK : report(status);
  });
}

tolm_status tolm_decode_alloc(const uint8_t* file, size_t size, int layout, const tolm_decode_options* options,
                              uint8_t** pixels, int32_t* width, int32_t* height) {
  return guarded([&] {
    if (!pixels || !width || !height) return report(TOLM_INVALID_ARGUMENT, "no place for the output was given");
    *pixels = nullptr;
    *width = *height = 0;
    if (!file && size > 0) return report(TOLM_INVALID_ARGUMENT, "the file is null");
    if (!valid_layout(layout)) return report(TOLM_INVALID_ARGUMENT, layout_message(layout).c_str());
    const auto l = static_cast<tolm::PixelLayout>(layout);
    // The buffer is allocated by the decode itself, once the file has been
    // checked as far as a decode checks it before its output.
    struct Freed {
      // Owns the buffer until success. If the decode fails or throws after allocating, the
      // destructor frees it. On success std::exchange leaves null here, and freeing null does
      // nothing.
      uint8_t* buffer = nullptr;
      ~Freed() { std::free(buffer); }
    } owned;
    int32_t w = 0, h = 0;
    const tolm::BufferAllocator allocate = [&](int32_t aw, int32_t ah) -> tolm::Result<tolm::PixelBuffer> {
      // Worked out in 64 bits so that the product can be compared with the limits before it is
      // narrowed. At 65535 x 65535 with 4 bytes a pixel the stride is 262140 and the total
      // 17179344900, beyond a 32-bit size_t.
      const uint64_t stride = static_cast<uint64_t>(aw) * static_cast<uint64_t>(tolm::bytes_per_pixel(l));
      const uint64_t bytes = stride * static_cast<uint64_t>(ah);
      if (bytes > SIZE_MAX || stride > PTRDIFF_MAX) {
        return tolm::Status::error(tolm::StatusCode::limit_exceeded, "the image is too large for this process");
      }
      owned.buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes)));
      if (!owned.buffer) return tolm::Status::error(tolm::StatusCode::out_of_memory, "not enough memory");
      // Taken from the allocation request, which for a file recording its true size is that size
      // and not the padded one.
      w = aw;
      h = ah;
      return tolm::PixelBuffer{owned.buffer, aw, ah, static_cast<ptrdiff_t>(stride), l};
    };
    const tolm::Status status = tolm::decode_into(tolm::ByteView(file, size), allocate, decode_options(options));
    if (!status.ok()) return report(status);
    *pixels = std::exchange(owned.buffer, nullptr);
    *width = w;
    *height = h;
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
    // The initialiser below fills the C struct by position, so its order must match the field
    // order there.
    const tolm::ImageInfo& i = probed.value();
    *info = tolm_info{i.valid ? 1 : 0,   i.width,       i.height,     i.window_x,        i.window_y,
                      i.window_portrait, i.quant_shift, i.coef_shift, i.chroma_factor_x, i.chroma_factor_y};
    // A file that probes as not valid still returns TOLM_OK with valid set to 0; the reason is
    // left for tolm_last_error.
    if (!i.valid) report(TOLM_OK, i.problem.c_str());
    return TOLM_OK;
  });
}

tolm_status tolm_read_metadata(const uint8_t* file, size_t size, tolm_file_metadata* out) {
  return guarded([&] {
    if (!out) return report(TOLM_INVALID_ARGUMENT, "no place for the metadata was given");
    *out = tolm_file_metadata{};
    if (!file && size > 0) return report(TOLM_INVALID_ARGUMENT, "the file is null");
    tolm::Result<tolm::FileMetadata> read = tolm::read_metadata(tolm::ByteView(file, size));
    if (!read.ok()) return report(read.status());
    const tolm::FileMetadata& m = read.value();
    // Each kept chunk is the file's own bytes: its data follows its type
    // and length.
    for (const tolm::ChunkInfo& c : m.chunks) {
      if (!c.intact || !c.known) continue;
      // The pointer leads into the caller's own buffer: a chunk at offset 1000 has its data at
      // 1008. The file must therefore outlive the result, and these pointers must not be passed to
      // tolm_free.
      const uint8_t* data = file + c.offset + 8;
      // The comma operator keeps both assignments under the one condition. If a type occurs twice
      // among the kept chunks, the later one wins.
      if (c.type == "ICCP") out->metadata.icc_profile = data, out->metadata.icc_profile_size = c.length;
      if (c.type == "EXIF") out->metadata.exif = data, out->metadata.exif_size = c.length;
      if (c.type == "XMP ") out->metadata.xmp = data, out->metadata.xmp_size = c.length;
    }
    out->metadata.grey = m.metadata.grey ? 1 : 0;
    out->width = m.width;
    out->height = m.height;
    out->coded_width = m.coded_width;
    out->coded_height = m.coded_height;
    out->true_size = m.true_size ? 1 : 0;
    out->damaged = m.damage.empty() ? 0 : 1;
    out->alpha = m.alpha ? 1 : 0;
    // Damage does not fail the call. Only its first line fits the message, and the damaged flag
    // tells the caller to look for it.
    if (!m.damage.empty()) report(TOLM_OK, m.damage.front().c_str());
    return TOLM_OK;
  });
}

tolm_status tolm_measure(const uint8_t* original, int32_t original_width, int32_t original_height,
                         ptrdiff_t original_stride, const uint8_t* decoded, int32_t width, int32_t height,
                         ptrdiff_t stride, int layout, double* psnr_y, double* psnr_rgb) {
  return guarded([&] {
    if (!psnr_y || !psnr_rgb) return report(TOLM_INVALID_ARGUMENT, "no place for the result was given");
    *psnr_y = *psnr_rgb = 0;
    if (!valid_layout(layout)) return report(TOLM_INVALID_ARGUMENT, layout_message(layout).c_str());
    const auto l = static_cast<tolm::PixelLayout>(layout);
    // One layout serves both images. Their sizes are passed on separately and are not compared
    // here.
    const tolm::Result<tolm::Fidelity> f = tolm::measure_fidelity(
        {original, original_width, original_height, original_stride, l}, {decoded, width, height, stride, l});
    if (!f.ok()) return report(f.status());
    *psnr_y = f.value().psnr_y;
    *psnr_rgb = f.value().psnr_rgb;
    return TOLM_OK;
  });
}

const char* tolm_version(void) { return tolm::version(); }

// Matches the malloc behind tolm_encode and tolm_decode_alloc. Releasing through the library keeps
// both ends on the same C runtime; null is accepted.
void tolm_free(void* buffer) { std::free(buffer); }

// Points at the calling thread's own buffer, which the next guarded call on that thread clears.
// Copy the text to keep it, and read it on the thread that made the call.
const char* tolm_last_error(void) { return last_error; }

}  // extern "C"
