// SPDX-License-Identifier: BSD-3-Clause
// The libvips module of TLM files, over the public API of the tolm library.
//
// The loaders answer the header from its first 96 bytes, as libvips asks
// for it before any pixel (`vipsheader` and a thumbnail's size need nothing
// more), and refuse an image above the pixel limit there; the pixels are
// decoded whole when libvips first asks for them. The savers encode the
// image libvips hands them, as `TOLM e` does, or with Q as `TOLM e -Q`
// does, and write the file only once the encode is done.
#include "tlm_module.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "read_limits.h"

namespace tolm::vips_module {
namespace {

// Adds libvips operations that load and save TLM images, as two families of GObject classes. A
// load's build sets a VipsSource and then chains to the abstract base; the header method takes the
// image size from that source, and the load method later reads it whole, decodes into a memory
// image and writes that to libvips. A save's build runs the base build first, which makes the
// `ready` image, then encodes it into a byte vector and hands the bytes to a file, a blob or a
// target. load_limits is shared by the loaders: set_load_limits writes it, and both the header
// check and the decode read it.
LoadLimits load_limits;

// Shared by the load and save base classes; libvips walks the list up to the null entry.
const char* tlm_suffixes[] = {".tlm", nullptr};

// The size is tested first, so that memcmp does not read past data shorter than three bytes; such
// data is simply not TLM.
bool starts_like_tlm(const void* data, size_t size) { return size >= 3 && std::memcmp(data, "TLM", 3) == 0; }

// The nickname comes from the object's actual class, so an error raised in shared base code still
// names the operation that was called, such as tlmload_buffer. The message goes through "%s" so
// that a percent sign in it is not taken as a format. The result is -1, the libvips failure value,
// which lets callers write `return fail(...)`.
int fail(VipsObject* object, const std::string& message) {
  vips_error(VIPS_OBJECT_GET_CLASS(object)->nickname, "%s", message.c_str());
  return -1;
}

int fail(VipsObject* object, const Status& status) { return fail(object, status.message()); }

// Used for the header image and for the decoded one, so that both describe the same kind of image:
// three 8-bit sRGB bands, uncoded.
void init_rgb(VipsImage* image, int32_t width, int32_t height) {
  vips_image_init_fields(image, width, height, 3, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE, VIPS_INTERPRETATION_sRGB, 1.0,
                         1.0);
}

// Built anew for each decode from load_limits, so a change made by set_load_limits reaches the
// next decode.
DecodeOptions decode_options() {
  DecodeOptions options;
  options.max_pixels = load_limits.max_pixels;
  options.memory_limit = load_limits.memory_limit;
  return options;
}

}  // namespace
}  // namespace tolm::vips_module

using namespace tolm;
using namespace tolm::vips_module;

