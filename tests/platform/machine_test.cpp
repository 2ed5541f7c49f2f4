// The memory limit of the process's control groups, read from fixture trees laid out as the
// kernel lays out each kind of hierarchy, and the budget shared out of it.
#include "platform/machine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace {

constexpr uint64_t UNLIMITED = MACHINE_UNLIMITED;
constexpr uint64_t MIB = 1024 * 1024;

// cgroup v1's value for no limit: the largest page multiple in a signed 64-bit count.
const std::string V1_NO_LIMIT = "9223372036854771712\n";

// In a mountinfo line the fourth field is the directory of the hierarchy that the mount shows, the
// fifth is the mount point, and the filesystem type follows the lone dash. Here the whole
// hierarchy, from its root, appears at /sys/fs/cgroup.
const std::string V2_MOUNT = "30 24 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// A v1 layout as systemd mounts it: one hierarchy per controller or pair, the memory one among them.
const std::string V1_MOUNTS =
    "25 24 0:22 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:5 - tmpfs tmpfs ro,mode=755\n"
    "26 25 0:23 / /sys/fs/cgroup/systemd rw,nosuid shared:6 - cgroup cgroup rw,xattr,name=systemd\n"
    "31 25 0:28 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:11 - cgroup cgroup rw,cpu,cpuacct\n"
    "33 25 0:30 / /sys/fs/cgroup/memory rw,nosuid,nodev,noexec,relatime shared:13 - cgroup cgroup rw,memory\n";
const std::string UNIFIED_MOUNT = "27 25 0:24 / /sys/fs/cgroup/unified rw,nosuid shared:7 - cgroup2 cgroup2 rw\n";

// One case of the table: the files to lay out under a temporary root and the limit that must be
// read back from them.
struct Layout {
  const char* name;
  std::string groups;     // /proc/self/cgroup; absent when empty
  std::string mountInfo;  // /proc/self/mountinfo; absent when empty
  // Each path starts with a slash, because it is appended to the root as plain text.
  std::vector<std::pair<std::string, std::string>> files;  // path under the root, content
  uint64_t limit;
};

