// What the memory budget asks of the system, in machine_posix.cpp or machine_windows.cpp. Private
// to platform/.
#pragma once

#include <cstdint>

inline constexpr uint64_t MACHINE_MIB = 1024 * 1024;

// What limits this process's memory besides the physical memory, and what it uses now, in bytes.
struct MachineUse {
  uint64_t groupLimit;    // the control groups' (MACHINE_UNLIMITED for none)
  uint64_t addressSpace;  // RLIMIT_AS (MACHINE_UNLIMITED for none)
  uint64_t usedAddress;
  uint64_t usedResident;
};

MachineUse MachineUseOfSystem();