extern "C" {

// Loading. The base class works on a VipsSource that each kind of load
// (file, buffer, source) sets before the base builds.

struct TlmLoad {
  // Must stay the first member: GObject casts between a type and its parent by address. The same
  // holds for the other instance and class structs here.
  VipsForeignLoad parent_object;
  // Holds one reference of its own, whichever subclass set it; tlm_load_dispose drops it.
  VipsSource* source;
  // Set by tlm_load_header, which must therefore have succeeded before tlm_load_load computes its
  // byte limit.
  int32_t width, height;  // from the header
};
struct TlmLoadClass {
  VipsForeignLoadClass parent_class;
};

// Abstract, since the base has no way to get a source by itself. The macro also defines
// tlm_load_get_type, which the subclasses name as their parent, and tlm_load_parent_class, which
// dispose chains to.
G_DEFINE_ABSTRACT_TYPE(TlmLoad, tlm_load, VIPS_TYPE_FOREIGN_LOAD)

static void tlm_load_dispose(GObject* gobject) {
  TlmLoad* load = reinterpret_cast<TlmLoad*>(gobject);
  // The source is null when the build failed before setting it. GObject may also run dispose more
  // than once; VIPS_UNREF clears the pointer, so a second run skips this.
  if (load->source) vips_source_minimise(load->source);
  VIPS_UNREF(load->source);
  G_OBJECT_CLASS(tlm_load_parent_class)->dispose(gobject);
}

// Offers neither partial nor sequential reading, because the decode gives the whole image at once.
static VipsForeignFlags tlm_load_get_flags(VipsForeignLoad*) { return VIPS_FOREIGN_NONE; }

static int tlm_load_header(VipsForeignLoad* foreign) {
  TlmLoad* load = reinterpret_cast<TlmLoad*>(foreign);
  VipsObject* object = VIPS_OBJECT(foreign);
  unsigned char* head = nullptr;
  // The bytes stay in the source's own buffer, so `head` is not freed here. A short file gives
  // fewer bytes than asked for, and n, not header_bytes, is passed on as the size.
  const gint64 n = vips_source_sniff_at_most(load->source, &head, tolm::hosts::header_bytes);
  if (n < 0) return -1;
  // The size fields, from the header alone (the probe finds the streams it
  // lists beyond the bytes it was given, but reads the size all the same).
  const Result<ImageInfo> info = probe({head, static_cast<size_t>(n)});
  if (!info.ok()) return fail(object, info.status());
  const ImageInfo& i = info.value();
  // The probe can return a value and still have no usable size; its problem text then becomes the
  // error. This test must come before the casts below, which would turn a negative size into a
  // huge one.
  if (i.width <= 0 || i.height <= 0) return fail(object, i.problem);
  // Multiplied in 64 bits: 65536 x 65536 is 4294967296, which would wrap to 0 in 32 bits and slip
  // under the limit. A limit of 0 turns the test off.
  const uint64_t pixels = static_cast<uint64_t>(i.width) * static_cast<uint64_t>(i.height);
  if (load_limits.max_pixels != 0 && pixels > load_limits.max_pixels) {
    // The library refuses such a header in its own words before it asks for
    // a buffer; nothing past the header is read.
    const auto no_buffer = [](int32_t, int32_t) -> Result<PixelBuffer> {
      // Reached only if the decoder asks for a buffer after all; no pixel memory is allocated then
      // either, and fail returns -1 whatever the status.
      return Status::error(StatusCode::limit_exceeded, "image above the pixel limit");
    };
    return fail(object, decode_into({head, static_cast<size_t>(n)}, no_buffer, decode_options()));
  }
  load->width = i.width;
  load->height = i.height;
  init_rgb(foreign->out, i.width, i.height);
  // Tells libvips how the output likes to be read, in thin strips; the null ends an empty list of
  // input images. The fields must be filled in before this call.
  if (vips_image_pipelinev(foreign->out, VIPS_DEMAND_STYLE_THINSTRIP, nullptr)) return -1;
  // Lets the source release what it can, such as an open file, for the possibly long time until
  // pixels are wanted. The rewind in read_source makes it usable again.
  vips_source_minimise(load->source);
  return 0;
}

// Reads the whole source, at most `limit` bytes; -1 after an error of the
// source, 1 when it holds more.
static int read_source(VipsSource* source, uint64_t limit, std::vector<uint8_t>& bytes) {
  // The header sniff has already read from the source, so reading starts over at byte 0.
  if (vips_source_rewind(source)) return -1;
  constexpr size_t chunk = 64 * 1024;
  for (;;) {
    if (bytes.size() > limit) return 1;
    const size_t at = bytes.size();
    // Asks for one byte more than the limit, so that a source of exactly `limit` bytes can be told
    // from a longer one. With a limit of 100000, the first read asks for 65536 bytes and the
    // second for at most 34465; a total of 100001 ends the loop with 1, while at 100000 one more
    // byte is asked for and a read of 0 ends it with 0.
    bytes.resize(at + static_cast<size_t>(std::min<uint64_t>(chunk, limit + 1 - at)));
    const gint64 n = vips_source_read(source, bytes.data() + at, bytes.size() - at);
    if (n < 0) return -1;
    // Cuts the vector back to what was really read, since a pipe may give less than asked for; the
    // next pass appends right after it.
    bytes.resize(at + static_cast<size_t>(n));
    if (n == 0) return 0;
  }
}

static int tlm_load_load(VipsForeignLoad* foreign) {
  TlmLoad* load = reinterpret_cast<TlmLoad*>(foreign);
  VipsObject* object = VIPS_OBJECT(foreign);
  try {
    std::vector<uint8_t> bytes;
    // The bound follows from the size in the header, so an endless or padded stream stops early
    // instead of filling memory.
    const uint64_t limit = tolm::hosts::file_bytes_limit(load->width, load->height);
    const int read = read_source(load->source, limit, bytes);
    if (read < 0) return -1;
    if (read > 0) {
      return fail(object, "the stream runs past " + std::to_string(limit) + " bytes, more than a TLM image of " +
                              std::to_string(load->width) + " x " + std::to_string(load->height) + " pixels can hold");
    }
    // The compressed bytes are all in memory now, so the source can let go of its resources before
    // the long decode.
    vips_source_minimise(load->source);
    VipsImage* decoded = vips_image_new_memory();
    // The decoder asks for its buffer through the callback once it knows the size, and writes
    // straight into the memory image, with no second copy of the pixels.
    const Status status = decode_into(
        bytes,
        [decoded](int32_t width, int32_t height) -> Result<PixelBuffer> {
          init_rgb(decoded, width, height);
          // The fields set just before give the image its size; vips_image_write_prepare then
          // allocates the pixels, so VIPS_IMAGE_ADDR is valid only after it.
          if (vips_image_pipelinev(decoded, VIPS_DEMAND_STYLE_THINSTRIP, nullptr) ||
              vips_image_write_prepare(decoded)) {
            return Status::error(StatusCode::out_of_memory, "not enough memory for an image of " +
                                                                std::to_string(width) + " x " + std::to_string(height) +
                                                                " pixels");
          }
          // The stride is the libvips line size, here three bytes per pixel: 300 bytes for a width
          // of 100.
          return PixelBuffer{static_cast<uint8_t*>(VIPS_IMAGE_ADDR(decoded, 0, 0)), width, height,
                             static_cast<ptrdiff_t>(VIPS_IMAGE_SIZEOF_LINE(decoded)), PixelLayout::rgb};
        },
        decode_options());
    // Frees the compressed bytes before the image is written on, which lowers the peak memory. A
    // plain clear() would keep the capacity.
    std::vector<uint8_t>().swap(bytes);
    if (!status.ok()) {
      g_object_unref(decoded);
      return fail(object, status);
    }
    // Hands the pixels to `real`, the image libvips set up for this load. The reference held here
    // is dropped whether or not the write worked.
    const int written = vips_image_write(decoded, foreign->real);
    g_object_unref(decoded);
    return written;
  } catch (const std::bad_alloc&) {
    return fail(object, "not enough memory");
  }
}

// Subclasses start from a copy of this class struct, so they inherit dispose, the suffixes,
// get_flags, header and load, and add only their nickname, build, type test and argument.
static void tlm_load_class_init(TlmLoadClass* klass) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
  VipsObjectClass* object_class = VIPS_OBJECT_CLASS(klass);
  VipsForeignClass* foreign_class = VIPS_FOREIGN_CLASS(klass);
  VipsForeignLoadClass* load_class = VIPS_FOREIGN_LOAD_CLASS(klass);
  gobject_class->dispose = tlm_load_dispose;
  object_class->nickname = "tlmload_base";
  object_class->description = "load a TLM image";
  foreign_class->suffs = tlm_suffixes;
  load_class->get_flags = tlm_load_get_flags;
  load_class->header = tlm_load_header;
  load_class->load = tlm_load_load;
}

