// SPDX-License-Identifier: BSD-3-Clause
#include "io/cgroups.h"

#include <algorithm>
#include <fstream>

namespace tolm {

// Turns the lines of a cgroup file into entries, matches a controller against whole names in an
// entry's list, and reads the number a limit file starts with.
bool CgroupEntry::has(const std::string& controller) const {
  for (size_t at = 0; at <= controllers.size();) {
    const size_t comma = std::min(controllers.find(',', at), controllers.size());
    if (controllers.compare(at, comma - at, controller) == 0) return true;
    // In "cpu,cpuacct" names start at 0 and 4; then `at` becomes 12, past the size 11, and the
    // loop ends.
    at = comma + 1;
  }
  return false;
}

std::vector<CgroupEntry> cgroup_entries(const std::string& cgroup_file) {
  std::ifstream in(cgroup_file);
  std::vector<CgroupEntry> entries;
  std::string line;
  while (std::getline(in, line)) {
    // Only the first two colons split: "0::/a:b" gives no controllers and the path "/a:b".
    const size_t first = line.find(':'), second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    CgroupEntry entry{line.substr(first + 1, second - first - 1), line.substr(second + 1)};
    if (entry.path == "/") entry.path.clear();
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<int64_t> read_file_number(const std::string& path) {
  std::ifstream in(path);
  int64_t value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

}  // namespace tolm
