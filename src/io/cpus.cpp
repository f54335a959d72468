// SPDX-License-Identifier: BSD-3-Clause
#include "io/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "io/cgroups.h"

namespace tolm {
namespace {

// Quota over period, rounded up; nothing for "max", -1 or a file not there.
std::optional<int> quota_cpus(std::optional<int64_t> quota, std::optional<int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  const int64_t cpus = (*quota + *period - 1) / *period;
  return static_cast<int>(std::min<int64_t>(cpus, std::numeric_limits<int>::max()));
}

// cpu.max: "QUOTA PERIOD", or "max PERIOD" without a quota.
std::optional<int> v2_quota(const std::string& folder) {
  std::ifstream in(folder + "/cpu.max");
  std::string quota;
  int64_t period = 0;
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  try {
    size_t used = 0;
    const int64_t value = std::stoll(quota, &used);
    if (used != quota.size()) return std::nullopt;
    return quota_cpus(value, period);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<int> v1_quota(const std::string& folder) {
  return quota_cpus(read_file_number(folder + "/cpu.cfs_quota_us"), read_file_number(folder + "/cpu.cfs_period_us"));
}

// The CPUs of the affinity mask, or nothing if it cannot be read.
std::optional<int> affinity_cpus() {
#if !defined(__linux__)
  return std::nullopt;
#else
  // Masks as large as the kernel's CPU count: try growing sizes.
  for (size_t cpus = 1024; cpus <= (size_t{1} << 20); cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) return std::nullopt;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    const bool got = ::sched_getaffinity(0, bytes, set) == 0;
    const int count = got ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (got) return count > 0 ? std::optional<int>(count) : std::nullopt;
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
#endif
}

}  // namespace

std::optional<int> cpu_quota(const CpuSources& sources) {
  std::optional<int> tightest;
  const auto keep = [&](std::optional<int> cpus) {
    if (cpus && (!tightest || *cpus < *tightest)) tightest = cpus;
  };
  for (const CgroupEntry& entry : cgroup_entries(sources.cgroup)) {
    if (entry.controllers.empty()) {
      each_cgroup_level(sources.cgroup_root, entry.path, "cpu.max",
                        [&](const std::string& folder) { keep(v2_quota(folder)); });
    } else if (entry.has("cpu")) {
      // v1 mounts the controller under its list of names ("cpu,cpuacct"),
      // usually with a link named "cpu" beside it.
      for (const std::string& mount : {sources.cgroup_root + "/" + entry.controllers, sources.cgroup_root + "/cpu"}) {
        if (!read_file_number(mount + entry.path + "/cpu.cfs_period_us") &&
            (entry.path.empty() || !read_file_number(mount + "/cpu.cfs_period_us")))
          continue;
        each_cgroup_level(mount, entry.path, "cpu.cfs_quota_us",
                          [&](const std::string& folder) { keep(v1_quota(folder)); });
        break;
      }
    }
  }
  return tightest;
}

int default_threads(const CpuSources& sources) {
  std::optional<int> cpus = sources.affinity ? affinity_cpus() : std::nullopt;
  if (!cpus) cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (const std::optional<int> quota = cpu_quota(sources)) cpus = std::min(*cpus, *quota);
  return std::max(*cpus, 1);
}

int default_threads() {
  static const int threads = default_threads(CpuSources{});
  return threads;
}

}  // namespace tolm
