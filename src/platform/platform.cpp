#include "platform/platform.h"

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

#include <climits>
#ifdef __linux__
#include <sys/vfs.h>
#endif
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

// What the first save would find, short of creating anything: the output is no directory, and
// the directory it goes in is one.
bool checkSave(const std::string& outputPath, PlatformSave& save) {
  save.path = outputPath;
  const DWORD attributes = GetFileAttributesA(outputPath.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return failWith(save, "create", std::strerror(EISDIR));
  }
  std::string directory = directoryOf(outputPath);
  if (directory.empty()) return true;
  // "dir\" names the directory as "dir"; "C:\" and "C:" stay as they are.
  if (directory.size() > 1 && directory.back() != ':' && directory[directory.size() - 2] != ':') {
    directory.pop_back();
  }
  const DWORD directoryAttributes = GetFileAttributesA(directory.c_str());
  if (directoryAttributes == INVALID_FILE_ATTRIBUTES) {
    return failWith(save, "create", systemReason(GetLastError()));
  }
  if ((directoryAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return failWith(save, "create", std::strerror(ENOTDIR));
  }
  return true;
}

bool replaceFile(const std::string& from, const std::string& to, std::string& reason) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return true;
  reason = systemReason(GetLastError());
  return false;
}

void removeFile(const std::string& name) { DeleteFileA(name.c_str()); }

struct FileIdentity {
  bool exists = false;
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  std::string resolved;  // the full path, for a file system without file indices
};

FileIdentity identityOf(const std::string& path) {
  FileIdentity identity;
  HANDLE handle = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return identity;
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileInformationByHandle(handle, &information) != 0) {
    identity.volume = information.dwVolumeSerialNumber;
    identity.indexHigh = information.nFileIndexHigh;
    identity.indexLow = information.nFileIndexLow;
  }
  char full[MAX_PATH * 4];
  const DWORD length = GetFinalPathNameByHandleA(handle, full, sizeof(full), 0);
  if (length > 0 && length < sizeof(full)) identity.resolved.assign(full, length);
  CloseHandle(handle);
  identity.exists = true;
  return identity;
}

bool isSameIdentity(const FileIdentity& a, const FileIdentity& b) {
  if (!a.exists || !b.exists) return false;
  const bool hasIndex = (a.indexHigh | a.indexLow) != 0;
  if (hasIndex && a.volume == b.volume && a.indexHigh == b.indexHigh && a.indexLow == b.indexLow) {
    return true;
  }
  // Windows does not tell names apart by case.
  return !a.resolved.empty() && _stricmp(a.resolved.c_str(), b.resolved.c_str()) == 0;
}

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

// How a save reaches the file that receives it.
enum SaveRoute {
  THROUGH_TEMPORARY,  // a temporary beside it, renamed over it
  IN_PLACE,           // truncated and rewritten: the directory takes no new file, or the file is
                      // another's in a sticky directory, where it could not be renamed over
  DIRECT,             // not a regular file (a device, a pipe), or an open file's link: as it stands
};

struct SaveTarget {
  std::string path;  // the output with its links followed
  struct stat status {};
  bool exists = false;
  bool isOpenFileLink = false;  // path is a link the system keeps for an open file
  SaveRoute route = THROUGH_TEMPORARY;
};

std::string directoryOrHere(const std::string& path) {
  const std::string directory = directoryOf(path);
  return directory.empty() ? "." : directory;
}

// A link the system keeps for an open file (/proc/self/fd/1, where /dev/stdout leads): its text
// may name a pipe ("pipe:[...]"), a deleted file, or the file a shell opened, so it is opened as
// it stands, never followed by name.
bool isOpenFileLink(const std::string& link) {
#ifdef __linux__
  constexpr long PROC_FILE_SYSTEM = 0x9fa0;
  struct statfs system {};
  return statfs(directoryOrHere(link).c_str(), &system) == 0 && system.f_type == PROC_FILE_SYSTEM;
#else
  (void)link;
  return false;
#endif
}