static void tlm_load_init(TlmLoad*) {}

// tlmload: from a file named.

struct TlmLoadFile {
  TlmLoad parent_object;
  char* filename;
};
struct TlmLoadFileClass {
  TlmLoadClass parent_class;
};

G_DEFINE_TYPE(TlmLoadFile, tlm_load_file, tlm_load_get_type())

static int tlm_load_file_build(VipsObject* object) {
  TlmLoadFile* file = reinterpret_cast<TlmLoadFile*>(object);
  // The source must be in place before the parent's build, which leads to tlm_load_header. With no
  // filename set, the parent's build is left to report the missing required argument.
  if (file->filename && !(file->parent_object.source = vips_source_new_from_file(file->filename))) return -1;
  return VIPS_OBJECT_CLASS(tlm_load_file_parent_class)->build(object);
}

// Opens the file only to look at its first three bytes; a file that cannot be opened is reported
// as not TLM.
static gboolean tlm_load_file_is_a(const char* filename) {
  VipsSource* source = vips_source_new_from_file(filename);
  if (!source) return FALSE;
  unsigned char* head = nullptr;
  const gint64 n = vips_source_sniff_at_most(source, &head, 3);
  // Worked out before the unref, since `head` points into memory of the source. A read error (-1)
  // and a file under three bytes both fail the test on n.
  const gboolean result = n == 3 && starts_like_tlm(head, 3);
  g_object_unref(source);
  return result;
}

