#include "driver/platform.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr char INTERRUPTED_LINE[] = "\ninterrupted\n";
constexpr int CREATE_ATTEMPTS = 100;
// Twelve letters or digits, about 62 bits: nobody can guess the name in time to plant a file or
// a link there; a name that is taken all the same is simply passed over.
constexpr int TEMPORARY_RANDOM_LETTERS = 12;
constexpr int LINK_HOPS_MAX = 40;  // as many as the system itself follows

// The line other programs write on a signal; nullptr for the renderer's own behaviour.
const char* volatile signalLine = nullptr;

// The temporary file of the save in progress, for a handler to remove. The name changes only
// while the state is CHANGING, which the saving thread alone sets, with the signals held off in
// that thread; a handler takes the state over (ENDING) once it is settled.
enum PendingState : int { NOTHING_PENDING, TEMPORARY_PENDING, CHANGING, ENDING };
std::atomic<int> pendingState{NOTHING_PENDING};
static_assert(std::atomic<int>::is_always_lock_free, "the handlers read the state lock-free");
std::string pendingName;
const char* pendingPath = nullptr;

uint64_t mixed(uint64_t value) {  // splitmix64's finaliser
  value += 0x9E3779B97F4A7C15ull;
  value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
  value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
  return value ^ (value >> 31);
}

uint64_t randomBits() {
  try {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ static_cast<uint64_t>(device());
  } catch (...) {
    // No system source: the clock and a counter still make names no other run repeats.
    static uint64_t counter = 0;
    const auto now = std::chrono::high_resolution_clock::now().time_since_epoch().count();
    return mixed(static_cast<uint64_t>(now) ^ mixed(++counter) ^
                 reinterpret_cast<uintptr_t>(&counter));
  }
}

// Lower case and digits only: Windows does not tell names apart by case.
std::string temporaryName(const std::string& directory) {
  static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  constexpr uint64_t LETTER_COUNT = sizeof(LETTERS) - 1;
  uint64_t bits = randomBits();
  std::string name = directory + PLATFORM_TEMPORARY_PREFIX;
  for (int i = 0; i < TEMPORARY_RANDOM_LETTERS; ++i) {
    name += LETTERS[bits % LETTER_COUNT];
    bits /= LETTER_COUNT;
  }
  return name + PLATFORM_TEMPORARY_SUFFIX;
}

bool isSeparator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\' || c == ':';
#else
  return c == '/';
#endif
}

// The directory part of a path with its final separator, or "" for a name alone.
std::string directoryOf(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && !isSeparator(path[end - 1])) --end;
  return path.substr(0, end);
}

bool failWith(PlatformSave& save, const char* action, const std::string& reason) {
  save.failedAction = action;
  save.reason = reason;
  return false;
}

std::FILE* unbufferedStream(std::FILE* file) {
  if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

#ifdef _WIN32

// The C runtime calls the handler on a thread of its own while the render goes on, so the handler
// waits for the pending name and its file to settle instead of holding the main thread off.
SRWLOCK pendingLock = SRWLOCK_INIT;

void __cdecl signalHandler(int signalNumber) {
  if (signalNumber != SIGINT) return;
  AcquireSRWLockExclusive(&pendingLock);  // never released: the process ends here
  if (pendingState.load() == TEMPORARY_PENDING) DeleteFileA(pendingPath);  // opened with delete sharing
  const char* line = signalLine;
  if (line == nullptr) {
    _write(1, INTERRUPTED_LINE, sizeof(INTERRUPTED_LINE) - 1);
    _exit(0);
  }
  _write(2, line, static_cast<unsigned>(std::strlen(line)));
  _exit(1);
}

void installHandlers() { std::signal(SIGINT, signalHandler); }

// The saving thread's hold on the pending name.
struct PendingChange {
  bool isPending;
  PendingChange() {
    AcquireSRWLockExclusive(&pendingLock);
    isPending = pendingState.load() == TEMPORARY_PENDING;
  }
  ~PendingChange() {
    pendingState.store(isPending ? TEMPORARY_PENDING : NOTHING_PENDING);
    ReleaseSRWLockExclusive(&pendingLock);
  }
  PendingChange(const PendingChange&) = delete;
  PendingChange& operator=(const PendingChange&) = delete;
};

std::string systemReason(DWORD code) {
  char text[256];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, 0, text, sizeof(text), nullptr);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                        text[length - 1] == '.' || text[length - 1] == ' ')) {
    --length;
  }
  if (length == 0) return "error " + std::to_string(code);
  return std::string(text, length);
}