// The rule the kernel keeps for links in sticky directories (fs.protected_symlinks), kept here
// whatever the kernel does: a link there is followed only when it belongs to the caller or to
// the directory's owner, so nobody can plant one that turns a save onto another's file.
bool isLinkTrusted(const std::string& link, const struct stat& linkStatus, std::string& reason) {
  struct stat directory {};
  if (stat(directoryOrHere(link).c_str(), &directory) != 0) return true;  // lstat just passed
  if ((directory.st_mode & S_ISVTX) == 0 || linkStatus.st_uid == geteuid() ||
      linkStatus.st_uid == directory.st_uid) {
    return true;
  }
  reason = "the link '" + link + "' belongs to another user (" + std::to_string(linkStatus.st_uid) +
           ") in a sticky directory, so it is not followed";
  return false;
}

// Follows symbolic links from the output to the first name that is not one, relative targets
// from the directory of the link, each link checked by isLinkTrusted; stops at an open file's
// link. False, with the failure noted, when a link cannot be read or may not be followed.
bool followLinks(const std::string& outputPath, SaveTarget& target, PlatformSave& save) {
  target.path = outputPath;
  for (int hops = 0; hops <= LINK_HOPS_MAX; ++hops) {
    if (lstat(target.path.c_str(), &target.status) != 0) {
      target.exists = false;
      // A new file, or a dangling link's target.
      return errno == ENOENT || failWith(save, "create", std::strerror(errno));
    }
    target.exists = true;
    if (!S_ISLNK(target.status.st_mode)) return true;
    std::string reason;
    if (!isLinkTrusted(target.path, target.status, reason)) return failWith(save, "follow", reason);
    if (isOpenFileLink(target.path)) {
      target.isOpenFileLink = true;
      if (stat(target.path.c_str(), &target.status) != 0) {
        return failWith(save, "create", std::strerror(errno));
      }
      return true;
    }
    std::string link(static_cast<size_t>(target.status.st_size) + 1, '\0');
    const ssize_t length = readlink(target.path.c_str(), link.data(), link.size());
    if (length < 0) return failWith(save, "create", std::strerror(errno));
    if (static_cast<size_t>(length) >= link.size()) continue;  // changed meanwhile: read again
    link.resize(static_cast<size_t>(length));
    target.path = link[0] == '/' ? link : directoryOf(target.path) + link;
  }
  return failWith(save, "create", std::strerror(ELOOP));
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

// In a sticky directory only the file's owner, the directory's and root may rename over a file.
bool isRenameRefused(const SaveTarget& target) {
  struct stat directory {};
  if (stat(directoryOrHere(target.path).c_str(), &directory) != 0) return false;
  const uid_t caller = geteuid();
  return (directory.st_mode & S_ISVTX) != 0 && caller != 0 && target.status.st_uid != caller &&
         directory.st_uid != caller;
}

// Where the save goes, with the checks every route shares. False, with the failure noted.
bool resolveTarget(const std::string& outputPath, SaveTarget& target, PlatformSave& save) {
  if (!followLinks(outputPath, target, save)) return false;
  save.path = target.path;
  if (target.exists && S_ISDIR(target.status.st_mode)) {
    return failWith(save, "create", std::strerror(EISDIR));
  }
  if (target.isOpenFileLink || (target.exists && !S_ISREG(target.status.st_mode))) {
    target.route = DIRECT;
    return true;
  }
  // A file an in-place write could not open stays as it is.
  if (target.exists && faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) {
    return failWith(save, "create", std::strerror(errno));
  }
  target.route = target.exists && isRenameRefused(target) ? IN_PLACE : THROUGH_TEMPORARY;
  return true;
}

// The one note a run gives for saves nobody reads.
std::atomic<bool> isUnreadNoted{false};

// Opens what is not a regular file as it stands, without waiting: a named pipe nobody reads
// skips the save instead of holding the run in open() until someone comes.
bool openDirect(const SaveTarget& target, PlatformSave& save) {
  const bool isRegular = S_ISREG(target.status.st_mode);  // through an open file's link
  const int descriptor = open(target.path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                                       (isRegular ? O_TRUNC : 0));
  if (descriptor < 0) {
    if (errno != ENXIO || !S_ISFIFO(target.status.st_mode)) {
      return failWith(save, "create", std::strerror(errno));
    }
    save.isSkipped = true;
    if (!isUnreadNoted.exchange(true)) {
      save.note = "nobody reads '" + save.outputPath +
                  "' (a named pipe), so its saves are skipped until someone does";
    }
    return true;
  }
  // Writes wait for a slow reader as usual.
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags >= 0) fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
  save.file = unbufferedStream(fdopen(descriptor, "wb"));
  if (save.file == nullptr) {
    const int error = errno;
    close(descriptor);
    return failWith(save, "create", std::strerror(error));
  }
  return true;
}

