// SPDX-License-Identifier: BSD-3-Clause
// A look inside a compressed file without decoding its pixels (library tolm).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tolm/tolm.h"

namespace tolm {

struct StreamInfo {
  std::string name;     // the stream's name in the format, such as "y_code_literals"
  uint32_t offset = 0;  // of its length word, from the start of the file
  uint32_t length = 0;  // bytes of data
};

// How the blocks of one plane are coded.
struct PlaneBlocks {
  int32_t blocks_x = 0, blocks_y = 0;
  uint64_t smooth = 0;
  std::array<uint64_t, 8> coded{};  // entry n - 1: blocks of n terms
  uint64_t raw = 0;
};

struct FileInfo {
  uint64_t file_size = 0;
  // Bytes after the last stream and its padding and after the extension
  // block, if any, which a decode leaves alone.
  uint64_t trailing_bytes = 0;
  // The extension block: where it starts (0: none), its size, its chunks
  // and any damage found in it, and the size a decode gives.
  uint64_t extension_offset = 0;
  uint64_t extension_size = 0;
  std::vector<ChunkInfo> chunks;
  std::vector<std::string> extension_damage;
  int32_t true_width = 0, true_height = 0;
  int32_t width = 0, height = 0;
  // The codebook window: its origin in blocks of the luminance means, its
  // size and whether it stands upright (38 wide and 70 tall).
  int32_t window_x = 0, window_y = 0;
  int32_t window_width = 0, window_height = 0;
  bool window_portrait = false;
  int quant_shift = 0;  // the block-mean quantiser step is 2^quant_shift
  int coef_shift = 0;   // the precision of the coefficients
  int chroma_factor_x = 0, chroma_factor_y = 0;
  std::array<StreamInfo, 19> streams{};
  std::array<PlaneBlocks, 3> planes{};  // Y, Cb, Cr
};

// The scalar fields of what probe and inspect say, each with its name, in
// one order for every binding that shows them: f(name, value), the value a
// bool, a std::string or an integer; the names as the fields', which a
// binding may respell (windowX). The streams and planes, and the trailing
// bytes of FileInfo, are left to the caller.
template <class F>
void visit_fields(const ImageInfo& i, F&& f) {
  f("valid", i.valid);
  f("problem", i.problem);
  f("width", i.width);
  f("height", i.height);
  f("window_x", i.window_x);
  f("window_y", i.window_y);
  f("window_portrait", i.window_portrait);
  f("quant_shift", i.quant_shift);
  f("coef_shift", i.coef_shift);
  f("chroma_factor_x", i.chroma_factor_x);
  f("chroma_factor_y", i.chroma_factor_y);
}

template <class F>
void visit_fields(const FileInfo& i, F&& f) {
  f("file_size", i.file_size);
  f("width", i.width);
  f("height", i.height);
  f("window_x", i.window_x);
  f("window_y", i.window_y);
  f("window_width", i.window_width);
  f("window_height", i.window_height);
  f("window_portrait", i.window_portrait);
  f("quant_shift", i.quant_shift);
  f("coef_shift", i.coef_shift);
  f("chroma_factor_x", i.chroma_factor_x);
  f("chroma_factor_y", i.chroma_factor_y);
}

// Reads the header, the stream table, the Huffman trees, the block codes and
// the block means of a compressed file, checking them as a decode does, and
// describes them. A damaged file gives the message a decode would. Images of
// more than `max_pixels` are refused from the header (0: no limit).
TOLM_API Result<FileInfo> inspect(ByteView file, uint64_t max_pixels = default_max_pixels);

}  // namespace tolm
