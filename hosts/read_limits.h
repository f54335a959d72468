// SPDX-License-Identifier: BSD-3-Clause
// What the host plug-ins take from a stream before they decode it.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tolm::hosts {

// The most bytes a plug-in reads for an image of this size before it gives
// up on the stream. The largest files the encoders write hold some 2.1 bytes
// per pixel (every block stored raw, the colour planes at full height);
// twice that, and a floor for small images, leaves room for any file a
// writer makes.
inline uint64_t file_bytes_limit(int32_t width, int32_t height) {
  const uint64_t pixels = static_cast<uint64_t>(std::max(width, 0)) * static_cast<uint64_t>(std::max(height, 0));
  return (uint64_t{1} << 20) + 4 * pixels;
}

// The bytes of the fixed header, which give the image's size.
inline constexpr int header_bytes = 96;

}  // namespace tolm::hosts
