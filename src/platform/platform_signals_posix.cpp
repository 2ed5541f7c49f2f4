#include "platform/platform_signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "platform/platform_pending.h"
#include "platform/platform_signals_system.h"

namespace {

constexpr char INTERRUPTED_LINE[] = "\ninterrupted\n";
const int HANDLED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ};

// The mask a PendingChange restores; changes do not nest.
thread_local sigset_t maskBeforeChange;

sigset_t handledSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signalNumber : HANDLED_SIGNALS) sigaddset(&signals, signalNumber);
  return signals;
}

void writeAll(int descriptor, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t written = write(descriptor, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

// Ends the process as the signal's default action does (status 128 + number to a shell).
[[noreturn]] void endAsTheSignalWould(int signalNumber) {
  struct sigaction original {};
  original.sa_handler = SIG_DFL;
  sigemptyset(&original.sa_mask);
  sigaction(signalNumber, &original, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signalNumber);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signalNumber);
  _exit(128 + signalNumber);  // a signal whose default action does not end the process
}

extern "C" void signalHandler(int signalNumber) {
  bool isHandled = false;
  for (const int handled : HANDLED_SIGNALS) isHandled = isHandled || handled == signalNumber;
  if (!isHandled) return;
  // Take the pending name over once no save is changing it; a second handler, on another thread,
  // waits for the first to end the process.
  std::atomic<int>& state = pendingTemporary.state;
  int seen = state.load();
  for (;;) {
    if (seen == ENDING) {
      for (;;) pause();
    }
    if (seen == CHANGING) {
      seen = state.load();
      continue;
    }
    if (state.compare_exchange_weak(seen, ENDING)) break;
  }
  if (seen == TEMPORARY_PENDING) unlink(pendingTemporary.path);
  const char* line = platformSignalLine;
  if (line != nullptr) {
    writeAll(STDERR_FILENO, line, std::strlen(line));
    endAsTheSignalWould(signalNumber);
  }
  if (signalNumber == SIGINT) {
    writeAll(STDOUT_FILENO, INTERRUPTED_LINE, sizeof(INTERRUPTED_LINE) - 1);
    _exit(0);
  }
  endAsTheSignalWould(signalNumber);
}

extern "C" void endQuietly(int) { _exit(0); }

// Passes a termination request on as an interrupt, to whichever thread does not hold it off.
extern "C" void interruptSelf(int) { kill(getpid(), SIGINT); }

void installPlain(int signalNumber, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signalNumber, &action, nullptr);
}

}  // namespace

// The handled signals are held off in this thread and the state is CHANGING until the hold ends.
PendingChange::PendingChange() {
  const sigset_t signals = handledSignals();
  sigprocmask(SIG_BLOCK, &signals, &maskBeforeChange);
  int seen = pendingTemporary.state.load();
  while (!pendingTemporary.state.compare_exchange_weak(seen, CHANGING)) {
    if (seen == ENDING) {
      for (;;) pause();
    }
  }
  isPending = seen == TEMPORARY_PENDING;
}

PendingChange::~PendingChange() {
  pendingTemporary.state.store(isPending ? TEMPORARY_PENDING : NOTHING_PENDING);
  sigprocmask(SIG_SETMASK, &maskBeforeChange, nullptr);
}

void PlatformSignalsInstallHandlers() {
  struct sigaction action {};
  action.sa_handler = signalHandler;
  action.sa_mask = handledSignals();  // one handler at a time on a thread
  for (const int signalNumber : HANDLED_SIGNALS) {
    struct sigaction current {};
    sigaction(signalNumber, nullptr, &current);
    // An interrupt is always handled; the others keep being ignored where the caller said so.
    if (signalNumber != SIGINT && current.sa_handler == SIG_IGN) continue;
    sigaction(signalNumber, &action, nullptr);
  }
}

void PlatformHoldSignalsOffThisThread() {
  const sigset_t signals = handledSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void PlatformInstallRankHandlers(bool isFirstRank) {
  if (isFirstRank) {
    PlatformInstallInterruptHandler();
    installPlain(SIGTERM, interruptSelf);
  } else {
    installPlain(SIGINT, endQuietly);
    installPlain(SIGTERM, endQuietly);
  }
}

void PlatformRestoreInterruptDefaults() {
  installPlain(SIGINT, SIG_DFL);
  installPlain(SIGTERM, SIG_DFL);
}
