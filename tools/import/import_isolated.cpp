#include "import_isolated.h"

namespace {

constexpr double READ_SECONDS_BASE = 30.0;
constexpr double READ_SECONDS_PER_MEBIBYTE = 5.0;

}  // namespace

double ImportReadSeconds(const ImportOptions& options, uint64_t fileBytes) {
  if (options.readSeconds > 0.0) return options.readSeconds;
  const double mebibytes = static_cast<double>(fileBytes) / (1 << 20);
  return READ_SECONDS_BASE + READ_SECONDS_PER_MEBIBYTE * mebibytes;
}

#ifdef _WIN32

ImportModel ImportConvertIsolated(const std::string& inputPath, const ImportOptions& options) {
  return ImportConvert(inputPath, options);
}

int64_t ImportReadMebibytes(const ImportOptions&) { return 0; }

#else

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/failure.h"
#include "platform/machine.h"

namespace {

// The child's message: a kind byte, then the failure or the model, then the end mark, so that a
// child that dies while writing is never taken for one that finished.
constexpr uint8_t MESSAGE_FAILURE = 1;
constexpr uint8_t MESSAGE_MODEL = 2;
constexpr uint8_t MESSAGE_END = 0xA5;

// The pipe's capacity asked for: Linux's largest for an unprivileged process by default.
constexpr int PIPE_BYTES = 1 << 20;

constexpr double READ_SECONDS_MAX = 100.0 * 365 * 24 * 3600;

static_assert(std::is_trivially_copyable_v<ImportTriangle>, "triangles travel as bytes");

// Parent and child run the same program, so numbers travel in the machine's own layout.
struct Sender {
  int fd;
  bool isBroken = false;

  void bytes(const void* data, size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0 && !isBroken) {
      const ssize_t written = write(fd, next, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        isBroken = true;
        return;
      }
      next += written;
      size -= static_cast<size_t>(written);
    }
  }
  template <typename T>
  void value(const T& item) {
    static_assert(std::is_trivially_copyable_v<T>);
    bytes(&item, sizeof item);
  }
  void text(const std::string& item) {
    value(static_cast<uint64_t>(item.size()));
    bytes(item.data(), item.size());
  }
};

void sendModel(Sender& out, const ImportModel& model) {
  out.value(MESSAGE_MODEL);
  out.value(model.iterations);
  out.value(model.width);
  out.value(model.height);
  out.value(model.eye);
  out.value(model.direction);
  out.value(model.angle);
  out.value(model.sky);
  out.value(model.ground);
  out.text(model.report.upAxis);
  out.value(model.report.mirrored);
  out.value(model.report.scale);
  out.value(model.report.extent);
  out.text(model.report.camera);
  out.value(model.report.lights);
  out.value(model.report.lightTriangles);
  out.value(static_cast<uint64_t>(model.report.warnings.size()));
  for (const std::string& warning : model.report.warnings) out.text(warning);
  out.value(static_cast<uint64_t>(model.report.sources.size()));
  for (const std::string& source : model.report.sources) out.text(source);
  out.value(static_cast<uint64_t>(model.triangles.size()));
  out.bytes(model.triangles.data(), model.triangles.size() * sizeof(ImportTriangle));
  out.value(MESSAGE_END);
}

void sendFailure(Sender& out, const ImportFailure& failure) {
  out.value(MESSAGE_FAILURE);
  out.text(failure.subject);
  out.text(failure.reason);
  out.value(MESSAGE_END);
}

std::string mebibytesText(int64_t mebibytes) { return std::to_string(mebibytes) + " MiB"; }

