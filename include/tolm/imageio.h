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
  // BMP alpha field. The alpha is dropped.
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
};

enum class ImageFormat : uint8_t { bmp, png, jpeg, ppm };

// Whether this build reads the format (and, for PNG, writes it): PNG needs
// libpng and JPEG libjpeg at build time; BMP and PPM are always there.
TOLM_API bool format_built_in(ImageFormat format);

// Reads an image file of any kind above, told by its first bytes (never by
// its name). Every kind becomes 8-bit RGB: palettes and grey expanded,
// 16-bit samples scaled to 8 bits, alpha dropped. Each reader fills `notes`,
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
// Binary PGM (P5) and PPM (P6), maxval 1 to 65535.
TOLM_API Result<RgbImage> read_ppm(ByteView file, const ReadOptions& options = {}, ImageNotes* notes = nullptr);

// Serialises an image as a bottom-up 24-bit BMP file. The writers refuse an
// image whose pixel buffer does not hold its width x height pixels.
TOLM_API Result<std::vector<uint8_t>> write_bmp(const RgbImage& image);
// As an 8-bit RGB PNG file.
TOLM_API Result<std::vector<uint8_t>> write_png(const RgbImage& image);
// As a binary PPM file (P6, maxval 255).
TOLM_API Result<std::vector<uint8_t>> write_ppm(const RgbImage& image);

// The format a decode writes for an output name, by its extension in either
// case: ".png" PNG, ".ppm" and ".pnm" PPM, anything else BMP.
TOLM_API ImageFormat output_format(const std::string& path);

// File front ends. The output file appears only when it is complete: it is
// written beside the target under a short temporary name and renamed over
// it, so a failed run never damages an existing file; a replaced file keeps
// its permissions. A symbolic link is written through (the file it ends at
// is replaced, the link stays); a device, and a file a process has open
// (/dev/stdout), are written directly. The name "-" stands for standard
// input as an input (read to its end) and for standard output as an output.
TOLM_API Result<RgbImage> read_image_file(const std::string& path, const ReadOptions& options = {},
                                          ImageNotes* notes = nullptr);
TOLM_API Result<RgbImage> read_bmp_file(const std::string& path, const ReadOptions& options = {},
                                        ImageNotes* notes = nullptr);
TOLM_API Status write_bmp_file(const std::string& path, const RgbImage& image);
// Writes in the format output_format(path) names.
TOLM_API Status write_image_file(const std::string& path, const RgbImage& image);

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
};

// What decode_file tells its caller, and how the caller may take part.
struct DecodeFileReport {
  // Called once the file is read and its header gives the image's size,
  // before the decode, which then runs with the options as this leaves them
  // (their thread count, say).
  std::function<void(int32_t width, int32_t height, DecodeOptions& options)> before_decode;
  // Called once the image is decoded, before it is written.
  std::function<void()> decoded;
  // Set by a successful decode: the input file's size and the bytes written.
  uint64_t input_bytes = 0;
  uint64_t output_bytes = 0;
};

// Both check before reading anything that the output can be made (its folder
// exists and may be written, an existing file there may be written and, in a
// sticky folder, replaced by this user) and that it is not the input file
// itself.
TOLM_API Status encode_file(const std::string& input, const std::string& output, const EncodeOptions& options,
                            EncodeFileReport* report = nullptr);
TOLM_API Status decode_file(const std::string& input, const std::string& output, const DecodeOptions& options = {},
                            DecodeFileReport* report = nullptr);

// Reads a compressed file and describes it (see tolm/inspect.h).
TOLM_API Result<FileInfo> inspect_file(const std::string& path, uint64_t max_pixels = default_max_pixels);

// What a file holds, told by its first bytes as read_image tells them: an
// image of a kind read_image reads (whether this build reads it or not), a
// compressed file, or something else. A path that is not a regular file, or
// cannot be read, holds nothing.
enum class FileContent : uint8_t { nothing, image, tlm, other };
TOLM_API FileContent file_content(const std::string& path);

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
