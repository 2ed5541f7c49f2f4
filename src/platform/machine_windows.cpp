#include "platform/machine.h"

#include <windows.h>


#include "platform/machine_system.h"

// No control groups, no address-space limit, and nothing counted as used already.
MachineUse MachineUseOfSystem() { return MachineUse{MACHINE_UNLIMITED, MACHINE_UNLIMITED, 0, 0}; }

uint64_t MachinePhysicalBytes() {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof(status);
  return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

uint64_t MachinePageBytes() {
  SYSTEM_INFO information;
  GetSystemInfo(&information);
  return information.dwPageSize;
}

int MachineAllowedCores() { return 0; }

size_t MachineThreadReserve() {
  return static_cast<size_t>(2 * MACHINE_MIB);  // the stack the toolchain's threads reserve
}

// The C runtime's heap is one for every thread.
size_t MachineHeapReserve() { return 0; }

void MachineLimitHeaps(int) {}
