// Machine: every fact of the machine the program asks, read from the system in one place: its
// cores and instruction sets, and how much memory this process may use, with the budget a run
// shares out of it.
//
// Memory: three limits apply, whichever is least: the physical memory; the memory limit of the
// process's control group and of every group above it (cgroup v2's memory.max, cgroup v1's
// memory.limit_in_bytes), where the kernel ends a process that goes past it; and the
// address-space limit (RLIMIT_AS, `ulimit -v`), where an allocation past it fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint64_t MACHINE_UNLIMITED = UINT64_MAX;

// ---- cores and instruction sets

// The hardware threads the system reports; 0 when it does not say.
int MachineHardwareThreads();

// How many cores the process may run on (its affinity mask); 0 where the system does not say.
int MachineAllowedCores();

// Whether the processor has AVX2, and AVX-512F; false on other processors.
bool MachineHasAvx2();
bool MachineHasAvx512();

// ---- memory

// The physical memory, in bytes; 0 when the system does not say.
uint64_t MachinePhysicalBytes();

// The size of a page of memory, in bytes; 0 when the system does not say.
uint64_t MachinePageBytes();

// The least memory limit of the process's control groups and their ancestors, read from the
// files under root (normally "/"): root/proc/self/cgroup names the process's group in each
// hierarchy, root/proc/self/mountinfo where each hierarchy is mounted (the mount points are
// taken under root as well). MACHINE_UNLIMITED where no group sets one or nothing can be read.
uint64_t MachineGroupMemoryLimit(const std::string& root);

// What the process may still take, in bytes.
struct MemoryBudget {
  size_t machineBytes;   // what the process may use in all: the least of the three limits
  size_t residentBytes;  // of memory in use (the physical and the control group's limits)
  size_t addressBytes;   // of address space reserved (RLIMIT_AS), stacks and all
  // What parts allocated later would like left: a part that only takes a share of what is left
  // (the index) leaves this much where it can; what a run cannot do without may take it.
  size_t wantedLaterBytes = 0;
};

// No limit at all: for tests and tools that measure nothing.
inline constexpr MemoryBudget MEMORY_BUDGET_UNLIMITED{SIZE_MAX, SIZE_MAX, SIZE_MAX, 0};

// The budget of this process now: each limit less what the process uses of that kind already
// and a margin for the small allocations nobody counts. The control groups are read at the
// first call only.
MemoryBudget MemoryBudgetOfMachine();

// Takes resident and address bytes from the budget; false, the budget unchanged, when either is
// more than it has left.
bool MemoryBudgetTake(MemoryBudget& budget, size_t residentBytes, size_t addressBytes);

// The least of what the budget has left of either kind.
inline size_t MemoryBudgetLeft(const MemoryBudget& budget) {
  return budget.residentBytes < budget.addressBytes ? budget.residentBytes : budget.addressBytes;
}

// The address space a thread started with the default attributes reserves: its stack and guard.
size_t MachineThreadReserve();

// The address space a heap of the C library's own for one more thread reserves (glibc gives
// threads such heaps, 64 MB each on 64-bit systems), or 0 where there are none to count.
size_t MachineHeapReserve();

// Lets the threads allocate from at most heaps heaps (the main one among them) from now on, so
// that the memory a run takes does not grow with its threads beyond what its budget holds: the
// threads share them, in turn. Call it before starting them; 0 leaves the C library's choice.
void MachineLimitHeaps(int heaps);