// Truncates and rewrites the file itself. A link planted at its name since it was resolved is
// not followed.
bool openInPlace(const std::string& path, PlatformSave& save) {
  const int descriptor =
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (descriptor >= 0) save.file = unbufferedStream(fdopen(descriptor, "wb"));
  if (save.file == nullptr) {
    const int error = errno;
    if (descriptor >= 0) close(descriptor);
    return failWith(save, "create", std::strerror(error));
  }
  return true;
}

bool beginSave(const std::string& outputPath, PlatformSave& save) {
  SaveTarget target;
  if (!resolveTarget(outputPath, target, save)) return false;
  if (target.route == DIRECT) return openDirect(target, save);
  if (target.route == IN_PLACE) return openInPlace(target.path, save);

  const bool isRegular = target.exists;
  const std::string directory = directoryOf(target.path);
  int error = 0;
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
    if (isRegular) keepOwnerAndMode(descriptor, target.status);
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
  return openInPlace(target.path, save);
}

// What the first save would find, short of creating anything: the directory must be there,
// take the name, and take a new file unless the output can be written in place.
bool checkSave(const std::string& outputPath, PlatformSave& save) {
  SaveTarget target;
  if (!resolveTarget(outputPath, target, save)) return false;
  if (target.route != THROUGH_TEMPORARY) return true;
  const std::string directory = directoryOrHere(target.path);
  struct stat status {};
  if (stat(directory.c_str(), &status) != 0) return failWith(save, "create", std::strerror(errno));
  if (!S_ISDIR(status.st_mode)) return failWith(save, "create", std::strerror(ENOTDIR));
  const size_t nameLength = target.path.size() - directoryOf(target.path).size();
  const long nameMax = pathconf(directory.c_str(), _PC_NAME_MAX);
  if ((nameMax > 0 && nameLength > static_cast<size_t>(nameMax)) ||
      target.path.size() >= static_cast<size_t>(PATH_MAX)) {
    return failWith(save, "create", std::strerror(ENAMETOOLONG));
  }
  if (!target.exists && faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return failWith(save, "create", std::strerror(errno));
  }
  return true;
}

bool replaceFile(const std::string& from, const std::string& to, std::string& reason) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  reason = std::strerror(errno);
  return false;
}

void removeFile(const std::string& name) { unlink(name.c_str()); }

struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t number = 0;
  std::string resolved;  // for a file system whose file numbers are not to be trusted
};

FileIdentity identityOf(const std::string& path) {
  FileIdentity identity;
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return identity;
  identity.exists = true;
  identity.device = status.st_dev;
  identity.number = status.st_ino;
  if (char* resolved = realpath(path.c_str(), nullptr)) {
    identity.resolved = resolved;
    std::free(resolved);
  }
  return identity;
}

bool isSameIdentity(const FileIdentity& a, const FileIdentity& b) {
  if (!a.exists || !b.exists) return false;
  if (a.device == b.device && a.number == b.number) return true;
  return !a.resolved.empty() && a.resolved == b.resolved;
}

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

bool PlatformSaveCheck(const std::string& outputPath, PlatformSave& save) {
  save = PlatformSave{};
  save.outputPath = outputPath;
  return checkSave(outputPath, save);
}

bool PlatformSaveCommit(PlatformSave& save) {
  if (save.isSkipped) return true;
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

bool PlatformIsSameFile(const std::string& first, const std::string& second) {
  return isSameIdentity(identityOf(first), identityOf(second));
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
