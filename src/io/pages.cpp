// SPDX-License-Identifier: BSD-3-Clause
#include "io/pages.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tolm {

void prefer_large_pages(void* data, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t large = uintptr_t{2} << 20;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(data);
  // Below 4 MiB nothing is asked. From that size on, the range holds at least one aligned 2 MiB
  // block wherever it begins.
  if (page == 0 || size < 2 * large) return;
  const uintptr_t first = (begin + page - 1) / page * page;
  const uintptr_t last = (begin + size) / page * page;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // a hint: failure is harmless
#else
  (void)data;
  (void)size;
#endif
}

namespace {

// Calls f(first, size) for the whole pages inside [data, data + size), if
// any.
template <class F>
void whole_pages(void* data, size_t size, F&& f) {
#if defined(__linux__)
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (page == 0) return;
  const auto begin = reinterpret_cast<uintptr_t>(data);
  // Rounds inwards, so a page shared with neighbouring data is left out. With 4096-byte pages,
  // 10000 bytes at address 5000 give 8192 to 12288, a single page.
  const uintptr_t first = (begin + page - 1) / page * page;
  const uintptr_t last = (begin + size) / page * page;
  if (last > first) f(reinterpret_cast<void*>(first), last - first);
#else
  (void)data;
  (void)size;
  (void)f;
#endif
}

}  // namespace

void populate_pages(void* data, size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  // Older systems refuse the advice: the pages then fault in as they are written.
  whole_pages(data, size, [](void* first, size_t bytes) { (void)::madvise(first, bytes, MADV_POPULATE_WRITE); });
#else
  (void)data;
  (void)size;
#endif
}

// For private anonymous memory the whole pages read as zeros afterwards, while the partial pages
// at either end keep their bytes. The address range stays mapped and usable.
void discard_pages(void* data, size_t size) {
#if defined(__linux__)
  whole_pages(data, size, [](void* first, size_t bytes) { (void)::madvise(first, bytes, MADV_DONTNEED); });
#else
  (void)data;
  (void)size;
#endif
}

// The order matters: clear leaves reserve no old bytes to copy, and the advice must come before
// resize, whose zeros are the first writes to fresh pages.
void assign_zeros_preferring_large_pages(std::vector<uint8_t>& bytes, size_t size) {
  bytes.clear();
  bytes.reserve(size);
  prefer_large_pages(bytes.data(), size);
  bytes.resize(size);
}

}  // namespace tolm
