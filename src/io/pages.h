// Buffers of several megabytes, such as a decoded image: the system is asked
// to back them with large pages, which cost far less to fault in than small
// ones when the buffer is first written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolm {

// A hint only: without large pages (or off Linux) it does nothing.
void prefer_large_pages(void* data, size_t size);

// `bytes` (empty) becomes `size` zero bytes, in memory that prefers large
// pages.
void assign_zeros_preferring_large_pages(std::vector<uint8_t>& bytes, size_t size);

}  // namespace tolm
