#include "platform/machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>


#include "platform/machine_system.h"

namespace {

// What nobody counts: the standard streams' buffers, the reader's, small records, the libraries'
// own allocations, a save's row buffers.
constexpr uint64_t MARGIN_BYTES = 16 * MACHINE_MIB;
// A 32-bit process has this much address space to use, limit or not.
constexpr uint64_t ADDRESS_SPACE_32_BIT = 2048 * MACHINE_MIB;
constexpr uint64_t PHYSICAL_UNKNOWN = 1024 * MACHINE_MIB;

uint64_t least(uint64_t a, uint64_t b) { return a < b ? a : b; }

size_t toSize(uint64_t bytes) {
  return bytes > static_cast<uint64_t>(SIZE_MAX) ? SIZE_MAX : static_cast<size_t>(bytes);
}

std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream stream(text);
  while (std::getline(stream, part, separator)) parts.push_back(part);
  return parts;
}

bool contains(const std::vector<std::string>& words, const char* word) {
  for (const std::string& each : words) {
    if (each == word) return true;
  }
  return false;
}

// A limit file's value: a positive count of bytes, else (cgroup v2's "max", garbage, nothing)
// no limit.
uint64_t limitIn(const std::string& path) {
  std::ifstream file(path);
  std::string text;
  if (!(file >> text) || text.empty() || text.size() > 20) return MACHINE_UNLIMITED;
  for (const char c : text) {
    if (c < '0' || c > '9') return MACHINE_UNLIMITED;
  }
  const unsigned long long bytes = std::strtoull(text.c_str(), nullptr, 10);
  return bytes > 0 ? static_cast<uint64_t>(bytes) : MACHINE_UNLIMITED;
}

// mountinfo writes space, tab, newline and backslash in a path as \ and three octal digits.
std::string unescaped(const std::string& field) {
  std::string path;
  for (size_t i = 0; i < field.size(); ++i) {
    const bool isOctal = field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
                         field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
                         field[i + 3] >= '0' && field[i + 3] <= '7';
    if (isOctal) {
      path += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      path += field[i];
    }
  }
  return path;
}

// A mounted control-group hierarchy: the group at its root and where that root is.
struct GroupMount {
  std::string groupRoot;   // as /proc/self/cgroup names groups
  std::string mountPoint;
};

// The mounts of the memory controller's hierarchy: cgroup2 for v2 (isVersion2), else the cgroup
// mounts whose options name the memory controller.
std::vector<GroupMount> memoryMounts(const std::string& root, bool isVersion2) {
  std::vector<GroupMount> mounts;
  for (const std::string& line : linesOf(root + "/proc/self/mountinfo")) {
    const std::vector<std::string> fields = split(line, ' ');
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    // id, parent, device, root, mount point, options, optional fields, "-", type, source, options
    if (dash + 1 >= fields.size()) continue;
    const std::string& type = fields[dash + 1];
    const bool isMemory = isVersion2 ? type == "cgroup2"
                                     : type == "cgroup" && dash + 3 < fields.size() &&
                                           contains(split(fields[dash + 3], ','), "memory");
    if (isMemory) mounts.push_back(GroupMount{unescaped(fields[3]), unescaped(fields[4])});
  }
  if (mounts.empty()) {
    // No mount table: the usual places.
    mounts.push_back(GroupMount{"/", isVersion2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory"});
  }
  return mounts;
}

// The least limit of group and the groups above it, as far up as the mount shows them.
uint64_t leastUpFrom(const std::string& root, const GroupMount& mount, const std::string& group,
                     const char* limitFile) {
  std::string below;  // the group's path below the mount's root, "" for the root itself
  if (mount.groupRoot == "/") {
    below = group == "/" ? "" : group;
  } else if (group == mount.groupRoot) {
    below = "";
  } else if (group.compare(0, mount.groupRoot.size() + 1, mount.groupRoot + "/") == 0) {
    below = group.substr(mount.groupRoot.size());
  } else {
    return MACHINE_UNLIMITED;  // the mount shows another part of the hierarchy
  }
  // The kernel shows a group outside the namespace's root with "/.." in front: not mounted here.
  if (below.find("/..") != std::string::npos) return MACHINE_UNLIMITED;
  while (!below.empty() && below.back() == '/') below.pop_back();
  uint64_t limit = MACHINE_UNLIMITED;
  for (;;) {
    limit = least(limit, limitIn(root + mount.mountPoint + below + "/" + limitFile));
    if (below.empty()) return limit;
    below.erase(below.rfind('/'));
  }
}

size_t leftAfter(uint64_t limit, uint64_t used) {
  if (limit == MACHINE_UNLIMITED) return SIZE_MAX;
  return limit > used + MARGIN_BYTES ? toSize(limit - used - MARGIN_BYTES) : 0;
}

}  // namespace

uint64_t MachineGroupMemoryLimit(const std::string& root) {
  uint64_t limit = MACHINE_UNLIMITED;
  const std::vector<std::string> groups = linesOf(root + "/proc/self/cgroup");
  if (groups.empty()) return limitIn(root + "/sys/fs/cgroup/memory.max");
  for (const std::string& line : groups) {
    // hierarchy:controllers:path, the path itself possibly holding colons
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string group = line.substr(second + 1);
    if (group.empty() || group[0] != '/') continue;
    const bool isVersion2 = controllers.empty() && line.compare(0, first, "0") == 0;
    if (!isVersion2 && !contains(split(controllers, ','), "memory")) continue;
    const char* limitFile = isVersion2 ? "memory.max" : "memory.limit_in_bytes";
    for (const GroupMount& mount : memoryMounts(root, isVersion2)) {
      limit = least(limit, leastUpFrom(root, mount, group, limitFile));
    }
  }
  return limit;
}

MemoryBudget MemoryBudgetOfMachine() {
  const uint64_t physicalBytes = MachinePhysicalBytes();
  const uint64_t physical = physicalBytes > 0 ? physicalBytes : PHYSICAL_UNKNOWN;
  const MachineUse use = MachineUseOfSystem();
  uint64_t addressSpace = use.addressSpace;
  if (sizeof(void*) < 8) addressSpace = least(addressSpace, ADDRESS_SPACE_32_BIT);
  const uint64_t resident = least(physical, use.groupLimit);
  MemoryBudget budget;
  budget.machineBytes = toSize(least(resident, addressSpace));
  budget.residentBytes = leftAfter(resident, use.usedResident);
  budget.addressBytes = leftAfter(addressSpace, use.usedAddress);
  return budget;
}

bool MemoryBudgetTake(MemoryBudget& budget, size_t residentBytes, size_t addressBytes) {
  if (residentBytes > budget.residentBytes || addressBytes > budget.addressBytes) return false;
  // An unlimited kind stays unlimited.
  if (budget.residentBytes != SIZE_MAX) budget.residentBytes -= residentBytes;
  if (budget.addressBytes != SIZE_MAX) budget.addressBytes -= addressBytes;
  return true;
}

bool MachineHasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool MachineHasAvx512() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx512f");
#else
  return false;
#endif
}

int MachineHardwareThreads() { return static_cast<int>(std::thread::hardware_concurrency()); }
