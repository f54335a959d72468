// SPDX-License-Identifier: BSD-3-Clause
// SHA-256 digests for pinning the bytes of files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolm::test {

// The digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::vector<uint8_t>& bytes);
std::string sha256_hex(const uint8_t* data, size_t size);

}  // namespace tolm::test
