#include "platform/platform_save.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>

#include "core/splitmix.h"
#include "platform/platform_pending.h"
#include "platform/platform_save_system.h"

namespace {

// Twelve letters or digits, about 62 bits: nobody can guess the name in time to plant a file or
// a link there; a name that is taken all the same is simply passed over.
constexpr int TEMPORARY_RANDOM_LETTERS = 12;

uint64_t mixed(uint64_t value) { return SplitmixMixed(value + SPLITMIX_GAMMA); }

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

// Removes the temporary and forgets it, within the caller's hold.
void discardPending(PendingChange& change, const std::string& temporaryPath) {
  PlatformSaveRemove(temporaryPath);
  PendingChangeForget(change);
}

}  // namespace

std::string PlatformSaveDirectoryOf(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && !PlatformSaveIsSeparator(path[end - 1])) --end;
  return path.substr(0, end);
}

// Lower case and digits only: Windows does not tell names apart by case.
std::string PlatformSaveTemporaryName(const std::string& directory) {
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

bool PlatformSaveFail(PlatformSave& save, const char* action, const std::string& reason) {
  save.failedAction = action;
  save.reason = reason;
  return false;
}

std::FILE* PlatformSaveUnbuffered(std::FILE* file) {
  if (file != nullptr) std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

std::string PlatformSaveFailure(const PlatformSave& save) {
  return std::string("cannot ") + (save.failedAction != nullptr ? save.failedAction : "save") +
         " '" + save.outputPath + "': " + save.reason;
}

bool PlatformSaveBegin(const std::string& outputPath, PlatformSave& save) {
  save = PlatformSave{};
  save.outputPath = outputPath;
  return PlatformSaveOpen(outputPath, save);
}

bool PlatformSaveCheck(const std::string& outputPath, PlatformSave& save) {
  save = PlatformSave{};
  save.outputPath = outputPath;
  return PlatformSaveProbe(outputPath, save);
}

bool PlatformSaveCommit(PlatformSave& save) {
  if (save.isSkipped) return true;
  std::FILE* file = save.file;
  save.file = nullptr;
  if (save.temporaryPath.empty()) {
    return std::fclose(file) == 0 || PlatformSaveFail(save, "close", std::strerror(errno));
  }
  if (std::fclose(file) != 0) {
    const int error = errno;
    PendingChange change;
    discardPending(change, save.temporaryPath);
    return PlatformSaveFail(save, "close", std::strerror(error));
  }
  PendingChange change;
  std::string reason;
  const bool isReplaced = PlatformSaveReplace(save.temporaryPath, save.path, reason);
  if (!isReplaced) {
    discardPending(change, save.temporaryPath);
    return PlatformSaveFail(save, "replace", reason);
  }
  PendingChangeForget(change);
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
