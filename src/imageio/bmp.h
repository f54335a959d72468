// SPDX-License-Identifier: BSD-3-Clause
// BMP files: the reader of uncompressed bitmaps and the 24-bit writer.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "imageio/input_files.h"
#include "tolm/imageio.h"

namespace tolm {

// Reads a BMP file from `input` (the kinds tolm/imageio.h lists). The rows
// of an uncompressed file of some size are read and converted on up to
// `threads` threads.
Result<RgbImage> read_bmp(ChunkReader& input, const ReadOptions& options, int threads = 1, ImageNotes* notes = nullptr);

// Reads a BMP file's headers from `input` and, where its rows can be read
// where they lie (uncompressed, with no alpha channel to look at), sets
// `source` to read them from `input` as an encode asks for them (in any
// order, on several threads at once); `input` must outlive the source. A
// file that must be read whole leaves `source` without a read function.
Status open_bmp_rows(ChunkReader& input, const ReadOptions& options, ImageNotes* notes, RowSource& source);

inline constexpr size_t bmp_header_size = 54;

// The 54 header bytes of a 24-bit BMP file of the image's size.
std::array<uint8_t, bmp_header_size> bmp_header(int32_t width, int32_t height);

// Bytes of one row in a 24-bit BMP file, padding included.
size_t bmp_row_length(int32_t width);

// Refuses an image whose 24-bit BMP file would not fit the 4 GiB its size
// field holds.
Status check_bmp_size(int32_t width, int32_t height);

// Decodes a compressed file straight into the bytes of a 24-bit BMP file:
// the decoder writes every pixel once, in its place in the file's rows.
Result<std::vector<uint8_t>> decode_to_bmp_bytes(ByteView file, const DecodeOptions& options);

// Writes image row `row` as it stands in the file: blue, green, red, then the
// zero padding. `out` holds bmp_row_length(width) bytes.
void bmp_encode_row(const RgbImage& image, int32_t row, uint8_t* out);

}  // namespace tolm
