// SPDX-License-Identifier: BSD-3-Clause
#include "io/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "io/cgroups.h"

namespace tolm {
namespace {

// Works out how many bytes the process may still take, as the minimum over several sources, and
// checks a need against it. A source that sets no bound returns the largest uint64_t, so std::min
// drops it without a special case. available_memory() combines the sources and turns to the count
// of free physical pages only when none gave a bound. check_memory() asks it when the caller
// passes no limit of its own.
constexpr uint64_t none = std::numeric_limits<uint64_t>::max();

// Limits this large are the kernel's way of saying "no limit" (v1 writes
// 2^63 less a page).
constexpr uint64_t unlimited_from = uint64_t{1} << 62;

std::optional<uint64_t> read_number(const std::string& path) {
  const std::optional<int64_t> value = read_file_number(path);
  // A negative number must stop here, since the cast would turn -1 into 2^64 - 1.
  if (!value || *value < 0) return std::nullopt;
  return static_cast<uint64_t>(*value);
}

uint64_t meminfo_available(const std::string& path) {
  std::ifstream meminfo(path);
  std::string key, unit;
  uint64_t kib = 0;
  // Each turn takes three words, so a line without a unit puts the reading out of step and the
  // loop ends at the next number.
  while (meminfo >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib * 1024;
  }
  return none;
}

// What the limit of one cgroup folder leaves, or `none` without a limit.
uint64_t cgroup_room(const std::string& folder, const char* limit_file, const char* usage_file) {
  const std::optional<uint64_t> limit = read_number(folder + "/" + limit_file);
  if (!limit || *limit >= unlimited_from) return none;
  // Use that cannot be read counts as 0, leaving the whole limit as room.
  const uint64_t used = read_number(folder + "/" + usage_file).value_or(0);
  // Use may stand above the limit, where the unsigned subtraction would wrap: limit 100 and use
  // 120 give 0.
  return *limit > used ? *limit - used : 0;
}

// The smallest room of the cgroup at `path` under `mount` and of its parents.
uint64_t hierarchy_room(const std::string& mount, const std::string& path, const char* limit_file,
                        const char* usage_file) {
  uint64_t room = none;
  each_cgroup_level(mount, path, limit_file, [&](const std::string& folder) {
    room = std::min(room, cgroup_room(folder, limit_file, usage_file));
  });
  return room;
}

uint64_t cgroup_available(const MemorySources& s) {
  uint64_t room = none;
  for (const CgroupEntry& entry : cgroup_entries(s.cgroup)) {
    if (entry.controllers.empty()) {
      room = std::min(room, hierarchy_room(s.cgroup_root, entry.path, "memory.max", "memory.current"));
    } else if (entry.has("memory")) {
      room = std::min(room, hierarchy_room(s.cgroup_root + "/memory", entry.path, "memory.limit_in_bytes",
                                           "memory.usage_in_bytes"));
    }
  }
  return room;
}

// What RLIMIT_AS and RLIMIT_DATA leave beside the address space and the data
// the process holds already.
uint64_t resource_limit_available(const MemorySources& s) {
  std::ifstream statm(s.statm);
  uint64_t size_pages = 0, resident = 0, shared = 0, text = 0, lib = 0, data_pages = 0;
  // If the six numbers cannot all be read, both uses become 0 and the full limits count as room.
  // They are in pages: 1000 pages of 4096 bytes make 4,096,000 bytes.
  if (!(statm >> size_pages >> resident >> shared >> text >> lib >> data_pages)) size_pages = data_pages = 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  const uint64_t page_size = page > 0 ? static_cast<uint64_t>(page) : 4096;
  uint64_t room = none;
  const std::pair<int, uint64_t> limits[] = {{RLIMIT_AS, size_pages * page_size},
                                             {RLIMIT_DATA, data_pages * page_size}};
  for (const auto& [resource, used] : limits) {
    struct rlimit limit {};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
    const uint64_t cap = static_cast<uint64_t>(limit.rlim_cur);
    room = std::min(room, cap > used ? cap - used : 0);
  }
  return room;
}

}  // namespace

std::optional<uint64_t> available_memory(const MemorySources& sources) {
  uint64_t room = std::min(cgroup_available(sources), meminfo_available(sources.meminfo));
  if (sources.resource_limits) room = std::min(room, resource_limit_available(sources));
  // A room of 0 is an answer and is returned; only `none` leads to the page count below.
  if (room != none) return room;
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
  return std::nullopt;
}

std::optional<uint64_t> available_memory() { return available_memory(MemorySources{}); }

Status check_memory(uint64_t needed, uint64_t limit) {
  if (limit == 0) {
    // Needs this small fit anywhere; the system is asked only about large ones.
    if (needed < (uint64_t{64} << 20)) return Status();
    const std::optional<uint64_t> room = available_memory();
    if (!room) return Status();
    // A room of 0 no longer means an unset limit here, as that test is already past: the need
    // fails below.
    limit = *room;
  }
  if (needed > limit) return Status::error(StatusCode::out_of_memory, "not enough memory");
  return Status();
}

}  // namespace tolm