static void tlm_load_file_class_init(TlmLoadFileClass* klass) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
  VipsObjectClass* object_class = VIPS_OBJECT_CLASS(klass);
  VipsForeignLoadClass* load_class = VIPS_FOREIGN_LOAD_CLASS(klass);
  // libvips's own property functions store each argument at the struct offset given in its
  // declaration, so no setter is written for `filename`.
  gobject_class->set_property = vips_object_set_property;
  gobject_class->get_property = vips_object_get_property;
  object_class->nickname = "tlmload";
  object_class->description = "load a TLM image from a file";
  object_class->build = tlm_load_file_build;
  load_class->is_a = tlm_load_file_is_a;
  VIPS_ARG_STRING(klass, "filename", 1, "Filename", "Filename to load from", VIPS_ARGUMENT_REQUIRED_INPUT,
                  G_STRUCT_OFFSET(TlmLoadFile, filename), nullptr);
}

static void tlm_load_file_init(TlmLoadFile*) {}

// tlmload_buffer: from memory.

struct TlmLoadBuffer {
  TlmLoad parent_object;
  VipsBlob* blob;
};
struct TlmLoadBufferClass {
  TlmLoadClass parent_class;
};

G_DEFINE_TYPE(TlmLoadBuffer, tlm_load_buffer, tlm_load_get_type())

static int tlm_load_buffer_build(VipsObject* object) {
  TlmLoadBuffer* buffer = reinterpret_cast<TlmLoadBuffer*>(object);
  // Wraps the caller's memory as a source, so the base reads it just as it reads a file. As with
  // the file loader, the parent's build reports a missing blob.
  if (buffer->blob && !(buffer->parent_object.source = vips_source_new_from_blob(buffer->blob))) return -1;
  return VIPS_OBJECT_CLASS(tlm_load_buffer_parent_class)->build(object);
}

static gboolean tlm_load_buffer_is_a(const void* data, size_t size) { return starts_like_tlm(data, size); }

static void tlm_load_buffer_class_init(TlmLoadBufferClass* klass) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
  VipsObjectClass* object_class = VIPS_OBJECT_CLASS(klass);
  VipsForeignLoadClass* load_class = VIPS_FOREIGN_LOAD_CLASS(klass);
  gobject_class->set_property = vips_object_set_property;
  gobject_class->get_property = vips_object_get_property;
  object_class->nickname = "tlmload_buffer";
  object_class->description = "load a TLM image from memory";
  object_class->build = tlm_load_buffer_build;
  load_class->is_a_buffer = tlm_load_buffer_is_a;
  VIPS_ARG_BOXED(klass, "buffer", 1, "Buffer", "Buffer to load from", VIPS_ARGUMENT_REQUIRED_INPUT,
                 G_STRUCT_OFFSET(TlmLoadBuffer, blob), VIPS_TYPE_BLOB);
}

static void tlm_load_buffer_init(TlmLoadBuffer*) {}

// tlmload_source: from a source (a pipe, a socket, anything libvips reads).

struct TlmLoadSource {
  TlmLoad parent_object;
  // The caller's source as the argument system holds it, kept apart from the base's `source`,
  // which has its own reference.
  VipsSource* given;
};
struct TlmLoadSourceClass {
  TlmLoadClass parent_class;
};

G_DEFINE_TYPE(TlmLoadSource, tlm_load_source, tlm_load_get_type())

static int tlm_load_source_build(VipsObject* object) {
  TlmLoadSource* source = reinterpret_cast<TlmLoadSource*>(object);
  if (source->given) {
    source->parent_object.source = source->given;
    // The base's dispose unrefs `source`, and the `given` argument is released separately, so the
    // shared object needs a second reference here.
    g_object_ref(source->given);
  }
  return VIPS_OBJECT_CLASS(tlm_load_source_parent_class)->build(object);
}

