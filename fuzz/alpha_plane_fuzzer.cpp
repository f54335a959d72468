// SPDX-License-Identifier: BSD-3-Clause
// Decodes arbitrary bytes as an alpha chunk's payload, at the size it
// records (within a limit); a plane that decodes must code and decode back
// to itself.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "format/alpha_plane.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t width = 0, height = 0;
  if (!tolm::read_alpha_plane_size(data, size, width, height)) return 0;
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > (1u << 20)) return 0;
  std::vector<uint8_t> plane(static_cast<size_t>(width) * static_cast<size_t>(height));
  if (tolm::decode_alpha_plane(data, size, width, height, plane.data(), width) != tolm::AlphaRead::ok) return 0;
  const std::vector<uint8_t> payload = tolm::encode_alpha_plane(plane.data(), width, height, width);
  std::vector<uint8_t> back(plane.size());
  if (tolm::decode_alpha_plane(payload.data(), payload.size(), width, height, back.data(), width) !=
          tolm::AlphaRead::ok ||
      back != plane) {
    __builtin_trap();
  }
  return 0;
}
