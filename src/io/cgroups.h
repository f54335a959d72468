// SPDX-License-Identifier: BSD-3-Clause
// The cgroups a process is in, as /proc/self/cgroup lists them, and the walk
// from one of them up to its hierarchy's root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolm {

// One line of /proc/self/cgroup: hierarchy-id:controllers:path. The v2
// hierarchy has no controllers; the root's path is empty here.
struct CgroupEntry {
  std::string controllers;
  std::string path;
  bool has(const std::string& controller) const;
};

std::vector<CgroupEntry> cgroup_entries(const std::string& cgroup_file);

// The first number of a one-line file, if it holds one ("max" does not).
std::optional<int64_t> read_file_number(const std::string& path);

// Calls visit(folder) for the cgroup at `path` under `mount` and for each of
// its parents up to the mount: a parent's limit holds its children too. A
// path whose `probe` file the mount does not show but whose mount does (the
// process sees its own cgroup as the root, in a namespace) is looked at from
// the mount itself.
template <class Visit>
void each_cgroup_level(const std::string& mount, std::string path, const char* probe, const Visit& visit) {
  const std::string file = std::string("/") + probe;
  if (!path.empty() && !read_file_number(mount + path + file) && read_file_number(mount + file)) path.clear();
  for (;;) {
    visit(mount + path);
    const size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos) break;
    path.erase(slash);
  }
}

}  // namespace tolm
