// SPDX-License-Identifier: BSD-3-Clause
// The memory budget: a container's cgroup limit, the resource limits and the
// system's available memory, whichever leaves least.
#include "io/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/test_images.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;

// Checks the memory budget in two ways. The table tests write cgroup files, a cgroup membership
// and a meminfo into a temporary folder, point the sources there and compare the budget exactly,
// with the real resource limits switched off. The other tests set a real limit in a forked child
// and read the real system, so they accept a range and report through the child's exit status. The
// child is needed because an unprivileged process cannot raise a hard limit again once it has
// lowered it.
constexpr uint64_t MiB = uint64_t{1} << 20;

struct BudgetCase {
  std::string name;
  std::string cgroup;                        // the process's /proc/self/cgroup
  std::map<std::string, std::string> files;  // under the fake cgroup mount
  uint64_t mem_available;                    // MiB, in the fake /proc/meminfo
  uint64_t expected;                         // MiB
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class MemoryBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(MemoryBudgetTest, IsWhatTheTightestLimitLeaves) {
  const BudgetCase& c = GetParam();
  const test::TempDir temp;
  const fs::path root = fs::path(temp.path()) / "cgroup";
  // Needed for the case without files, where the loop below creates no folder.
  fs::create_directories(root);
  for (const auto& [name, text] : c.files) {
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name) << text << "\n";
  }
  std::ofstream(fs::path(temp.path()) / "cgroup.txt") << c.cgroup;
  // meminfo counts in units of 1024 bytes, so 4096 MiB is written as 4194304 kB. The total is far
  // larger than the available memory in any case here, so a budget taken from the wrong line would
  // show.
  std::ofstream(fs::path(temp.path()) / "meminfo") << "MemTotal:       99999999 kB\n"
                                                   << "MemAvailable:   " << c.mem_available * 1024 << " kB\n";
  MemorySources sources;
  sources.meminfo = temp.path() + "/meminfo";
  sources.cgroup = temp.path() + "/cgroup.txt";
  sources.cgroup_root = root.string();
  // Keeps limits set on the test process itself from lowering the expected budgets.
  sources.resource_limits = false;
  const std::optional<uint64_t> budget = available_memory(sources);
  // Stops before the dereference below. A budget of 0 is still a value, as the case of a cgroup at
  // its limit expects.
  ASSERT_TRUE(budget.has_value());
  EXPECT_EQ(*budget, c.expected * MiB);
}

std::string mib(uint64_t n) { return std::to_string(n * MiB); }

// Each level leaves its limit less its use, and the smallest remainder or the available memory
// wins: 1024 - 256 = 768, and a parent's 512 - 100 = 412 holds a child with no limit. With 120 MiB
// used of 100 the result must be 0, where a plain unsigned subtraction would wrap to a huge
// number.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryBudgetTest,
    ::testing::Values(
        BudgetCase{"NoCgroupLimit", "0::/\n", {}, 4096, 4096},
        BudgetCase{"V2LimitLessUse",
                   "0::/job\n",
                   {{"job/memory.max", mib(1024)}, {"job/memory.current", mib(256)}},
                   4096,
                   768},
        BudgetCase{
            "V2NoLimitIsMax", "0::/job\n", {{"job/memory.max", "max"}, {"job/memory.current", mib(9)}}, 4096, 4096},
        BudgetCase{"V2ParentHoldsItsChildren",
                   "0::/a/b\n",
                   {{"a/memory.max", mib(512)},
                    {"a/memory.current", mib(100)},
                    {"a/b/memory.max", "max"},
                    {"a/b/memory.current", mib(50)}},
                   4096,
                   412},
        // In a cgroup namespace the mount shows the container's own cgroup.
        BudgetCase{"V2SeenFromInsideTheContainer",
                   "0::/docker/abc\n",
                   {{"memory.max", mib(2048)}, {"memory.current", mib(1024)}},
                   8192,
                   1024},
        BudgetCase{"V1LimitLessUse",
                   "4:memory:/job\n0::/\n",
                   {{"memory/job/memory.limit_in_bytes", mib(1024)}, {"memory/job/memory.usage_in_bytes", mib(200)}},
                   4096,
                   824},
        BudgetCase{"V1WithOtherControllers",
                   "5:cpu,memory:/job\n",
                   {{"memory/job/memory.limit_in_bytes", mib(300)}, {"memory/job/memory.usage_in_bytes", mib(100)}},
                   4096,
                   200},
        BudgetCase{"V1UnlimitedIsTheKernelsLargeValue",
                   "4:memory:/job\n",
                   {{"memory/job/memory.limit_in_bytes", "9223372036854771712"},
                    {"memory/job/memory.usage_in_bytes", mib(200)}},
                   4096,
                   4096},
        BudgetCase{"AvailableMemoryBelowTheLimit",
                   "0::/job\n",
                   {{"job/memory.max", mib(8192)}, {"job/memory.current", mib(1)}},
                   1000,
                   1000},
        BudgetCase{"ACgroupAtItsLimitLeavesNothing",
                   "0::/job\n",
                   {{"job/memory.max", mib(100)}, {"job/memory.current", mib(120)}},
                   4096,
                   0}),
    [](const ::testing::TestParamInfo<BudgetCase>& tp) { return tp.param.name; });

