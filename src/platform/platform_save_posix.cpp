#include "platform/platform_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#ifdef __linux__
#include <sys/vfs.h>
#endif

#include "platform/platform_pending.h"
#include "platform/platform_save_system.h"

namespace {

constexpr int LINK_HOPS_MAX = 40;  // as many as the system itself follows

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
  const std::string directory = PlatformSaveDirectoryOf(path);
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
      return errno == ENOENT || PlatformSaveFail(save, "create", std::strerror(errno));
    }
    target.exists = true;
    if (!S_ISLNK(target.status.st_mode)) return true;
    std::string reason;
    if (!isLinkTrusted(target.path, target.status, reason)) {
      return PlatformSaveFail(save, "follow", reason);
    }
    if (isOpenFileLink(target.path)) {
      target.isOpenFileLink = true;
      if (stat(target.path.c_str(), &target.status) != 0) {
        return PlatformSaveFail(save, "create", std::strerror(errno));
      }
      return true;
    }
    std::string link(static_cast<size_t>(target.status.st_size) + 1, '\0');
    const ssize_t length = readlink(target.path.c_str(), link.data(), link.size());
    if (length < 0) return PlatformSaveFail(save, "create", std::strerror(errno));
    if (static_cast<size_t>(length) >= link.size()) continue;  // changed meanwhile: read again
    link.resize(static_cast<size_t>(length));
    target.path = link[0] == '/' ? link : PlatformSaveDirectoryOf(target.path) + link;
  }
  return PlatformSaveFail(save, "create", std::strerror(ELOOP));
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
    return PlatformSaveFail(save, "create", std::strerror(EISDIR));
  }
  if (target.isOpenFileLink || (target.exists && !S_ISREG(target.status.st_mode))) {
    target.route = DIRECT;
    return true;
  }
  // A file an in-place write could not open stays as it is.
  if (target.exists && faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) {
    return PlatformSaveFail(save, "create", std::strerror(errno));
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
      return PlatformSaveFail(save, "create", std::strerror(errno));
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
  save.file = PlatformSaveUnbuffered(fdopen(descriptor, "wb"));
  if (save.file == nullptr) {
    const int error = errno;
    close(descriptor);
    return PlatformSaveFail(save, "create", std::strerror(error));
  }
  return true;
}

// Truncates and rewrites the file itself. A link planted at its name since it was resolved is
// not followed.
bool openInPlace(const std::string& path, PlatformSave& save) {
  const int descriptor =
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (descriptor >= 0) save.file = PlatformSaveUnbuffered(fdopen(descriptor, "wb"));
  if (save.file == nullptr) {
    const int error = errno;
    if (descriptor >= 0) close(descriptor);
    return PlatformSaveFail(save, "create", std::strerror(error));
  }
  return true;
}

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

}  // namespace

bool PlatformSaveIsSeparator(char c) { return c == '/'; }

bool PlatformSaveOpen(const std::string& outputPath, PlatformSave& save) {
  SaveTarget target;
  if (!resolveTarget(outputPath, target, save)) return false;
  if (target.route == DIRECT) return openDirect(target, save);
  if (target.route == IN_PLACE) return openInPlace(target.path, save);

  const bool isRegular = target.exists;
  const std::string directory = PlatformSaveDirectoryOf(target.path);
  int error = 0;
  for (int attempt = 0; attempt < PLATFORM_SAVE_CREATE_ATTEMPTS; ++attempt) {
    std::string name = PlatformSaveTemporaryName(directory);
    PendingChange change;
    PendingChangeMark(change, name);
    // O_EXCL also refuses a symbolic link of that name, dangling or not.
    const int descriptor = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                isRegular ? 0600 : 0666);
    if (descriptor < 0) {
      error = errno;
      PendingChangeForget(change);
      if (error == EEXIST) continue;
      if (error == EACCES || error == EPERM || error == EROFS) break;  // write in place
      return PlatformSaveFail(save, "create", std::strerror(error));
    }
    if (isRegular) keepOwnerAndMode(descriptor, target.status);
    save.file = PlatformSaveUnbuffered(fdopen(descriptor, "wb"));
    if (save.file == nullptr) {
      error = errno;
      close(descriptor);
      unlink(name.c_str());
      PendingChangeForget(change);
      return PlatformSaveFail(save, "create", std::strerror(error));
    }
    save.temporaryPath = std::move(name);
    return true;
  }
  if (error == EEXIST) return PlatformSaveFail(save, "create", std::strerror(error));
  return openInPlace(target.path, save);
}

// What the first save would find, short of creating anything: the directory must be there,
// take the name, and take a new file unless the output can be written in place.
bool PlatformSaveProbe(const std::string& outputPath, PlatformSave& save) {
  SaveTarget target;
  if (!resolveTarget(outputPath, target, save)) return false;
  if (target.route != THROUGH_TEMPORARY) return true;
  const std::string directory = directoryOrHere(target.path);
  struct stat status {};
  if (stat(directory.c_str(), &status) != 0) {
    return PlatformSaveFail(save, "create", std::strerror(errno));
  }
  if (!S_ISDIR(status.st_mode)) return PlatformSaveFail(save, "create", std::strerror(ENOTDIR));
  const size_t nameLength = target.path.size() - PlatformSaveDirectoryOf(target.path).size();
  const long nameMax = pathconf(directory.c_str(), _PC_NAME_MAX);
  if ((nameMax > 0 && nameLength > static_cast<size_t>(nameMax)) ||
      target.path.size() >= static_cast<size_t>(PATH_MAX)) {
    return PlatformSaveFail(save, "create", std::strerror(ENAMETOOLONG));
  }
  if (!target.exists && faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return PlatformSaveFail(save, "create", std::strerror(errno));
  }
  return true;
}

bool PlatformSaveReplace(const std::string& from, const std::string& to, std::string& reason) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  reason = std::strerror(errno);
  return false;
}

void PlatformSaveRemove(const std::string& name) { unlink(name.c_str()); }

bool PlatformIsSameFile(const std::string& first, const std::string& second) {
  return isSameIdentity(identityOf(first), identityOf(second));
}
