// SPDX-License-Identifier: BSD-3-Clause
#include "io/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

namespace tolm {
namespace {

constexpr uint64_t none = std::numeric_limits<uint64_t>::max();

// Limits this large are the kernel's way of saying "no limit" (v1 writes
// 2^63 less a page).
constexpr uint64_t unlimited_from = uint64_t{1} << 62;

// The first number of a one-line file, if it holds one ("max" does not).
std::optional<uint64_t> read_number(const std::string& path) {
  std::ifstream in(path);
  uint64_t value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

uint64_t meminfo_available(const std::string& path) {
  std::ifstream meminfo(path);
  std::string key, unit;
  uint64_t kib = 0;
  while (meminfo >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib * 1024;
  }
  return none;
}

// What the limit of one cgroup folder leaves, or `none` without a limit.
uint64_t cgroup_room(const std::string& folder, const char* limit_file, const char* usage_file) {
  const std::optional<uint64_t> limit = read_number(folder + "/" + limit_file);
  if (!limit || *limit >= unlimited_from) return none;
  const uint64_t used = read_number(folder + "/" + usage_file).value_or(0);
  return *limit > used ? *limit - used : 0;
}

// The smallest room of the cgroup at `path` under `mount` and of its
// parents: a parent's limit holds its children too. A path the mount does
// not show (the process sees its own cgroup as the root, in a namespace) is
// looked at from the mount itself.
uint64_t hierarchy_room(const std::string& mount, std::string path, const char* limit_file, const char* usage_file) {
  if (!read_number(mount + path + "/" + limit_file) && read_number(mount + "/" + limit_file)) path = "";
  uint64_t room = none;
  for (;;) {
    room = std::min(room, cgroup_room(mount + path, limit_file, usage_file));
    const size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos) break;
    path.erase(slash);
  }
  return room;
}

uint64_t cgroup_available(const MemorySources& s) {
  std::ifstream in(s.cgroup);
  std::string line;
  uint64_t room = none;
  while (std::getline(in, line)) {
    // hierarchy-id:controllers:path; v2 has id 0 and no controllers.
    const size_t first = line.find(':'), second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path == "/") path.clear();
    if (controllers.empty()) {
      room = std::min(room, hierarchy_room(s.cgroup_root, path, "memory.max", "memory.current"));
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      room = std::min(
          room, hierarchy_room(s.cgroup_root + "/memory", path, "memory.limit_in_bytes", "memory.usage_in_bytes"));
    }
  }
  return room;
}

// What RLIMIT_AS and RLIMIT_DATA leave beside the address space and the data
// the process holds already.
uint64_t resource_limit_available(const MemorySources& s) {
  std::ifstream statm(s.statm);
  uint64_t size_pages = 0, resident = 0, shared = 0, text = 0, lib = 0, data_pages = 0;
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
    limit = *room;
  }
  if (needed > limit) return Status::error(StatusCode::out_of_memory, "not enough memory");
  return Status();
}

}  // namespace tolm