static gboolean tlm_load_source_is_a(VipsSource* source) {
  unsigned char* head = nullptr;
  // The comparison with 3 also covers a failed sniff (-1), and `head` is read only when it passes.
  return vips_source_sniff_at_most(source, &head, 3) == 3 && starts_like_tlm(head, 3);
}

static void tlm_load_source_class_init(TlmLoadSourceClass* klass) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
  VipsObjectClass* object_class = VIPS_OBJECT_CLASS(klass);
  VipsOperationClass* operation_class = VIPS_OPERATION_CLASS(klass);
  VipsForeignLoadClass* load_class = VIPS_FOREIGN_LOAD_CLASS(klass);
  gobject_class->set_property = vips_object_set_property;
  gobject_class->get_property = vips_object_get_property;
  object_class->nickname = "tlmload_source";
  object_class->description = "load a TLM image from a source";
  object_class->build = tlm_load_source_build;
  // Keeps the operation out of the libvips cache: a source has a read position and may be a pipe,
  // so the same object does not promise the same image twice.
  operation_class->flags = VIPS_OPERATION_NOCACHE;
  load_class->is_a_source = tlm_load_source_is_a;
  VIPS_ARG_OBJECT(klass, "source", 1, "Source", "Source to load from", VIPS_ARGUMENT_REQUIRED_INPUT,
                  G_STRUCT_OFFSET(TlmLoadSource, given), VIPS_TYPE_SOURCE);
}

static void tlm_load_source_init(TlmLoadSource*) {}

// Saving. The base class encodes the image libvips has made ready (8-bit
// RGB, or grey); each kind of save (file, buffer, target) writes the bytes.

struct TlmSave {
  VipsForeignSave parent_object;
  // Holds 75 even when the caller gave nothing, so its value alone does not tell whether quality
  // was asked for; tlm_save_encode asks libvips instead.
  int Q;
};
struct TlmSaveClass {
  VipsForeignSaveClass parent_class;
};

G_DEFINE_ABSTRACT_TYPE(TlmSave, tlm_save, VIPS_TYPE_FOREIGN_SAVE)

// Every band format is saved as 8-bit samples.
static VipsBandFormat tlm_save_formats[10] = {
    VIPS_FORMAT_UCHAR, VIPS_FORMAT_UCHAR, VIPS_FORMAT_UCHAR, VIPS_FORMAT_UCHAR, VIPS_FORMAT_UCHAR,
    VIPS_FORMAT_UCHAR, VIPS_FORMAT_UCHAR, VIPS_FORMAT_UCHAR, VIPS_FORMAT_UCHAR, VIPS_FORMAT_UCHAR};

// The compressed file of the image made ready; false after an error.
static bool tlm_save_encode(TlmSave* save, std::vector<uint8_t>& bytes) {
  VipsObject* object = VIPS_OBJECT(save);
  try {
    // Runs the pending pipeline and gives all pixels in one block, which the encoder needs as it
    // takes an address and a stride. The call returns a reference that must be dropped here; on
    // failure libvips has already recorded the error.
    VipsImage* ready = vips_image_copy_memory(save->parent_object.ready);
    if (!ready) return false;
    PixelLayout layout = PixelLayout::rgb;
    // The band count is read after the base class has converted the image, and picks how the
    // encoder reads each pixel.
    switch (ready->Bands) {
      case 1: layout = PixelLayout::grey; break;
      case 3: layout = PixelLayout::rgb; break;
      case 4: layout = PixelLayout::rgba; break;
      default:
        g_object_unref(ready);
        fail(object, "TLM files hold RGB images, not images of " + std::to_string(ready->Bands) + " bands");
        return false;
    }
    EncodeOptions options;
    // Q given as 75 selects the rate-distortion encoder at 75; Q left out keeps the default mode
    // of EncodeOptions, although the field reads 75 in both cases.
    if (vips_object_argument_isset(object, "Q")) {
      options.mode = EncoderMode::rate_distortion;
      options.rd_quality = save->Q;
    }
    // The view only borrows the pixels, so `ready` must stay alive until encode returns and is
    // released right after.
    const ImageView view{static_cast<const uint8_t*>(VIPS_IMAGE_ADDR(ready, 0, 0)), ready->Xsize, ready->Ysize,
                         static_cast<ptrdiff_t>(VIPS_IMAGE_SIZEOF_LINE(ready)), layout};
    Result<std::vector<uint8_t>> file = encode(view, options);
    g_object_unref(ready);
    if (!file.ok()) {
      fail(object, file.status());
      return false;
    }
    bytes = std::move(file).value();
    return true;
  } catch (const std::bad_alloc&) {
    fail(object, "not enough memory");
    return false;
  }
}