// Runs `body` in a child process whose address space may grow by `room`
// bytes; the child's exit status is the result.
int with_address_space_room(uint64_t room, int (*body)(uint64_t)) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The first field of statm is the total address space in pages. It is measured in the child,
    // just before the limit is set.
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    const uint64_t used = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    struct rlimit limit {};
    // RLIMIT_AS bounds the whole address space, not its growth, so what is already mapped has to
    // be added to the room.
    limit.rlim_cur = limit.rlim_max = used + room;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(100);
    ::_exit(body(room));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 200 marks a child that did not exit normally, apart from the body's own results and from 100
  // for a failed set-up.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST(MemoryBudget, HonoursTheAddressSpaceLimitAsUlimitVSetsIt) {
  // The body is passed as a plain function pointer, so the lambda cannot capture anything; the
  // room arrives as its argument.
  const int status = with_address_space_room(256 * MiB, [](uint64_t room) {
    const std::optional<uint64_t> budget = available_memory();
    if (!budget || *budget > room) return 1;
    // An exact value cannot be expected, because the child may map more memory after measuring
    // itself. Anything from 128 to 256 MiB passes.
    if (*budget < room / 2) return 2;
    // A need the system's free memory would allow, but the limit does not.
    if (check_memory(room + 64 * MiB, 0).code() != StatusCode::out_of_memory) return 3;
    return check_memory(*budget / 2, 0).ok() ? 0 : 4;
  });
  EXPECT_EQ(status, 0) << "1: above the room, 2: far below it, 3: a need beyond it passed, 4: one within it failed";
}

// RLIMIT_DATA counts the process's data (private writable memory), not its
// address space: a large read-only mapping, which the address space holds
// and the data does not, leaves the data limit's room as it was.
TEST(MemoryBudget, HonoursTheDataLimitAsUlimitDSetsItAgainstTheDataAlone) {
  constexpr uint64_t room = 256 * MiB;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Maps 4 GiB that is never written: being read-only and private it adds to the address space
    // but not to the data size, and MAP_NORESERVE asks for no swap to be set aside.
    void* reserved = ::mmap(nullptr, 4096 * MiB, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) ::_exit(100);
    std::ifstream statm("/proc/self/statm");
    // The data size is the sixth field of statm, so the five before it are read only to reach it.
    uint64_t size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
    statm >> size >> resident >> shared >> text >> lib >> data;
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    // Confirms that the mapping separates the two sizes by at least 4 GiB. Otherwise a budget that
    // wrongly counted the address space could still pass.
    if (size * page < data * page + 4096 * MiB) ::_exit(101);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = data * page + room;
    if (::setrlimit(RLIMIT_DATA, &limit) != 0) ::_exit(102);
    const std::optional<uint64_t> budget = available_memory();
    // Were the address space subtracted from the limit, the 4096 MiB mapping would swallow the 256
    // MiB of room, and the check after this one would report 2.
    if (!budget || *budget > room) ::_exit(1);
    ::_exit(*budget < room / 2 ? 2 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: above the room, 2: far below it (the address space counted), 10x: set-up";
}

}  // namespace
}  // namespace tolm
