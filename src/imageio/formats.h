// SPDX-License-Identifier: BSD-3-Clause
// The image formats beside BMP: PNG, JPEG and binary PPM / PGM.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "imageio/input_files.h"
#include "tolm/imageio.h"

namespace tolm {

// Where a streaming writer puts its bytes; a failed Status stops the writer
// and becomes its result.
using ByteSink = std::function<Status(std::span<const uint8_t>)>;

// What an image read from a stream must show in its first bytes: a kind
// that is read, and a size within `options`' limits (and its size_check).
StreamLook image_look(const ReadOptions& options);

// Reads an image file by content, telling the file's size; a large BMP file
// on up to `threads` threads. "-" is standard input: read as a named file
// when it is a regular file from its start, else through image_look first.
Result<RgbImage> read_image_file(const std::string& path, const ReadOptions& options, uint64_t& file_size,
                                 int threads = 1, ImageNotes* notes = nullptr);

// Writes the image in the format output_format(path) names, telling the
// bytes written; a PNG file carries the metadata (which may be null), a
// ".pgm" name gets grey samples.
Status write_image_file(const std::string& path, const RgbImage& image, uint64_t& written,
                        const Metadata* metadata = nullptr);

// Writes an 8-bit PNG file of the image, row by row: RGB (RGBA with its
// alpha), or grey (grey and alpha) when the
// metadata (which may be null) says grey; its profile, EXIF and XMP as the
// iCCP, eXIf and iTXt chunks.
Status write_png(const RgbImage& image, const ByteSink& sink, const Metadata* metadata = nullptr);

// Writes a binary PPM (P6, maxval 255) file of the image.
Status write_ppm(const RgbImage& image, const ByteSink& sink);
// Writes a binary PGM (P5, maxval 255) file of the image's grey values.
Status write_pgm(const RgbImage& image, const ByteSink& sink);

// The grey value of a colour as the codec's grey layout gives it, so that a
// grey file written from decoded colours holds what a grey decode gives.
inline uint8_t grey_value(uint8_t red, uint8_t green, uint8_t blue) {
  return static_cast<uint8_t>((19 * red + 38 * green + 7 * blue + 32) >> 6);
}

// Writes a PAM (P7, maxval 255) file of the image: RGB_ALPHA for an image
// with alpha, RGB otherwise.
Status write_pam(const RgbImage& image, const ByteSink& sink, const Metadata* metadata = nullptr);

// Reads the header of a binary PGM or PPM file from `input` and, where it
// lies in the file's first bytes, sets `source` to read the samples as an
// encode asks for them: where they lie, in any order, for a maxval of 255;
// scaled and checked in order for others, its finish checking the rows past
// the crop too. `input` must outlive the source. A file to read whole (a
// long header, or one refused) leaves `source` without a read function.
Status open_ppm_rows(const ChunkReader& input, const ReadOptions& options, ImageNotes* notes, RowSource& source);

// Reads a PNG file's header from `input` and, for a file of whole rows
// (not interlaced, with no alpha channel or transparency to look at), sets
// `source` to read its rows through libpng in order as an encode asks for
// them, from the file where it lies: neither the file nor the image is held
// whole. Its finish reads the rows past the crop and the rest of the file,
// which a whole read checks too. `input` must outlive the source. Any other
// file, or one refused before its rows, leaves `source` without a read
// function: the whole read says what it makes of it.
Status open_png_rows(const ChunkReader& input, const ReadOptions& options, ImageNotes* notes, RowSource& source);

// As open_png_rows for a JPEG file, decoded by libjpeg in order; the file is
// held (a fraction of the image), the image is not. A file whose orientation
// is to be applied is read whole.
Status open_jpeg_rows(const ChunkReader& input, const ReadOptions& options, ImageNotes* notes, RowSource& source);

}  // namespace tolm