static int write_to_target(VipsTarget* target, const std::vector<uint8_t>& bytes) {
  if (vips_target_write(target, bytes.data(), bytes.size())) return -1;
  // Ending the target flushes what it has buffered and can itself fail, so its result is the
  // result of the save.
  return vips_target_end(target);
}

static void tlm_save_class_init(TlmSaveClass* klass) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
  VipsObjectClass* object_class = VIPS_OBJECT_CLASS(klass);
  VipsForeignClass* foreign_class = VIPS_FOREIGN_CLASS(klass);
  VipsForeignSaveClass* save_class = VIPS_FOREIGN_SAVE_CLASS(klass);
  gobject_class->set_property = vips_object_set_property;
  gobject_class->get_property = vips_object_get_property;
  object_class->nickname = "tlmsave_base";
  object_class->description = "save as a TLM image";
  foreign_class->suffs = tlm_suffixes;
  // Together with the format table this makes the base build convert the input before
  // tlm_save_encode sees it: colour to 8-bit RGB, while one-band images stay grey.
  save_class->saveable = VIPS_SAVEABLE_RGB;
  save_class->format_table = tlm_save_formats;
  VIPS_ARG_INT(klass, "Q", 10, "Q", "Quality: set, the rate-distortion encoder at 0 (smallest) to 100 (best)",
               VIPS_ARGUMENT_OPTIONAL_INPUT, G_STRUCT_OFFSET(TlmSave, Q), 0, 100, 75);
}

// Must match the default declared for the argument in tlm_save_class_init.
static void tlm_save_init(TlmSave* save) { save->Q = 75; }

// tlmsave: to a file named, opened once the encode is done (so that the
// image's own file, when that is the one named, has been read whole).

struct TlmSaveFile {
  TlmSave parent_object;
  char* filename;
};
struct TlmSaveFileClass {
  TlmSaveClass parent_class;
};

G_DEFINE_TYPE(TlmSaveFile, tlm_save_file, tlm_save_get_type())

static int tlm_save_file_build(VipsObject* object) {
  TlmSaveFile* file = reinterpret_cast<TlmSaveFile*>(object);
  // The parent's build must come first here, unlike in the loaders: it checks the arguments and
  // makes the `ready` image that tlm_save_encode reads.
  if (VIPS_OBJECT_CLASS(tlm_save_file_parent_class)->build(object)) return -1;
  std::vector<uint8_t> bytes;
  if (!tlm_save_encode(&file->parent_object, bytes)) return -1;
  // Opening truncates an existing file, so when the encode above fails, that file is left as it
  // was.
  VipsTarget* target = vips_target_new_to_file(file->filename);
  if (!target) return -1;
  const int result = write_to_target(target, bytes);
  g_object_unref(target);
  return result;
}

static void tlm_save_file_class_init(TlmSaveFileClass* klass) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
  VipsObjectClass* object_class = VIPS_OBJECT_CLASS(klass);
  gobject_class->set_property = vips_object_set_property;
  gobject_class->get_property = vips_object_get_property;
  object_class->nickname = "tlmsave";
  object_class->description = "save as a TLM image to a file";
  object_class->build = tlm_save_file_build;
  VIPS_ARG_STRING(klass, "filename", 1, "Filename", "Filename to save to", VIPS_ARGUMENT_REQUIRED_INPUT,
                  G_STRUCT_OFFSET(TlmSaveFile, filename), nullptr);
}

static void tlm_save_file_init(TlmSaveFile*) {}

// tlmsave_buffer: to memory.

struct TlmSaveBuffer {
  TlmSave parent_object;
  // An output: empty until the build sets it through the "buffer" property.
  VipsArea* buf;
};
struct TlmSaveBufferClass {
  TlmSaveClass parent_class;
};

G_DEFINE_TYPE(TlmSaveBuffer, tlm_save_buffer, tlm_save_get_type())

