// TOLM image files: BMP reading and writing, and the file front ends of the
// codec (library tolm_imageio, over tolm).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tolm/tolm.h"

namespace tolm {

// Parses a BMP file held in memory.
Result<RgbImage> read_bmp(ByteView file);

// Serialises an image as a bottom-up 24-bit BMP file.
std::vector<uint8_t> write_bmp(const RgbImage& image);

// File front ends. The output file appears only when it is complete: it is
// written beside the target under a temporary name and renamed over it, so a
// failed run never damages an existing file.
Result<RgbImage> read_bmp_file(const std::string& path);
Status write_bmp_file(const std::string& path, const RgbImage& image);
Status encode_file(const std::string& input, const std::string& output, const EncodeOptions& options);
Status decode_file(const std::string& input, const std::string& output, const DecodeOptions& options = {});

}  // namespace tolm
