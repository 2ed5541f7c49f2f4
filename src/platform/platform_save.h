// Saving a file so that it replaces the old one only once it is complete. The renderer and
// penumbrax-import share it; a signal that ends the process removes an unfinished save's
// temporary file (platform_signals.h).
#pragma once

#include <cstdio>
#include <string>

// A save in progress. Every write goes to file; PlatformSaveCommit puts the result in place.
struct PlatformSave {
  std::FILE* file = nullptr;
  std::string outputPath;     // as the caller named it, for the failure texts
  std::string path;           // the file that receives the save: the output, links followed
  std::string temporaryPath;  // empty when path is written directly
  // After a call that failed: what could not be done ("create", "close", "replace") and the
  // system's reason.
  const char* failedAction = nullptr;
  std::string reason;
  // A named pipe that nobody reads: nothing is opened (file stays null) and the save is
  // skipped; the first such save of a run notes it, in one line for standard error.
  bool isSkipped = false;
  std::string note;
};

// "cannot <action> '<output>': <reason>", the line a failed save leaves for standard error.
std::string PlatformSaveFailure(const PlatformSave& save);

// Opens a save of outputPath, following symbolic links to the file they name. A link in a sticky
// directory is followed only when it belongs to the caller or to the directory's owner, as the
// kernel's protected-symlinks rule has it; a link the system keeps for an open file
// (/proc/self/fd/N, where /dev/stdout leads) is opened as it stands, never followed by name.
// - A regular file, or no file yet: a new temporary file beside it, created exclusively under a
//   short unpredictable name, with the old file's mode and, where allowed, its owner; a new file
//   gets the usual mode (0666 less the umask).
// - A directory that takes no new file, holding a writable output, or a writable output that
//   belongs to another user in a sticky directory (where it could not be renamed over): the
//   output is written in place, as a plain open-and-truncate would.
// - Anything else that is not a directory (a device such as /dev/null, a pipe, an open file's
//   link): written directly, opened without waiting; a named pipe nobody reads skips the save
//   (isSkipped).
// The stream is unbuffered: the writers hand over large blocks and test each one. False, with
// the failure noted in save, when nothing can be opened.
bool PlatformSaveBegin(const std::string& outputPath, PlatformSave& save);

// What PlatformSaveBegin would find, without creating, opening or changing anything: the links,
// the file's type and permission, and for a new file a directory that exists, takes the name's
// length and takes new files. False, with the failure noted as the save would note it.
bool PlatformSaveCheck(const std::string& outputPath, PlatformSave& save);

// Closes the stream and renames the temporary over the output. False, with the failure noted
// and the temporary removed, when closing or renaming fails.
bool PlatformSaveCommit(PlatformSave& save);

// After a failed write: closes the stream and removes the temporary. A file written directly
// keeps what it received.
void PlatformSaveAbandon(PlatformSave& save);

// Whether the two paths name one file once links are followed: the same device and file number
// (volume and file index on Windows), or the same fully resolved path. False when either names
// nothing. A save to such an output would replace the other file, hard links included.
bool PlatformIsSameFile(const std::string& first, const std::string& second);

// The part of a temporary name that every save shares; the rest is random.
inline constexpr const char* PLATFORM_TEMPORARY_PREFIX = ".penumbrax-";
inline constexpr const char* PLATFORM_TEMPORARY_SUFFIX = ".tmp";