std::FILE* streamOfHandle(HANDLE handle) {
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (descriptor < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = _fdopen(descriptor, "wb");
  if (file == nullptr) _close(descriptor);
  return file;
}

bool beginSave(const std::string& outputPath, PlatformSave& save) {
  save.path = outputPath;
  const DWORD attributes = GetFileAttributesA(outputPath.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return failWith(save, "create", std::strerror(EISDIR));
  }
  const std::string directory = directoryOf(outputPath);
  for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
    std::string name = temporaryName(directory);
    PendingChange change;
    HANDLE handle = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      if (error != ERROR_ACCESS_DENIED) return failWith(save, "create", systemReason(error));
      break;  // the directory takes no new file: write in place
    }
    save.file = unbufferedStream(streamOfHandle(handle));
    if (save.file == nullptr) {
      DeleteFileA(name.c_str());
      return failWith(save, "create", std::strerror(errno));
    }
    pendingName = name;
    pendingPath = pendingName.c_str();
    change.isPending = true;
    save.temporaryPath = std::move(name);
    return true;
  }
  save.file = unbufferedStream(std::fopen(outputPath.c_str(), "wb"));
  if (save.file == nullptr) return failWith(save, "create", std::strerror(errno));
  return true;
}

bool replaceFile(const std::string& from, const std::string& to, std::string& reason) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return true;
  reason = systemReason(GetLastError());
  return false;
}

void removeFile(const std::string& name) { DeleteFileA(name.c_str()); }

#else

const int HANDLED_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ};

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
  int seen = pendingState.load();
  for (;;) {
    if (seen == ENDING) {
      for (;;) pause();
    }
    if (seen == CHANGING) {
      seen = pendingState.load();
      continue;
    }
    if (pendingState.compare_exchange_weak(seen, ENDING)) break;
  }
  if (seen == TEMPORARY_PENDING) unlink(pendingPath);
  const char* line = signalLine;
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

void installHandlers() {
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

// The saving thread's hold on the pending name: the handled signals are held off in this thread
// and the state is CHANGING until the hold ends. When a handler has already taken over, the
// process is ending: the thread waits for that.
struct PendingChange {
  sigset_t previous;
  bool isPending;
  PendingChange() {
    const sigset_t signals = handledSignals();
    sigprocmask(SIG_BLOCK, &signals, &previous);
    int seen = pendingState.load();
    while (!pendingState.compare_exchange_weak(seen, CHANGING)) {
      if (seen == ENDING) {
        for (;;) pause();
      }
    }
    isPending = seen == TEMPORARY_PENDING;
  }
  ~PendingChange() {
    pendingState.store(isPending ? TEMPORARY_PENDING : NOTHING_PENDING);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
  }
  PendingChange(const PendingChange&) = delete;
  PendingChange& operator=(const PendingChange&) = delete;
};

// Follows symbolic links from path to the first name that is not one, relative targets from the
// directory of the link; exists tells whether a file stands there and status describes it.
bool followLinks(const std::string& path, std::string& target, struct stat& status, bool& exists,
                 int& error) {
  target = path;
  for (int hops = 0; hops <= LINK_HOPS_MAX; ++hops) {
    if (lstat(target.c_str(), &status) != 0) {
      exists = false;
      if (errno == ENOENT) return true;  // a new file, or a dangling link's target
      error = errno;
      return false;
    }
    exists = true;
    if (!S_ISLNK(status.st_mode)) return true;
    std::string link(static_cast<size_t>(status.st_size) + 1, '\0');
    const ssize_t length = readlink(target.c_str(), link.data(), link.size());
    if (length < 0) {
      error = errno;
      return false;
    }
    if (static_cast<size_t>(length) >= link.size()) continue;  // changed meanwhile: read again
    link.resize(static_cast<size_t>(length));
    target = link[0] == '/' ? link : directoryOf(target) + link;
  }
  error = ELOOP;
  return false;
}

// The old file's owner where the system allows it (root, or a group of one's own), then its mode.
void keepOwnerAndMode(int descriptor, const struct stat& old) {
  if (fchown(descriptor, old.st_uid, old.st_gid) != 0 &&
      fchown(descriptor, static_cast<uid_t>(-1), old.st_gid) != 0) {
    // Neither: the file belongs to whoever saves, as any new file does.
  }
  if (fchmod(descriptor, old.st_mode & 07777) != 0) {
    // The usual mode of a new file stays.
  }
}

std::FILE* openDirectly(const std::string& path) {
  const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (descriptor < 0) return nullptr;
  std::FILE* file = fdopen(descriptor, "wb");
  if (file == nullptr) close(descriptor);
  return unbufferedStream(file);
}

bool beginSave(const std::string& outputPath, PlatformSave& save) {
  struct stat status {};
  bool exists = false;
  int error = 0;
  if (!followLinks(outputPath, save.path, status, exists, error)) {
    return failWith(save, "create", std::strerror(error));
  }
  const bool isRegular = exists && S_ISREG(status.st_mode);
  if (exists && S_ISDIR(status.st_mode)) return failWith(save, "create", std::strerror(EISDIR));
  if (exists && !isRegular) {
    save.file = openDirectly(save.path);
    return save.file != nullptr || failWith(save, "create", std::strerror(errno));
  }
  // A file an in-place write could not open stays as it is.
  if (isRegular && faccessat(AT_FDCWD, save.path.c_str(), W_OK, AT_EACCESS) != 0) {
    return failWith(save, "create", std::strerror(errno));
  }

  const std::string directory = directoryOf(save.path);
  for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
    std::string name = temporaryName(directory);
    PendingChange change;
    pendingName = name;
    pendingPath = pendingName.c_str();
    change.isPending = true;
    // O_EXCL also refuses a symbolic link of that name, dangling or not.
    const int descriptor = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                isRegular ? 0600 : 0666);
    if (descriptor < 0) {
      error = errno;
      change.isPending = false;
      pendingPath = nullptr;
      if (error == EEXIST) continue;
      if (error == EACCES || error == EPERM || error == EROFS) break;  // write in place
      return failWith(save, "create", std::strerror(error));
    }
    if (isRegular) keepOwnerAndMode(descriptor, status);
    save.file = unbufferedStream(fdopen(descriptor, "wb"));
    if (save.file == nullptr) {
      error = errno;
      close(descriptor);
      unlink(name.c_str());
      change.isPending = false;
      pendingPath = nullptr;
      return failWith(save, "create", std::strerror(error));
    }
    save.temporaryPath = std::move(name);
    return true;
  }
  if (error == EEXIST) return failWith(save, "create", std::strerror(error));
  save.file = openDirectly(save.path);
  return save.file != nullptr || failWith(save, "create", std::strerror(errno));
}