// Runs in the child: never returns.
[[noreturn]] void readInChild(int fd, const std::string& inputPath, const ImportOptions& options,
                              int64_t mebibytes, pid_t parent) {
  // A reader left alone would go on for up to the time limit after the program was ended by a
  // signal (SIGTERM, SIGKILL) that reached the parent only.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);  // ended before the line above took effect
  // The readers' own chatter must not reach the user; all they have to say comes back in the
  // message.
  const int nothing = open("/dev/null", O_RDWR);
  if (nothing >= 0) {
    dup2(nothing, STDIN_FILENO);
    dup2(nothing, STDOUT_FILENO);
    dup2(nothing, STDERR_FILENO);
  }
  if (mebibytes > 0) {
    const rlim_t bytes = static_cast<rlim_t>(mebibytes) << 20;
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
  }
  Sender out{fd};
  try {
    const ImportModel model = ImportConvert(inputPath, options);
    sendModel(out, model);
  } catch (const ImportFailure& failure) {
    sendFailure(out, failure);
  } catch (const std::exception& error) {
    if (FailureCodeOfCurrentException() != ERROR_ALLOCATION) {
      sendFailure(out, {inputPath, std::string("cannot read the mesh: ") + error.what()});
    } else {
      sendFailure(out, {inputPath, mebibytes > 0 ? "cannot read the mesh: the reader needed more "
                                                   "than the memory limit of " +
                                                       mebibytesText(mebibytes)
                                                 : std::string("out of memory")});
    }
  }
  _exit(out.isBroken ? 1 : 0);
}

// The parent's end of the pipe, read until a deadline.
struct Receiver {
  int fd;
  std::chrono::steady_clock::time_point deadline;
  bool isLate = false;
  bool isShort = false;  // the child closed the pipe before the message ended

  bool bytes(void* data, size_t size) {
    char* next = static_cast<char*>(data);
    while (size > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        isLate = true;
        return false;
      }
      pollfd ready{fd, POLLIN, 0};
      const int polled = poll(&ready, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      if (polled < 0 && errno == EINTR) continue;
      if (polled < 0) {
        isShort = true;
        return false;
      }
      if (polled == 0) continue;
      const ssize_t got = read(fd, next, size);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        isShort = true;
        return false;
      }
      next += got;
      size -= static_cast<size_t>(got);
    }
    return true;
  }
  template <typename T>
  bool value(T& item) {
    return bytes(&item, sizeof item);
  }
  bool text(std::string& item) {
    uint64_t size = 0;
    // A text longer than any the child writes means a broken message.
    if (!value(size) || size > (1u << 20)) return isShort = true, false;
    item.resize(size);
    return bytes(item.data(), size);
  }
};

bool receiveModel(Receiver& in, ImportModel& model) {
  uint64_t warnings = 0, triangles = 0;
  if (!(in.value(model.iterations) && in.value(model.width) && in.value(model.height) &&
        in.value(model.eye) && in.value(model.direction) && in.value(model.angle) &&
        in.value(model.sky) && in.value(model.ground) && in.text(model.report.upAxis) &&
        in.value(model.report.mirrored) && in.value(model.report.scale) &&
        in.value(model.report.extent) && in.text(model.report.camera) &&
        in.value(model.report.lights) && in.value(model.report.lightTriangles) &&
        in.value(warnings))) {
    return false;
  }
  if (warnings > (1u << 16)) return in.isShort = true, false;
  model.report.warnings.resize(warnings);
  for (std::string& warning : model.report.warnings) {
    if (!in.text(warning)) return false;
  }
  uint64_t sources = 0;
  if (!in.value(sources)) return false;
  if (sources > (1u << 16)) return in.isShort = true, false;
  model.report.sources.resize(sources);
  for (std::string& source : model.report.sources) {
    if (!in.text(source)) return false;
  }
  if (!in.value(triangles)) return false;
  if (triangles > static_cast<uint64_t>(IMPORT_TRIANGLES_MAX)) return in.isShort = true, false;
  model.triangles.resize(triangles);
  return in.bytes(model.triangles.data(), triangles * sizeof(ImportTriangle));
}

