/*
 * Answers the memory, core and stack questions on POSIX systems through sysconf, getrlimit,
 * sched_getaffinity and /proc. MachineUseOfSystem joins the control-group limit, kept from its
 * first call, with the address-space limit and the current usage, both read afresh each time. A
 * question the system leaves unanswered yields 0, MACHINE_UNLIMITED or a fallback size, not an
 * error.
 */
#include "platform/machine.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/machine_system.h"

namespace {

// The process's address space and resident memory now, in bytes.
void processUsage(uint64_t& address, uint64_t& resident) {
  address = resident = 0;
  unsigned long long addressPages = 0;
  unsigned long long residentPages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    // The first two fields of statm are the total and the resident size, in pages. A file that
    // does not open or parse leaves both at 0, so the process then seems to use nothing.
    if (std::fscanf(statm, "%llu %llu", &addressPages, &residentPages) != 2) {
      addressPages = residentPages = 0;
    }
    std::fclose(statm);
  }
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pageSize <= 0) return;
  address = addressPages * static_cast<uint64_t>(pageSize);
  resident = residentPages * static_cast<uint64_t>(pageSize);
}

}  // namespace

MachineUse MachineUseOfSystem() {
  MachineUse use{};
  // Read once: the files take a while to go through, and a run keeps its group.
  static const uint64_t group = MachineGroupMemoryLimit("/");
  use.groupLimit = group;
  use.addressSpace = MACHINE_UNLIMITED;
  rlimit limit{};
  // The soft limit is the one the kernel enforces, so rlim_max plays no part.
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    use.addressSpace = static_cast<uint64_t>(limit.rlim_cur);
  }
  processUsage(use.usedAddress, use.usedResident);
  return use;
}

uint64_t MachinePhysicalBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

uint64_t MachinePageBytes() {
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  return pageSize > 0 ? static_cast<uint64_t>(pageSize) : 0;
}

int MachineAllowedCores() {
#if defined(__linux__)
  cpu_set_t allowed;
  // Pid 0 asks for the calling thread's mask. A cpu_set_t smaller than the kernel's mask makes the
  // call fail, which ends in 0.
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) return CPU_COUNT(&allowed);
#endif
  return 0;
}

size_t MachineThreadReserve() {
  size_t stack = 0;
  size_t guard = 0;
#if defined(__GLIBC__)
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) == 0) {
    if (pthread_attr_getstacksize(&attributes, &stack) != 0) stack = 0;
    if (pthread_attr_getguardsize(&attributes, &guard) != 0) guard = 0;
    pthread_attr_destroy(&attributes);
  }
#endif
  // Without glibc the guard stays 0, so an unlimited stack limit gives 8 * 1048576 = 8388608 bytes
  // in all.
  if (stack == 0) {
    rlimit limit{};
    stack = getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                ? static_cast<size_t>(limit.rlim_cur)
                : static_cast<size_t>(8 * MACHINE_MIB);
  }
  return stack + guard;
}

size_t MachineHeapReserve() {
#if defined(__GLIBC__)
  // Twice the largest threshold above which allocations get a mapping of their own.
  return static_cast<size_t>(sizeof(long) >= 8 ? 64 * MACHINE_MIB : 1 * MACHINE_MIB);
#else
  return 0;
#endif
}

void MachineLimitHeaps(int heaps) {
#if defined(__GLIBC__)
  if (heaps > 0) mallopt(M_ARENA_MAX, heaps);
#else
  (void)heaps;
#endif
}