bool replaceFile(const std::string& from, const std::string& to, std::string& reason) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  reason = std::strerror(errno);
  return false;
}

void removeFile(const std::string& name) { unlink(name.c_str()); }

#endif

// Removes the temporary and forgets it, within the caller's hold.
void discardPending(PendingChange& change, const std::string& temporaryPath) {
  removeFile(temporaryPath);
  change.isPending = false;
  pendingPath = nullptr;
}

}  // namespace

void PlatformInstallInterruptHandler() {
  signalLine = nullptr;
  installHandlers();
}

void PlatformInstallSignalLine(const char* line) {
  signalLine = line;
  installHandlers();
}

void PlatformHoldSignalsOffThisThread() {
#ifndef _WIN32
  const sigset_t signals = handledSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif
}

std::string PlatformSaveFailure(const PlatformSave& save) {
  return std::string("cannot ") + (save.failedAction != nullptr ? save.failedAction : "save") +
         " '" + save.outputPath + "': " + save.reason;
}

bool PlatformSaveBegin(const std::string& outputPath, PlatformSave& save) {
  save = PlatformSave{};
  save.outputPath = outputPath;
  return beginSave(outputPath, save);
}

bool PlatformSaveCommit(PlatformSave& save) {
  std::FILE* file = save.file;
  save.file = nullptr;
  if (save.temporaryPath.empty()) {
    return std::fclose(file) == 0 || failWith(save, "close", std::strerror(errno));
  }
  if (std::fclose(file) != 0) {
    const int error = errno;
    PendingChange change;
    discardPending(change, save.temporaryPath);
    return failWith(save, "close", std::strerror(error));
  }
  PendingChange change;
  std::string reason;
  const bool isReplaced = replaceFile(save.temporaryPath, save.path, reason);
  if (!isReplaced) {
    discardPending(change, save.temporaryPath);
    return failWith(save, "replace", reason);
  }
  change.isPending = false;
  pendingPath = nullptr;
  return true;
}

void PlatformSaveAbandon(PlatformSave& save) {
  std::FILE* file = save.file;
  save.file = nullptr;
  if (save.temporaryPath.empty()) {
    if (file != nullptr) std::fclose(file);
    return;
  }
  PendingChange change;
  if (file != nullptr) std::fclose(file);
  discardPending(change, save.temporaryPath);
}

bool PlatformIsTerminal(std::FILE* stream) {
#ifdef _WIN32
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}

#ifndef _WIN32
#include <sys/ioctl.h>
#endif

int PlatformTerminalColumns(std::FILE* stream) {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  const HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (console == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console, &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
#else
  winsize size{};
  if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
#endif
}