static int tlm_save_buffer_build(VipsObject* object) {
  TlmSaveBuffer* buffer = reinterpret_cast<TlmSaveBuffer*>(object);
  if (VIPS_OBJECT_CLASS(tlm_save_buffer_parent_class)->build(object)) return -1;
  std::vector<uint8_t> bytes;
  if (!tlm_save_encode(&buffer->parent_object, bytes)) return -1;
  // Copies the bytes into memory that libvips owns, because the vector is gone once this function
  // returns.
  VipsBlob* blob = vips_blob_copy(bytes.data(), bytes.size());
  // Set as a property rather than by assigning `buf`, so that libvips marks the output as given.
  // The property takes its own reference, and the one from vips_blob_copy is then dropped.
  g_object_set(object, "buffer", blob, nullptr);
  vips_area_unref(VIPS_AREA(blob));
  return 0;
}

static void tlm_save_buffer_class_init(TlmSaveBufferClass* klass) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
  VipsObjectClass* object_class = VIPS_OBJECT_CLASS(klass);
  gobject_class->set_property = vips_object_set_property;
  gobject_class->get_property = vips_object_get_property;
  object_class->nickname = "tlmsave_buffer";
  object_class->description = "save as a TLM image to memory";
  object_class->build = tlm_save_buffer_build;
  VIPS_ARG_BOXED(klass, "buffer", 1, "Buffer", "Buffer to save to", VIPS_ARGUMENT_REQUIRED_OUTPUT,
                 G_STRUCT_OFFSET(TlmSaveBuffer, buf), VIPS_TYPE_BLOB);
}

static void tlm_save_buffer_init(TlmSaveBuffer*) {}

// tlmsave_target: to a target.

struct TlmSaveTarget {
  TlmSave parent_object;
  VipsTarget* target;
};
struct TlmSaveTargetClass {
  TlmSaveClass parent_class;
};

G_DEFINE_TYPE(TlmSaveTarget, tlm_save_target, tlm_save_get_type())

static int tlm_save_target_build(VipsObject* object) {
  TlmSaveTarget* target = reinterpret_cast<TlmSaveTarget*>(object);
  if (VIPS_OBJECT_CLASS(tlm_save_target_parent_class)->build(object)) return -1;
  std::vector<uint8_t> bytes;
  if (!tlm_save_encode(&target->parent_object, bytes)) return -1;
  // The target is written and ended but not unreferenced: it came in as an argument, which libvips
  // releases with the operation.
  return write_to_target(target->target, bytes);
}

static void tlm_save_target_class_init(TlmSaveTargetClass* klass) {
  GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
  VipsObjectClass* object_class = VIPS_OBJECT_CLASS(klass);
  gobject_class->set_property = vips_object_set_property;
  gobject_class->get_property = vips_object_get_property;
  object_class->nickname = "tlmsave_target";
  object_class->description = "save as a TLM image to a target";
  object_class->build = tlm_save_target_build;
  VIPS_ARG_OBJECT(klass, "target", 1, "Target", "Target to save to", VIPS_ARGUMENT_REQUIRED_INPUT,
                  G_STRUCT_OFFSET(TlmSaveTarget, target), VIPS_TYPE_TARGET);
}

static void tlm_save_target_init(TlmSaveTarget*) {}

}  // extern "C"

namespace tolm::vips_module {

// The first call of each get_type function registers its class, and its abstract parent with it;
// libvips then finds the operation by nickname. Further calls return the same type, so running
// this twice does no harm.
void register_operations() {
  tlm_load_file_get_type();
  tlm_load_buffer_get_type();
  tlm_load_source_get_type();
  tlm_save_file_get_type();
  tlm_save_buffer_get_type();
  tlm_save_target_get_type();
}

// Copied without a lock. A load reads the limits twice, at its header and at its decode, so a
// change between the two applies to the second only.
void set_load_limits(const LoadLimits& limits) { load_limits = limits; }

}  // namespace tolm::vips_module

// GModule calls this by its exact name when the module is opened, so the name and the C linkage
// must stay.
const gchar* g_module_check_init(GModule* module) {
  tolm::vips_module::register_operations();
  // The types stay registered for the life of the process: the module must
  // never be unloaded.
  g_module_make_resident(module);
  // Null reports success; a string here would be taken as the reason the module cannot be loaded.
  return nullptr;
}
