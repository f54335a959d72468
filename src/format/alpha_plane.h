// SPDX-License-Identifier: BSD-3-Clause
// The lossless coding of an alpha plane, the payload of the alpha chunk of
// the extension block.
//
// The payload is a method byte (0), the plane's width and height as
// unsigned LEB128 numbers, and the bytes of a binary range coder. Each
// sample is predicted from its left, upper and upper-left neighbours (the
// median edge predictor); a flag says whether the prediction holds, in a
// context of the local gradients and of the prediction's value, and a
// sample that misses is coded as a magnitude (an exponent in unary and the
// bits below its leading one) and, where both signs are possible, a sign.
// Wherever the four neighbours above and to the left agree, the coder
// switches to runs: the number of following samples of that same value in
// the row. Every probability adapts as it is used, so the plane needs no
// table in the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolm {

// The payload of an alpha plane of width x height samples, row y at
// plane + y * stride. Width and height are at least 1.
std::vector<uint8_t> encode_alpha_plane(const uint8_t* plane, int32_t width, int32_t height, ptrdiff_t stride);

// Why a payload was not decoded.
enum class AlphaRead : uint8_t {
  ok,
  unknown_method,  // a method byte this decoder does not know
  bad_size,        // the size fields are malformed or differ from the image's
  damaged,         // the coded data is cut short, runs on past its end or is inconsistent
};

// A short text for a refusal ("the alpha plane's data is damaged").
const char* alpha_read_message(AlphaRead r);

// The size recorded in a payload, read without decoding it; false when the
// header is malformed.
[[nodiscard]] bool read_alpha_plane_size(const uint8_t* payload, size_t size, int32_t& width, int32_t& height);

// Decodes a payload into width x height samples at out (row y at out +
// y * stride). The recorded size must equal width x height. Reads nothing
// outside the payload; on a refusal `out` holds whatever was decoded.
[[nodiscard]] AlphaRead decode_alpha_plane(const uint8_t* payload, size_t size, int32_t width, int32_t height,
                                           uint8_t* out, ptrdiff_t stride);

}  // namespace tolm
