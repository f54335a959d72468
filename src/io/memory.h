// SPDX-License-Identifier: BSD-3-Clause
// Memory checks made before large allocations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tolm/tolm.h"

namespace tolm {

// Where the limits on a process's memory are read from: the system's own
// files by default; a test points them at a fake tree.
struct MemorySources {
  std::string meminfo = "/proc/meminfo";
  std::string cgroup = "/proc/self/cgroup";    // the process's cgroup in each hierarchy
  std::string cgroup_root = "/sys/fs/cgroup";  // where the hierarchies are mounted
  std::string statm = "/proc/self/statm";      // the process's own sizes
  bool resource_limits = true;                 // RLIMIT_AS and RLIMIT_DATA count
};

// The memory this process may still allocate, in bytes: the smallest of what
// each cgroup level's limit leaves beside that level's use (memory.max and
// memory.current in v2, memory.limit_in_bytes and memory.usage_in_bytes in
// v1), what RLIMIT_AS and RLIMIT_DATA leave beside the process's address
// space and data, and the system's MemAvailable. A container's limit is
// thereby a message, not the kernel's OOM killer. Nothing when none is known.
std::optional<uint64_t> available_memory(const MemorySources& sources);
std::optional<uint64_t> available_memory();

// Fails with "not enough memory" when `needed` exceeds `limit` (0: what
// available_memory() reports, asked only for needs of 64 MiB or more; no
// check when that is unknown too).
Status check_memory(uint64_t needed, uint64_t limit);

}  // namespace tolm