// Expected limits are in MiB while the files hold bytes, so 536870912 must come back as 512 * MIB.
// Levels without a file are part of the cases: no layout has to supply a limit for every ancestor
// of its group.
std::vector<Layout> layouts() {
  // Three cases turn on how a group's path maps to a directory. With a mount whose root is
  // /docker/abc, that prefix drops off the group's path, so the limit lies directly in the mount
  // point. The \040 in a mount point is octal for a space, giving /cg mem. In the garbage case
  // every file must count as no limit, including "0", the half-numeric "12abc" and a number too
  // large for 64 bits.
  return {
      {"v2: the least of nested groups, some at max",
       "0::/user.slice/job/step\n", V2_MOUNT,
       {{"/sys/fs/cgroup/user.slice/memory.max", "max\n"},
        {"/sys/fs/cgroup/user.slice/job/memory.max", "536870912\n"},
        {"/sys/fs/cgroup/user.slice/job/step/memory.max", "max\n"}},
       512 * MIB},
      {"v2: the group's own limit below its parent's",
       "0::/a/b\n", V2_MOUNT,
       {{"/sys/fs/cgroup/a/memory.max", "1073741824\n"}, {"/sys/fs/cgroup/a/b/memory.max", "268435456\n"}},
       256 * MIB},
      {"v2: max everywhere", "0::/a\n", V2_MOUNT, {{"/sys/fs/cgroup/a/memory.max", "max\n"}}, UNLIMITED},
      {"v2: the process in the root group",
       "0::/\n", V2_MOUNT, {{"/sys/fs/cgroup/memory.max", "314572800\n"}}, 300 * MIB},
      {"v2: a group the kernel shows outside the namespace's root",
       "0::/../sibling\n", V2_MOUNT, {{"/sys/fs/cgroup/memory.max", "314572800\n"},
                                      {"/sibling/memory.max", "1048576\n"}},
       UNLIMITED},
      {"v1: the memory controller among others",
       "12:pids:/slurm/job1\n4:memory:/slurm/job1\n3:cpu,cpuacct:/slurm/job1\n1:name=systemd:/\n",
       V1_MOUNTS,
       {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", V1_NO_LIMIT},
        {"/sys/fs/cgroup/memory/slurm/memory.limit_in_bytes", V1_NO_LIMIT},
        {"/sys/fs/cgroup/memory/slurm/job1/memory.limit_in_bytes", "734003200\n"},
        // Other controllers' directories hold no memory limit, whatever lies there.
        {"/sys/fs/cgroup/cpu,cpuacct/slurm/job1/memory.limit_in_bytes", "1048576\n"}},
       700 * MIB},
      {"v1: a parent's limit over a group without one",
       "4:memory:/slurm/job1/step0\n", V1_MOUNTS,
       {{"/sys/fs/cgroup/memory/slurm/job1/memory.limit_in_bytes", "268435456\n"},
        {"/sys/fs/cgroup/memory/slurm/job1/step0/memory.limit_in_bytes", V1_NO_LIMIT}},
       256 * MIB},
      {"v1: memory sharing a hierarchy with cpu",
       "5:cpu,memory:/box\n",
       "40 25 0:40 / /sys/fs/cgroup/cpu,memory rw - cgroup cgroup rw,cpu,memory\n",
       {{"/sys/fs/cgroup/cpu,memory/box/memory.limit_in_bytes", "104857600\n"}},
       100 * MIB},
      {"v1: a container's mount showing its own group as the root",
       "4:memory:/docker/abc\n",
       "33 25 0:30 /docker/abc /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n",
       {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "209715200\n"}},
       200 * MIB},
      {"v1: a mount point with a space, escaped",
       "4:memory:/g\n", "33 25 0:30 / /cg\\040mem rw - cgroup cgroup rw,memory\n",
       {{"/cg mem/g/memory.limit_in_bytes", "157286400\n"}},
       150 * MIB},
      {"hybrid: memory on v1, the unified hierarchy without it",
       "4:memory:/user.slice\n0::/user.slice/session\n", V1_MOUNTS + UNIFIED_MOUNT,
       {{"/sys/fs/cgroup/memory/user.slice/memory.limit_in_bytes", "419430400\n"}},
       400 * MIB},
      {"hybrid: limits on both, the lesser counts",
       "4:memory:/a\n0::/a\n", V1_MOUNTS + UNIFIED_MOUNT,
       {{"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "419430400\n"},
        {"/sys/fs/cgroup/unified/a/memory.max", "314572800\n"}},
       300 * MIB},
      {"no mount table: the usual places",
       "4:memory:/a\n", "",
       {{"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "314572800\n"}}, 300 * MIB},
      {"no group file: the v2 root's file",
       "", "", {{"/sys/fs/cgroup/memory.max", "314572800\n"}}, 300 * MIB},
      {"no files at all", "", "", {}, UNLIMITED},
      {"garbage in the limit files",
       "0::/a/b/c/d/e\n", V2_MOUNT,
       {{"/sys/fs/cgroup/a/memory.max", "lots\n"},
        {"/sys/fs/cgroup/a/b/memory.max", "-5\n"},
        {"/sys/fs/cgroup/a/b/c/memory.max", "12abc\n"},
        {"/sys/fs/cgroup/a/b/c/d/memory.max", "0\n"},
        {"/sys/fs/cgroup/a/b/c/d/e/memory.max", "99999999999999999999999\n"}},
       UNLIMITED},
      {"garbage in the group and mount files",
       "nonsense\n4:memory\n::\n7:memory:relative\n0::/a\n",
       "garbage\n1 2 3\n30 24 0:26 / /sys/fs/cgroup rw - cgroup2\n" + V2_MOUNT,
       {{"/sys/fs/cgroup/a/memory.max", "314572800\n"}},
       300 * MIB},
  };
}

TEST(MachineGroupMemoryLimit, TheLeastLimitUpTheProcesssGroups) {
  for (const Layout& layout : layouts()) {
    // All layouts share one assertion, so the name is what tells a failure's layout apart.
    SCOPED_TRACE(layout.name);
    const std::string root = TestTemporaryDirectory();
    const auto write = [&root](const std::string& path, const std::string& content) {
      // The root and path are joined as strings: the path operator / would discard the root when
      // its right side is absolute, and the fixture would land in the real /sys or /proc. The
      // parent directories must exist before the file can be created.
      std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
      TestWriteFile(root + path, content);
    };
    // An empty text leaves the file out altogether instead of writing an empty one, which is how
    // the layouts without a group file or mount table come about.
    if (!layout.groups.empty()) write("/proc/self/cgroup", layout.groups);
    if (!layout.mountInfo.empty()) write("/proc/self/mountinfo", layout.mountInfo);
    for (const auto& [path, content] : layout.files) write(path, content);
    // A failed EXPECT_EQ does not leave the loop, so the tree is still removed and the remaining
    // layouts still run.
    EXPECT_EQ(MachineGroupMemoryLimit(root), layout.limit);
    std::filesystem::remove_all(root);
  }
}

TEST(MemoryBudget, TakesOnlyWhatIsLeftOfBothKinds) {
  MemoryBudget budget{1000, 100, 200};
  // Each of these two requests is one byte over a single kind and asks nothing of the other, so
  // either kind alone must be enough to refuse.
  EXPECT_FALSE(MemoryBudgetTake(budget, 101, 0));
  EXPECT_FALSE(MemoryBudgetTake(budget, 0, 201));
  // A refused request takes nothing, not even from the kind that had room.
  EXPECT_EQ(budget.residentBytes, 100u);
  EXPECT_EQ(budget.addressBytes, 200u);
  // This leaves 100 - 60 = 40 resident and 200 - 150 = 50 address bytes.
  EXPECT_TRUE(MemoryBudgetTake(budget, 60, 150));
  EXPECT_EQ(MemoryBudgetLeft(budget), 40u);
  // Taking exactly what remains of both kinds is allowed.
  EXPECT_TRUE(MemoryBudgetTake(budget, 40, 50));
  EXPECT_EQ(MemoryBudgetLeft(budget), 0u);
  // An unlimited kind stays so, however much is taken.
  MemoryBudget unlimited = MEMORY_BUDGET_UNLIMITED;
  // The two requests add up to SIZE_MAX - 1, so plain subtraction would leave 1 instead of
  // SIZE_MAX.
  EXPECT_TRUE(MemoryBudgetTake(unlimited, SIZE_MAX / 2, SIZE_MAX / 2));
  EXPECT_TRUE(MemoryBudgetTake(unlimited, SIZE_MAX / 2, SIZE_MAX / 2));
  EXPECT_EQ(MemoryBudgetLeft(unlimited), SIZE_MAX);
}

TEST(MemoryBudgetOfMachine, LeavesLessThanTheMachineHas) {
  // These figures come from the machine running the test, so only relations between them can be
  // checked.
  const MemoryBudget budget = MemoryBudgetOfMachine();
  EXPECT_GT(budget.machineBytes, 16 * MIB);
  // The comparison is strict: some of the machine's memory must be held back even where no group
  // limit applies.
  EXPECT_LT(MemoryBudgetLeft(budget), budget.machineBytes);
  EXPECT_GT(MachineThreadReserve(), 0u);
}

#ifdef __linux__
// The value of the line that starts with key in one of /proc's files, or "" when there is none.
std::string procValue(const char* path, const std::string& key) {
  // A file that cannot be opened fails the first getline, so it gives "" just as a missing key
  // does.
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    // The key must include its colon, or a longer name with the same beginning would match too.
    // The blanks after the colon stay in the result; std::stoi and std::stoull skip them.
    if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
  }
  return "";
}

// "0-3,8,10-11" counts 7.
int countedList(const std::string& list) {
  int count = 0;
  std::istringstream ranges(list);
  for (std::string range; std::getline(ranges, range, ',');) {
    const size_t dash = range.find('-');
    // std::stoi stops at the dash, so "10-11" gives 11 - 10 + 1 = 2. With 4 for "0-3" and 1 for
    // "8", the sum is 7.
    count += dash == std::string::npos ? 1 : std::stoi(range.substr(dash + 1)) - std::stoi(range) + 1;
  }
  return count;
}

TEST(MachineFacts, AgreeWithWhatTheKernelShows) {
  const int allowed = countedList(procValue("/proc/self/status", "Cpus_allowed_list:"));
  // A missing line gives an empty list and a count of 0, which ends the test here.
  ASSERT_GT(allowed, 0);
  EXPECT_EQ(MachineAllowedCores(), allowed);
  // The process may be confined to some of the hardware threads, so equality cannot be expected.
  EXPECT_GE(MachineHardwareThreads(), allowed);
  const std::string total = procValue("/proc/meminfo", "MemTotal:");
  // std::stoull throws on an empty string, so this has to stop the test first.
  ASSERT_FALSE(total.empty());
  // The kernel's kB here means 1024 bytes: "16384000 kB" stands for 16777216000. Parsing stops at
  // the unit.
  EXPECT_EQ(MachinePhysicalBytes(), std::stoull(total) * 1024);
  EXPECT_GT(MachinePageBytes(), 0u);
}
#endif

}  // namespace
