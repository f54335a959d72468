// SPDX-License-Identifier: BSD-3-Clause
#include "io/memory.h"

#include <unistd.h>

#include <fstream>
#include <string>

namespace tolm {

uint64_t available_memory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  while (meminfo >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib * 1024;
  }
  long pages = ::sysconf(_SC_AVPHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
  return 0;
}

Status check_memory(uint64_t needed, uint64_t limit) {
  if (limit == 0) {
    // Needs this small fit anywhere; the system is asked only about large ones.
    if (needed < (uint64_t{64} << 20)) return Status();
    limit = available_memory();
  }
  if (limit != 0 && needed > limit) return Status::error(StatusCode::out_of_memory, "not enough memory");
  return Status();
}

}  // namespace tolm
