// SPDX-License-Identifier: BSD-3-Clause
// The default thread count: the CPUs of the affinity mask, no more than the
// cgroups' CPU quota, rounded up.
#include "io/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "support/test_images.h"

namespace tolm {
namespace {

namespace fs = std::filesystem;

// Writes small cgroup trees into a temporary folder and checks the CPU quota read from them, then
// the default thread count that combines the quota with the machine's CPUs. The table tests
// compare the quota alone, where no value means that no limit was found. The fake sources switch
// the affinity mask off, which keeps those results independent of how the test process was
// started. Only the last test switches it on, in a forked child whose mask it narrows.
struct QuotaCase {
  std::string name;
  std::string cgroup;                        // the process's /proc/self/cgroup
  std::map<std::string, std::string> files;  // under the fake cgroup mount
  std::optional<int> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case by its name instead
// of dumping its bytes.
void PrintTo(const QuotaCase& c, std::ostream* os) { *os << c.name; }

// A fake cgroup tree in `folder`, and the sources that read it.
CpuSources fake_cgroups(const fs::path& folder, const std::string& cgroup,
                        const std::map<std::string, std::string>& files) {
  const fs::path root = folder / "cgroup";
  // Also creates the folder itself, which callers may name before it exists; without it the
  // cgroup.txt below could not be written. A case with no files still gets an empty mount.
  fs::create_directories(root);
  for (const auto& [name, text] : files) {
    fs::create_directories((root / name).parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // code under test opens the file.
    std::ofstream(root / name) << text << "\n";
  }
  std::ofstream(folder / "cgroup.txt") << cgroup;
  CpuSources sources;
  sources.cgroup = (folder / "cgroup.txt").string();
  sources.cgroup_root = root.string();
  sources.affinity = false;
  return sources;
}

class CpuQuotaTest : public ::testing::TestWithParam<QuotaCase> {};

TEST_P(CpuQuotaTest, IsTheTightestLevelRoundedUp) {
  const QuotaCase& c = GetParam();
  const test::TempDir temp;
  EXPECT_EQ(cpu_quota(fake_cgroups(temp.path(), c.cgroup, c.files)), c.expected);
}

// Quota divided by period gives the CPUs, rounded up: 250000 / 100000 = 2.5 becomes 3, and 20000 /
// 100000 = 0.2 becomes 1. The smallest level wins: a parent at 2 CPUs holds a child with no limit,
// and a child at 150000 / 50000 = 3 beats a parent at 8. The case names become test names, so they
// must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CpuQuotaTest,
    ::testing::Values(
        QuotaCase{"NoFiles", "0::/job\n", {}, std::nullopt},
        QuotaCase{"V2NoQuotaIsMax", "0::/job\n", {{"job/cpu.max", "max 100000"}}, std::nullopt},
        QuotaCase{"V2ThreeCpus", "0::/job\n", {{"job/cpu.max", "300000 100000"}}, 3},
        QuotaCase{"V2PartOfACpuRoundsUp", "0::/job\n", {{"job/cpu.max", "250000 100000"}}, 3},
        QuotaCase{"V2LessThanOneCpuIsOne", "0::/job\n", {{"job/cpu.max", "20000 100000"}}, 1},
        QuotaCase{"V2ParentHoldsItsChildren",
                  "0::/a/b\n",
                  {{"a/cpu.max", "200000 100000"}, {"a/b/cpu.max", "max 100000"}},
                  2},
        QuotaCase{"V2ChildTighterThanParent",
                  "0::/a/b\n",
                  {{"a/cpu.max", "800000 100000"}, {"a/b/cpu.max", "150000 50000"}},
                  3},
        // In a cgroup namespace the mount shows the container's own cgroup.
        QuotaCase{"V2SeenFromInsideTheContainer", "0::/docker/abc\n", {{"cpu.max", "400000 100000"}}, 4},
        QuotaCase{"V2Malformed", "0::/job\n", {{"job/cpu.max", "3e5 100000"}}, std::nullopt},
        QuotaCase{"V1ThreeCpus",
                  "3:cpu,cpuacct:/job\n",
                  {{"cpu,cpuacct/job/cpu.cfs_quota_us", "300000"}, {"cpu,cpuacct/job/cpu.cfs_period_us", "100000"}},
                  3},
        QuotaCase{"V1NoQuotaIsMinusOne",
                  "3:cpu,cpuacct:/job\n",
                  {{"cpu,cpuacct/job/cpu.cfs_quota_us", "-1"}, {"cpu,cpuacct/job/cpu.cfs_period_us", "100000"}},
                  std::nullopt},
        QuotaCase{"V1MountedAsCpuAlone",
                  "3:cpuacct,cpu:/job\n",
                  {{"cpu/job/cpu.cfs_quota_us", "150000"}, {"cpu/job/cpu.cfs_period_us", "100000"}},
                  2},
        QuotaCase{"V1OtherControllersOnly",
                  "4:memory:/job\n",
                  {{"memory/job/cpu.cfs_quota_us", "100000"}, {"memory/job/cpu.cfs_period_us", "100000"}},
                  std::nullopt},
        QuotaCase{"V1AndV2TheTighter",
                  "3:cpu,cpuacct:/job\n0::/job\n",
                  {{"cpu,cpuacct/job/cpu.cfs_quota_us", "500000"},
                   {"cpu,cpuacct/job/cpu.cfs_period_us", "100000"},
                   {"job/cpu.max", "200000 100000"}},
                  2}),
    [](const ::testing::TestParamInfo<QuotaCase>& tp) { return tp.param.name; });

// hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
int hardware_threads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

TEST(DefaultThreads, AreTheCpusNoMoreThanTheQuota) {
  const test::TempDir temp;
  const fs::path folder = temp.path();
  EXPECT_EQ(default_threads(fake_cgroups(folder / "none", "0::/\n", {})), hardware_threads());
  // The minimum keeps the expectation right on a machine with a single CPU. Each call has its own
  // subfolder, so no quota file leaks into the next.
  EXPECT_EQ(default_threads(fake_cgroups(folder / "two", "0::/job\n", {{"job/cpu.max", "200000 100000"}})),
            std::min(2, hardware_threads()));
  // 100000000 / 1000 is a quota of 100000 CPUs, far above the hardware, so the hardware count must
  // win.
  EXPECT_EQ(default_threads(fake_cgroups(folder / "large", "0::/job\n", {{"job/cpu.max", "100000000 1000"}})),
            hardware_threads());
}

// In a child whose affinity mask is cut to two CPUs.
TEST(DefaultThreads, FollowTheAffinityMask) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "needs two CPUs";
  const test::TempDir temp;
  CpuSources unlimited = fake_cgroups(fs::path(temp.path()) / "none", "0::/\n", {});
  CpuSources one_cpu = fake_cgroups(fs::path(temp.path()) / "one", "0::/job\n", {{"job/cpu.max", "100000 100000"}});
  unlimited.affinity = one_cpu.affinity = true;
  // The mask is narrowed in a child so that the test process, and the tests after this one, keep
  // theirs.
  const pid_t pid = ::fork();
  if (pid == 0) {
    cpu_set_t two;
    CPU_ZERO(&two);
    // Takes the first two CPUs from the mask the process already has, since CPUs 0 and 1 may lie
    // outside it: a mask of 4, 5 and 6 is cut to 4 and 5.
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
      if (CPU_ISSET(cpu, &mine)) {
        CPU_SET(cpu, &two);
        ++kept;
      }
    }
    // The exit status tells the parent which step failed: 10 for the set-up, 11 for the mask and
    // 12 for the quota. _exit runs no destructors, so the child leaves the temporary folder to the
    // parent.
    if (::sched_setaffinity(0, sizeof two, &two) != 0) ::_exit(10);
    if (default_threads(unlimited) != 2) ::_exit(11);
    // The mask allows two CPUs and the quota one, so the quota must win.
    if (default_threads(one_cpu) != 1) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tolm
