// SPDX-License-Identifier: BSD-3-Clause
// TOLM image files: reading BMP, PNG, JPEG and binary PPM / PGM files,
// writing BMP, PNG and PPM files, and the file front ends of the codec
// (library tolm_imageio, over tolm).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tolm/inspect.h"
#include "tolm/tolm.h"

namespace tolm {

// Limits of a read. Every reader takes untrusted bytes: sizes are checked
// before anything sized from them is allocated.
struct ReadOptions {
  // Upper bound on the memory a read may allocate, in bytes; 0 means what
  // the process may still allocate (as DecodeOptions::memory_limit).
  uint64_t memory_limit = 0;
  // Images of more pixels are refused from their header ("limit exceeded");
  // 0 means no limit. The same default as the codec's.
  uint64_t max_pixels = default_max_pixels;
  // Whether a JPEG file's EXIF orientation turns or mirrors the pixels to
  // how viewers show them; false keeps the order they are stored in.
  bool apply_orientation = true;
  // When set, called with the image's size as soon as the header gives it,
  // before anything sized from it is allocated; a failed Status ends the read
  // with that status. A caller checks here what it will need for the image
  // after the read (check_encode_memory, for one).
  std::function<Status(int32_t width, int32_t height)> size_check;
};

// What an image file held that a TLM file does not keep, and what the read
// did to show it as viewers do. A reader fills it beside the image.
struct ImageNotes {
  // Some pixel is not fully opaque: a PNG alpha channel or transparency, a
  // BMP alpha field or fourth byte, a PAM alpha channel. The image read
  // carries it (RgbImage::alpha).
  bool alpha = false;
  // An ICC colour profile: embedded (PNG, JPEG, BMP) or linked (BMP).
  bool icc_profile = false;
  // The other metadata, each kind once in the order first met: "EXIF",
  // "XMP", "IPTC", "text" (PNG text chunks), "comment" (JPEG and PNM).
  std::vector<std::string> metadata{};
  // The file stores grey samples (greyscale PNG or JPEG, PGM); they are
  // read as colour.
  bool greyscale = false;
  // A JPEG file's EXIF orientation, 1 to 8; 0 when it has none (or one out
  // of that range).
  int orientation = 0;
  // The pixels were turned or mirrored as `orientation` (2 to 8) asks.
  bool orientation_applied = false;
  // The bytes of what a TLM file can carry: the ICC profile (PNG iCCP,
  // JPEG APP2 in one or many segments, BMP embedded), EXIF from its TIFF
  // header on (PNG eXIf, JPEG APP1; its orientation set to 1 when the
  // pixels were turned), XMP (PNG iTXt, JPEG APP1) and the greyness.
  Metadata carried{};
};

enum class ImageFormat : uint8_t { bmp, png, jpeg, ppm, pam };

// Whether this build reads the format (and, for PNG, writes it): PNG needs
// libpng and JPEG libjpeg at build time; BMP and PPM are always there.
TOLM_API bool format_built_in(ImageFormat format);

// Reads an image file of any kind above, told by its first bytes (never by
// its name). Every kind becomes 8-bit RGB: palettes and grey expanded,
// 16-bit samples scaled to 8 bits, alpha (when some pixel is not fully
// opaque) in the image's alpha. Each reader fills `notes`,
// when given, with what the file held beside its pixels.
TOLM_API Result<RgbImage> read_image(ByteView file, const ReadOptions& options = {}, ImageNotes* notes = nullptr);

// BMP: 12-, 40-, 52-, 56-, 108- and 124-byte headers; 1, 4, 8, 16, 24 and 32
// bits per pixel, uncompressed, with bit-field masks (16 and 32 bits) or
// run-length coded (RLE8, RLE4); bottom-up and top-down rows.
TOLM_API Result<RgbImage> read_bmp(ByteView file, const ReadOptions& options = {}, ImageNotes* notes = nullptr);
// PNG of every bit depth and colour type, interlaced or not.
TOLM_API Result<RgbImage> read_png(ByteView file, const ReadOptions& options = {}, ImageNotes* notes = nullptr);
// JPEG, baseline or progressive, greyscale or colour; CMYK is refused. An
// EXIF orientation is applied unless the options say otherwise.
TOLM_API Result<RgbImage> read_jpeg(ByteView file, const ReadOptions& options = {}, ImageNotes* notes = nullptr);
// Binary PGM (P5), PPM (P6) and PAM (P7: GRAYSCALE, RGB and their _ALPHA
// forms), maxval 1 to 65535.
TOLM_API Result<RgbImage> read_ppm(ByteView file, const ReadOptions& options = {}, ImageNotes* notes = nullptr);

// Serialises an image as a bottom-up 24-bit BMP file. The writers refuse an
// image whose pixel buffer does not hold its width x height pixels.
TOLM_API Result<std::vector<uint8_t>> write_bmp(const RgbImage& image);
// As an 8-bit RGB PNG file, RGBA for an image with alpha.
TOLM_API Result<std::vector<uint8_t>> write_png(const RgbImage& image);
// As an 8-bit PNG file carrying the metadata: the profile as iCCP, EXIF as
// eXIf, XMP as iTXt, and grey samples (the codec's grey of each colour)
// when it says grey.
TOLM_API Result<std::vector<uint8_t>> write_png(const RgbImage& image, const Metadata& metadata);
// As a binary PPM file (P6, maxval 255).
TOLM_API Result<std::vector<uint8_t>> write_ppm(const RgbImage& image);

// The format a decode writes for an output name, by its extension in either
// case: ".png" PNG, ".ppm" and ".pnm" PPM, ".pgm" PGM (ppm here, grey
// samples), ".pam" PAM, anything else BMP.
TOLM_API ImageFormat output_format(const std::string& path);

// File front ends. The output file appears only when it is complete: it is
// written beside the target under a short temporary name and renamed over
// it, so a failed run never damages an existing file; a replaced file keeps
// its permissions. A symbolic link is written through (the file it ends at
// is replaced, the link stays) where check_output follows it; a device
// named directly, and a file this process has open (/dev/stdout), are
// written directly. The name "-" stands for standard
// input as an input (read to its end) and for standard output as an output.
TOLM_API Result<RgbImage> read_image_file(const std::string& path, const ReadOptions& options = {},
                                          ImageNotes* notes = nullptr);
TOLM_API Result<RgbImage> read_bmp_file(const std::string& path, const ReadOptions& options = {},
                                        ImageNotes* notes = nullptr);
TOLM_API Status write_bmp_file(const std::string& path, const RgbImage& image);
// Writes in the format output_format(path) names.
TOLM_API Status write_image_file(const std::string& path, const RgbImage& image);

// Which of what an input carries goes into the TLM file.
struct MetadataChoice {
  bool icc_profile = false;
  bool exif = false;
  bool xmp = false;
  bool grey = false;
  static MetadataChoice all() { return {true, true, true, true}; }
};

// What of the notes' carried metadata the choice keeps, as
// EncodeOptions::metadata takes it.
TOLM_API Metadata chosen_metadata(const ImageNotes& notes, const MetadataChoice& choice);

// What encode_file tells its caller, how it reads the input, and how the
// caller may take part.
struct EncodeFileReport {
  // Called once the input image is read (for a file whose rows the encode
  // reads as it goes, once its headers are), before any encoding, with its
  // size (after any orientation); `notes` is filled by then.
  std::function<void(int32_t width, int32_t height)> image_read;
  // Called after image_read, before the encode, which then runs with the
  // options as this leaves them (their thread count, say). Whatever it
  // changes, a BMP, PGM or PPM file read as the encode goes stays read so.
  std::function<void(int32_t width, int32_t height, EncodeOptions& options)> before_encode;
  // Called once the file is made, before it is measured and written, and
  // once it is measured (with `measure`), before it is written.
  std::function<void()> encoded;
  std::function<void()> after_measure;
  // Set by the caller: measure the file made against the image read (as
  // measure_fidelity does) into `fidelity`. A file read as the encode goes
  // is read again for it, after the encode.
  bool measure = false;
  // Set by a successful encode: the input file's size and the bytes written,
  // and with `measure` (or a PSNR target, which measures its file) the
  // fidelity of the file.
  uint64_t input_bytes = 0;
  uint64_t output_bytes = 0;
  bool measured = false;
  Fidelity fidelity;
  // What the input held that the TLM file does not keep.
  ImageNotes notes;
  // Set by the caller: whether a JPEG input's EXIF orientation is applied
  // (as ReadOptions::apply_orientation).
  bool apply_orientation = true;
  // Set by the caller: what of the input's metadata the file carries, beside
  // what the options' metadata gives. Nothing unless asked for.
  MetadataChoice carry{};
};

// What decode_file tells its caller, and how the caller may take part.
struct DecodeFileReport {
  // Called once the file is read and its header gives the image's size,
  // before the decode, which then runs with the options as this leaves them
  // (their thread count, say).
  std::function<void(int32_t width, int32_t height, DecodeOptions& options)> before_decode;
  // Called once the image is decoded, before it is written.
  std::function<void()> decoded;
  // Set by a decode: what the output does not hold of the file (its alpha in
  // a BMP file, an alpha plane too damaged to decode), one line each.
  std::vector<std::string> notes;
  // What the file's extension block holds, damage included: a PNG output
  // carries the profile (iCCP), EXIF (eXIf) and XMP (iTXt) and is grey for
  // a grey source, a ".pgm" output is grey, a BMP or PPM output carries none
  // of it.
  FileMetadata metadata;
  // Set by a successful decode: the input file's size and the bytes written.
  uint64_t input_bytes = 0;
  uint64_t output_bytes = 0;
};

// Both apply check_output before reading anything.
TOLM_API Status encode_file(const std::string& input, const std::string& output, const EncodeOptions& options,
                            EncodeFileReport* report = nullptr);
TOLM_API Status decode_file(const std::string& input, const std::string& output, const DecodeOptions& options = {},
                            DecodeFileReport* report = nullptr);

// Reads a compressed file and describes it (see tolm/inspect.h).
TOLM_API Result<FileInfo> inspect_file(const std::string& path, uint64_t max_pixels = default_max_pixels);

// What a file holds, told by its first bytes: an image of any kind
// image_kind tells (whether this build reads it or not), a compressed file,
// or something else. A path that is not a regular file, or cannot be read,
// holds nothing.
enum class FileContent : uint8_t { nothing, image, tlm, other };
TOLM_API FileContent file_content(const std::string& path);

// The kind of image that a file's first bytes (up to 4096 of them) show, or
// null: "BMP", "PNG", "JPEG", "PNM" (PBM, PGM, PPM and PAM), "GIF", "WebP",
// "TIFF", "HEIF", "AVIF", "JPEG XL" (code stream or container), "JPEG 2000"
// (likewise), "ICO", "CUR", "PSD", "QOI", "OpenEXR" or "SVG". The kinds of
// images people keep, not only those read here.
TOLM_API const char* image_kind(ByteView head);
// The same for the file at `path`; null for no image or no regular file.
TOLM_API const char* image_kind_of_file(const std::string& path);
// The kind of image a name's extension names, in either case (.jpg .jpeg
// .png .gif .webp .tif .tiff .heic .heif .avif .jxl .jp2 .bmp .ppm .pgm
// .pnm .pam .ico .cur .psd .qoi .exr .svg), or null.
TOLM_API const char* image_kind_by_name(const std::string& path);

// What an output is to hold: a compressed file (an encode) or an image (a
// decode).
enum class OutputKind : uint8_t { tlm, image };

// The one rule for outputs, which every writer here applies before any work
// (encode_file, decode_file, and through them the bindings), and which a
// program checks up front with the same calls. An output is refused, with
// StatusCode::invalid_argument and one of these messages, when
//  - it is the input file itself, under any spelling or link, standard
//    input and output included ("-" opened onto the input with 1<> or >>):
//    "the output would replace the input";
//  - for a compressed file, an existing image of any kind image_kind tells
//    is there: "'OUT' is an image; not replacing it with a TLM file";
//    or the name is an image's: "'OUT' is named as an image (JPEG); name
//    the output .tlm";
//  - for an image, an existing compressed file is there: "'OUT' is a TLM
//    file; not replacing it with an image"; or an image of a kind the
//    decoder does not write (it replaces BMP, PNG, PPM, PGM and PAM, not
//    PBM): "'OUT' is an image (HEIF) of a kind not written here; not
//    replacing it"; or the name is an image's that is not written: "cannot
//    write HEIF files; name the output .bmp, .png, .ppm or .pam"
//    (output_name_refusal).
// A device, and a file reached through this process's own descriptors
// ("-", /dev/stdout, /dev/fd/N), is compared with the input only.
// Then, with StatusCode::io_error, as check_output_path: the folder must
// exist and be writable, an existing file writable and, in a sticky folder,
// this user's to replace; links are followed only as the kernel follows
// them for a careful process: a link in a sticky folder that anyone may
// write, made by a user who is neither this process's nor the folder's
// owner, is refused, dangling or not ("'OUT' is a link in a shared folder
// that another user owns; not following it"), whatever the system's own
// setting; a device is written only when named directly or through this
// process's own descriptors ("'OUT' is a link to a device; not writing
// through it").
TOLM_API Status check_output(const std::string& input, const std::string& output, OutputKind kind);
// The refusals of check_output (invalid_argument only) for every pair of a
// batch, with the output named ("the output 'OUT' would replace the input"),
// and those of the batch as a whole: two outputs that are one file, by name,
// by link or by case in a folder that ignores case ("'IN1' and 'IN2' would
// both be written to 'OUT'"), or an output that is another's input ("the
// output 'OUT' would replace the input 'IN'"). What only the write can tell
// (a folder that is not writable, a refused link) is left to each file's
// own check_output, so that one file's failure does not stop the others.
TOLM_API Status check_outputs(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                              OutputKind kind);
// One key for every spelling of one output file, as check_outputs compares
// them: an existing file by its device and inode, a new one by its folder's
// and its name (in one case where the folder ignores case). Empty when it
// cannot be told: standard output, or a path that cannot be resolved (a
// folder not made yet).
TOLM_API std::string output_identity(const std::string& output);
// Why a name does not suit what the output is to hold, or "": see
// check_output.
TOLM_API std::string output_name_refusal(const std::string& output, OutputKind kind);

// True when both paths name one existing file (the same device and inode),
// whatever the spelling, links included.
TOLM_API bool same_file(const std::string& a, const std::string& b);

// Removes the temporary files of outputs still being written, so that a
// signal handler can end the process without leaving them behind. Makes only
// async-signal-safe calls.
TOLM_API void remove_temporary_files() noexcept;

// How many output files this process has renamed into place. A signal
// handler may read it (it is async-signal-safe), so that a signal that
// arrives once the output is complete need not report the run as stopped;
// the count goes up together with the rename, as seen by such a handler.
TOLM_API unsigned long completed_outputs() noexcept;

}  // namespace tolm
