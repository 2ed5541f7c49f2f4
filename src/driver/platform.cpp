#include "driver/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

constexpr char INTERRUPTED_LINE[] = "\ninterrupted\n";
constexpr int CREATE_ATTEMPTS = 100;

// The temporary file of the save in progress, for the interrupt handler to remove. The name is
// changed only under an InterruptGuard, while the handler cannot run or must wait, and read by it
// through a plain pointer.
std::string pendingName;
const char* volatile pendingPath = nullptr;

std::string temporaryName(const std::string& outputPath, int attempt) {
#ifdef _WIN32
  const long processId = static_cast<long>(_getpid());
#else
  const long processId = static_cast<long>(getpid());
#endif
  return outputPath + "." + std::to_string(processId) + "-" + std::to_string(attempt) + ".tmp";
}

#ifdef _WIN32

// The C runtime calls the handler on a thread of its own while the render goes on, so the handler
// waits for the pending name and its file to settle instead of holding the main thread off.
SRWLOCK pendingLock = SRWLOCK_INIT;

void __cdecl sigintHandler(int signalNumber) {
  if (signalNumber != SIGINT) return;
  AcquireSRWLockExclusive(&pendingLock);  // never released: the process ends here
  const char* path = pendingPath;
  if (path != nullptr) DeleteFileA(path);  // the file was opened with delete sharing
  _write(1, INTERRUPTED_LINE, sizeof(INTERRUPTED_LINE) - 1);
  _exit(0);
}

struct InterruptGuard {
  InterruptGuard() { AcquireSRWLockExclusive(&pendingLock); }
  ~InterruptGuard() { ReleaseSRWLockExclusive(&pendingLock); }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
};

std::FILE* openExclusive(const std::string& name, bool& isTaken) {
  HANDLE handle = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    isTaken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
    return nullptr;
  }
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (descriptor < 0) {
    CloseHandle(handle);
    DeleteFileA(name.c_str());
    return nullptr;
  }
  std::FILE* file = _fdopen(descriptor, "wb");
  if (file == nullptr) {
    _close(descriptor);
    DeleteFileA(name.c_str());
  }
  return file;
}

bool replaceFile(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

void removeFile(const std::string& name) { DeleteFileA(name.c_str()); }

#else

extern "C" void sigintHandler(int signalNumber) {
  if (signalNumber != SIGINT) return;
  const char* path = pendingPath;
  if (path != nullptr) unlink(path);
  const ssize_t written = write(STDOUT_FILENO, INTERRUPTED_LINE, sizeof(INTERRUPTED_LINE) - 1);
  (void)written;
  _exit(0);
}

// Holds the interrupt off while the pending name and the file it names change together.
struct InterruptGuard {
  sigset_t previous;
  InterruptGuard() {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, &previous);
  }
  ~InterruptGuard() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
};

std::FILE* openExclusive(const std::string& name, bool& isTaken) {
  // O_EXCL also refuses a symbolic link of that name, dangling or not.
  const int descriptor = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (descriptor < 0) {
    isTaken = errno == EEXIST;
    return nullptr;
  }
  std::FILE* file = fdopen(descriptor, "wb");
  if (file == nullptr) {
    close(descriptor);
    unlink(name.c_str());
  }
  return file;
}

bool replaceFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

void removeFile(const std::string& name) { unlink(name.c_str()); }

#endif

void forgetPending() {
  pendingPath = nullptr;
  pendingName.clear();
}

}  // namespace

void PlatformInstallInterruptHandler() {
#ifdef _WIN32
  std::signal(SIGINT, sigintHandler);
#else
  struct sigaction action {};
  action.sa_handler = sigintHandler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
#endif
}

std::FILE* PlatformCreateTemporary(const std::string& outputPath, std::string& temporaryPath) {
  for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
    std::string name = temporaryName(outputPath, attempt);
    InterruptGuard guard;
    bool isTaken = false;
    std::FILE* file = openExclusive(name, isTaken);
    if (file == nullptr) {
      if (isTaken) continue;
      return nullptr;
    }
    // Unbuffered: the writers hand over large blocks and test each one where it is written.
    std::setvbuf(file, nullptr, _IONBF, 0);
    pendingName = name;
    pendingPath = pendingName.c_str();
    temporaryPath = std::move(name);
    return file;
  }
  return nullptr;
}

bool PlatformCloseTemporary(std::FILE* file) { return std::fclose(file) == 0; }

bool PlatformReplace(const std::string& temporaryPath, const std::string& outputPath) {
  InterruptGuard guard;
  const bool isReplaced = replaceFile(temporaryPath, outputPath);
  if (!isReplaced) removeFile(temporaryPath);
  forgetPending();
  return isReplaced;
}

void PlatformDiscardTemporary(std::FILE* file, const std::string& temporaryPath) {
  InterruptGuard guard;
  if (file != nullptr) std::fclose(file);
  removeFile(temporaryPath);
  forgetPending();
}
