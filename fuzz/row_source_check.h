// SPDX-License-Identifier: BSD-3-Clause
// The rows a file's row source reads (as an encode of a named BMP, PGM, PPM,
// PNG or JPEG file reads them, piece by piece) against the image the whole read
// gives: the same pixels, and a refusal where the whole read refuses the
// file's contents.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imageio/input_files.h"
#include "tolm/imageio.h"
#include "tolm/tolm.h"

namespace fuzz {

// The RGB samples of one pixel of a row source's view.
inline void rgb_of(const tolm::ImageView& view, const uint8_t* p, uint8_t out[3]) {
  switch (view.layout) {
    case tolm::PixelLayout::rgb:
    case tolm::PixelLayout::rgba: out[0] = p[0], out[1] = p[1], out[2] = p[2]; return;
    case tolm::PixelLayout::bgr:
    case tolm::PixelLayout::bgra: out[0] = p[2], out[1] = p[1], out[2] = p[0]; return;
    case tolm::PixelLayout::grey: out[0] = out[1] = out[2] = p[0]; return;
  }
  __builtin_trap();
}

// Reads every row in bands of `band` rows, top first, then calls finish.
inline void check_row_source(const tolm::RowSource& source, const tolm::Result<tolm::RgbImage>& whole, int band) {
  if (!source.read) return;
  if (source.width <= 0 || source.height <= 0 || source.row_bytes < static_cast<size_t>(source.width)) __builtin_trap();
  std::vector<uint8_t> rgb(static_cast<size_t>(source.width) * static_cast<size_t>(source.height) * 3);
  tolm::Status status;
  for (int32_t first = 0; first < source.height && status.ok(); first += band) {
    const int32_t rows = std::min(band, source.height - first);
    std::vector<uint8_t> buffer(source.row_bytes * static_cast<size_t>(rows));
    tolm::ImageView view;
    status = source.read(first, rows, buffer.data(), view);
    if (!status.ok()) break;
    if (!view.pixels || view.width < source.width || view.height < rows) __builtin_trap();
    const auto step = static_cast<size_t>(tolm::bytes_per_pixel(view.layout));
    for (int32_t r = 0; r < rows; ++r) {
      const uint8_t* row = view.pixels + static_cast<ptrdiff_t>(r) * view.stride;
      // Every byte of the row must lie in the buffer the source was given.
      if (row < buffer.data() || row + static_cast<size_t>(source.width) * step > buffer.data() + buffer.size())
        __builtin_trap();
      for (int32_t x = 0; x < source.width; ++x)
        rgb_of(view, row + static_cast<size_t>(x) * step,
               &rgb[(static_cast<size_t>(first + r) * static_cast<size_t>(source.width) + static_cast<size_t>(x)) * 3]);
    }
  }
  if (status.ok() && source.finish) status = source.finish();
  if (whole.ok()) {
    const tolm::RgbImage& image = whole.value();
    if (!status.ok() || image.width != source.width || image.height != source.height || image.pixels != rgb)
      __builtin_trap();
  } else if (whole.status().code() == tolm::StatusCode::corrupt_data) {
    // What the file holds is refused alike; limits on memory or size the
    // whole read applies to its own copy are the encode's to apply here.
    if (status.ok() || status.message() != whole.message()) __builtin_trap();
  }
}

// Opens the rows of the file in memory with `open` (open_png_rows and its
// likes) and checks them as above, in bands of 1 to 8 rows, for images whose
// pixels fit the read's memory limit as the whole read's must.
template <class Open>
void check_row_source_of(Open open, const uint8_t* data, size_t size, const tolm::ReadOptions& options,
                         const tolm::Result<tolm::RgbImage>& whole) {
  const tolm::ChunkReader in(std::span<const uint8_t>(data, size));
  tolm::RowSource source;
  if (!open(in, options, nullptr, source).ok() || !source.read) return;
  const uint64_t pixels = static_cast<uint64_t>(source.width) * static_cast<uint64_t>(source.height);
  if (options.memory_limit != 0 && 3 * pixels > options.memory_limit) return;
  check_row_source(source, whole, 1 + static_cast<int>(size % 8));
}

}  // namespace fuzz
