#include "platform/platform_signals.h"

#include <io.h>
#include <process.h>
#include <windows.h>

#include <csignal>
#include <cstring>

#include "platform/platform_pending.h"
#include "platform/platform_signals_system.h"

namespace {

constexpr char INTERRUPTED_LINE[] = "\ninterrupted\n";

// The C runtime calls the handler on a thread of its own while the render goes on, so the handler
// waits for the pending name and its file to settle instead of holding the main thread off.
SRWLOCK pendingLock = SRWLOCK_INIT;

void __cdecl signalHandler(int signalNumber) {
  if (signalNumber != SIGINT) return;
  AcquireSRWLockExclusive(&pendingLock);  // never released: the process ends here
  if (pendingTemporary.state.load() == TEMPORARY_PENDING) {
    DeleteFileA(pendingTemporary.path);  // opened with delete sharing
  }
  const char* line = platformSignalLine;
  if (line == nullptr) {
    _write(1, INTERRUPTED_LINE, sizeof(INTERRUPTED_LINE) - 1);
    _exit(0);
  }
  _write(2, line, static_cast<unsigned>(std::strlen(line)));
  _exit(1);
}

}  // namespace

PendingChange::PendingChange() {
  AcquireSRWLockExclusive(&pendingLock);
  isPending = pendingTemporary.state.load() == TEMPORARY_PENDING;
}

PendingChange::~PendingChange() {
  pendingTemporary.state.store(isPending ? TEMPORARY_PENDING : NOTHING_PENDING);
  ReleaseSRWLockExclusive(&pendingLock);
}

void PlatformSignalsInstallHandlers() { std::signal(SIGINT, signalHandler); }

void PlatformHoldSignalsOffThisThread() {}
