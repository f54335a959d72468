// SPDX-License-Identifier: BSD-3-Clause
// How many threads this process should use when it is not told.
#pragma once

#include <optional>
#include <string>

namespace tolm {

// Where the CPUs a process is given are read from: the system's own files and
// the process's affinity mask by default; a test points them at a fake tree.
struct CpuSources {
  std::string cgroup = "/proc/self/cgroup";    // the process's cgroup in each hierarchy
  std::string cgroup_root = "/sys/fs/cgroup";  // where the hierarchies are mounted
  bool affinity = true;                        // the CPUs the process may run on count
};

// The CPUs' worth of time the process's cgroups allow, rounded up: the
// tightest quota over period (v2 cpu.max, v1 cpu.cfs_quota_us and
// cpu.cfs_period_us) at any level up to the root. Nothing without a quota.
std::optional<int> cpu_quota(const CpuSources& sources);

// The threads an encode or decode uses by default: one per CPU the process
// may run on (its affinity mask, else every CPU online), no more than its
// cgroups' quota allows; at least 1.
int default_threads(const CpuSources& sources);

// default_threads() of this process, worked out when first asked and kept:
// every "0 threads" of the library, the program and its bindings means this.
int default_threads();

}  // namespace tolm