std::string secondsText(double seconds) {
  const double whole = std::round(seconds);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, whole == seconds ? "%.0f" : "%g", seconds);
  return std::string(buffer) + (seconds == 1.0 ? " second" : " seconds");
}

}  // namespace

int64_t ImportReadMebibytes(const ImportOptions& options) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves terabytes of address space up front; a limit would stop it.
  (void)options;
  return 0;
#else
  if (options.readMebibytes > 0) return options.readMebibytes;
  const uint64_t physical = MachinePhysicalBytes();
  const uint64_t pageSize = MachinePageBytes();
  if (physical == 0 || pageSize == 0) return 0;
  return static_cast<int64_t>(physical / pageSize / 2 * pageSize >> 20);
#endif
}

ImportModel ImportConvertIsolated(const std::string& inputPath, const ImportOptions& options) {
  const int64_t mebibytes = ImportReadMebibytes(options);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    throw ImportFailure{inputPath, std::string("cannot start the reader: ") + std::strerror(errno)};
  }
#ifdef F_SETPIPE_SZ
  // A large model passes in fewer turns between the two processes; the usual size where the
  // system refuses.
  fcntl(ends[1], F_SETPIPE_SZ, PIPE_BYTES);
#endif
  std::fflush(nullptr);  // nothing buffered may be written twice
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(ends[0]);
    close(ends[1]);
    throw ImportFailure{inputPath, std::string("cannot start the reader: ") + std::strerror(error)};
  }
  if (child == 0) {
    close(ends[0]);
    readInChild(ends[1], inputPath, options, mebibytes, parent);
  }
  close(ends[1]);

  // A file that cannot be measured (a pipe, say) counts as empty.
  struct stat input {};
  const uint64_t fileBytes =
      stat(inputPath.c_str(), &input) == 0 && S_ISREG(input.st_mode) ? static_cast<uint64_t>(input.st_size) : 0;
  const double limit = ImportReadSeconds(options, fileBytes);
  // Beyond a century the limit is none, and the clock's count cannot hold it anyway.
  const double seconds = std::min(limit, READ_SECONDS_MAX);
  Receiver in{ends[0], std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds))};
  ImportModel model{};
  ImportFailure failure;
  uint8_t kind = 0, end = 0;
  bool isComplete = in.value(kind);
  if (isComplete && kind == MESSAGE_FAILURE) {
    isComplete = in.text(failure.subject) && in.text(failure.reason);
  } else if (isComplete && kind == MESSAGE_MODEL) {
    isComplete = receiveModel(in, model);
  } else {
    isComplete = false;
  }
  isComplete = isComplete && in.value(end) && end == MESSAGE_END;
  if (!isComplete) kill(child, SIGKILL);  // late, or broken: either way it is done
  close(ends[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }

  if (!isComplete) {
    if (in.isLate) {
      throw ImportFailure{inputPath, "cannot read the mesh: the reader did not finish within " +
                                         secondsText(limit)};
    }
    // A reader that ran into the memory limit is killed by the kernel or aborts on a failed
    // allocation: say so rather than call it a crash.
    const bool isSignalled = WIFSIGNALED(status);
    const int signal = isSignalled ? WTERMSIG(status) : 0;
    if (mebibytes > 0 && (signal == SIGKILL || signal == SIGABRT || signal == SIGSEGV)) {
      rusage usage{};
      // Peak resident size, in kibibytes: near the limit means the limit stopped it.
      if (getrusage(RUSAGE_CHILDREN, &usage) == 0 && usage.ru_maxrss >= (mebibytes << 10) * 9 / 10) {
        throw ImportFailure{inputPath,
                            "cannot read the mesh: the reader needed more than the memory limit "
                            "of " + mebibytesText(mebibytes)};
      }
    }
    throw ImportFailure{inputPath, "cannot read the mesh: the reader crashed"};
  }
  if (kind == MESSAGE_FAILURE) throw failure;
  return model;
}

#endif
