// SPDX-License-Identifier: BSD-3-Clause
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

// Has the system back the whole pages inside the range with zeroed memory
// now, so that first writes into it fault no more; several threads may fill
// parts of one buffer at once this way. A hint only.
void populate_pages(void* data, size_t size);

// Gives the whole pages inside the range back to the system: they read as
// zeros afterwards. Only for memory of which nothing will be read again.
void discard_pages(void* data, size_t size);

// `bytes` (empty) becomes `size` zero bytes, in memory that prefers large
// pages.
void assign_zeros_preferring_large_pages(std::vector<uint8_t>& bytes, size_t size);

}  // namespace tolm
