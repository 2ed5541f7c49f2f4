/*
 * Opens the stream a save is written to on Windows: a new temporary file, or the output itself
 * when the directory denies a new one. A temporary's path is kept in the PlatformSave, so that
 * PlatformSaveReplace can move the complete file over the output or PlatformSaveRemove can delete
 * it. PlatformSaveProbe makes the path checks without creating a file. Whether two names mean one
 * file is decided by opening both and comparing what the system says of them.
 */
#include "platform/platform_save.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/platform_pending.h"
#include "platform/platform_save_system.h"

namespace {

// Cuts the line end and full stop off the system's text, so "Access is denied.\r\n" becomes
// "Access is denied". A code without a text, or with one too long for the buffer, gives "error 5"
// and the like.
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

// Takes ownership of the handle: the descriptor owns it once made, and the stream owns the
// descriptor, so each failure closes only the outermost owner.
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

struct FileIdentity {
  bool exists = false;
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  std::string resolved;  // the full path, for a file system without file indices
};

FileIdentity identityOf(const std::string& path) {
  FileIdentity identity;
  // Access 0 asks for attributes only, so a file open elsewhere for writing can still be
  // identified; FILE_FLAG_BACKUP_SEMANTICS is what lets a directory be opened.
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
  // When the buffer is too small the call returns the size it needs, so a length past the buffer
  // means that no path was written.
  if (length > 0 && length < sizeof(full)) identity.resolved.assign(full, length);
  CloseHandle(handle);
  identity.exists = true;
  return identity;
}

bool isSameIdentity(const FileIdentity& a, const FileIdentity& b) {
  if (!a.exists || !b.exists) return false;
  // Index 0 counts as no index; otherwise two files on a system without indices would compare as
  // equal. Hard links share an index though their paths differ.
  const bool hasIndex = (a.indexHigh | a.indexLow) != 0;
  if (hasIndex && a.volume == b.volume && a.indexHigh == b.indexHigh && a.indexLow == b.indexLow) {
    return true;
  }
  // Windows does not tell names apart by case.
  return !a.resolved.empty() && _stricmp(a.resolved.c_str(), b.resolved.c_str()) == 0;
}

}  // namespace

bool PlatformSaveIsSeparator(char c) { return c == '/' || c == '\\' || c == ':'; }

bool PlatformSaveOpen(const std::string& outputPath, PlatformSave& save) {
  save.path = outputPath;
  const DWORD attributes = GetFileAttributesA(outputPath.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return PlatformSaveFail(save, "create", std::strerror(EISDIR));
  }
  const std::string directory = PlatformSaveDirectoryOf(outputPath);
  for (int attempt = 0; attempt < PLATFORM_SAVE_CREATE_ATTEMPTS; ++attempt) {
    std::string name = PlatformSaveTemporaryName(directory);
    // Made before the file, so that an interrupt handler waits until the new file is also marked
    // and cannot end the process between the two. Each turn of the loop ends its own change.
    PendingChange change;
    // CREATE_NEW never opens an existing file, and FILE_SHARE_DELETE lets the interrupt handler
    // delete this one while it is still open.
    HANDLE handle = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      // A taken name costs one attempt; when all are used up, the output is written in place too.
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      if (error != ERROR_ACCESS_DENIED) return PlatformSaveFail(save, "create", systemReason(error));
      break;  // the directory takes no new file: write in place
    }
    save.file = PlatformSaveUnbuffered(streamOfHandle(handle));
    if (save.file == nullptr) {
      DeleteFileA(name.c_str());
      return PlatformSaveFail(save, "create", std::strerror(errno));
    }
    // Marked before the move below, which leaves name without its text.
    PendingChangeMark(change, name);
    save.temporaryPath = std::move(name);
    return true;
  }
  // "wb" empties an existing output at once, and temporaryPath is not set on this way.
  save.file = PlatformSaveUnbuffered(std::fopen(outputPath.c_str(), "wb"));
  if (save.file == nullptr) return PlatformSaveFail(save, "create", std::strerror(errno));
  return true;
}

// What the first save would find, short of creating anything: the output is no directory, and
// the directory it goes in is one.
bool PlatformSaveProbe(const std::string& outputPath, PlatformSave& save) {
  save.path = outputPath;
  const DWORD attributes = GetFileAttributesA(outputPath.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return PlatformSaveFail(save, "create", std::strerror(EISDIR));
  }
  std::string directory = PlatformSaveDirectoryOf(outputPath);
  // A directory of one character, such as "\", is also kept whole, since cutting it would leave an
  // empty name.
  if (directory.empty()) return true;
  // "dir\" names the directory as "dir"; "C:\" and "C:" stay as they are.
  if (directory.size() > 1 && directory.back() != ':' && directory[directory.size() - 2] != ':') {
    directory.pop_back();
  }
  const DWORD directoryAttributes = GetFileAttributesA(directory.c_str());
  if (directoryAttributes == INVALID_FILE_ATTRIBUTES) {
    return PlatformSaveFail(save, "create", systemReason(GetLastError()));
  }
  if ((directoryAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return PlatformSaveFail(save, "create", std::strerror(ENOTDIR));
  }
  return true;
}

bool PlatformSaveReplace(const std::string& from, const std::string& to, std::string& reason) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails, so from must be on the volume of
  // to.
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return true;
  reason = systemReason(GetLastError());
  return false;
}

void PlatformSaveRemove(const std::string& name) { DeleteFileA(name.c_str()); }

bool PlatformIsSameFile(const std::string& first, const std::string& second) {
  return isSameIdentity(identityOf(first), identityOf(second));
}
