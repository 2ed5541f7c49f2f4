/*
 * Runs a program by fork and exec, with its standard output on a pipe and its standard error in a
 * scratch file, and gathers both with its exit status. A Child carries the pid and descriptors
 * from the spawn to TestFinish, which reaps it. TestReceiveUntil may run in between, and what it
 * reads stays in received for the final result.
 */
#include "support/test_process.h"

#ifndef _WIN32

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

Child::~Child() {
  // After TestFinish the descriptors are closed and their numbers and the pid may be reused, so
  // none may be touched.
  if (isReaped) return;
  kill(pid, SIGKILL);
  close(output);
  close(errors);
  waitpid(pid, nullptr, 0);
}

Child TestSpawn(const std::vector<std::string>& arguments, const Launch& launch) {
  std::vector<std::string> words{launch.program.empty() ? TestPenumbraxPath() : launch.program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return TestSpawnCommand(words, launch);
}

Child TestSpawnCommand(std::vector<std::string> words, const Launch& launch) {
  std::vector<char*> argv;
  // The pointers lead into words, which must not change before exec.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  char errorsName[] = "/tmp/penumbrax-errors-XXXXXX";
  const int errors = mkostemp(errorsName, O_CLOEXEC);
  if (errors < 0) throw std::runtime_error("no scratch file");
  unlink(errorsName);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("no fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    const int errorsTo = launch.standardError >= 0 ? launch.standardError : errors;
    // The copies made by dup2 lack close-on-exec, so they alone survive exec.
    if (dup2(ends[1], STDOUT_FILENO) < 0 || dup2(errorsTo, STDERR_FILENO) < 0) _exit(127);
    const rlimit noCore{0, 0};
    if (setrlimit(RLIMIT_CORE, &noCore) != 0) _exit(127);
    for (const int signalNumber : launch.ignoredSignals) signal(signalNumber, SIG_IGN);
    // This precedes the change of user, so the directory is entered with the caller's rights.
    if (!launch.workingDirectory.empty() && chdir(launch.workingDirectory.c_str()) != 0) _exit(127);
    if (launch.fileSizeLimit >= 0) {
      const rlimit limit{static_cast<rlim_t>(launch.fileSizeLimit),
                         static_cast<rlim_t>(launch.fileSizeLimit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
      if (launch.ignoresFileSizeSignal) signal(SIGXFSZ, SIG_IGN);
    }
    const rlimit addressSpace{launch.addressSpace, launch.addressSpace};
    if (launch.addressSpace != RLIM_INFINITY && setrlimit(RLIMIT_AS, &addressSpace) != 0) _exit(127);
    const rlimit stack{launch.stack, launch.stack};
    if (launch.stack != RLIM_INFINITY && setrlimit(RLIMIT_STACK, &stack) != 0) _exit(127);
    if (launch.isUnprivileged && geteuid() == 0) {
      // Groups go first: once setuid has given up root, the other two calls would fail.
      if (setgroups(0, nullptr) != 0 || setgid(TEST_NOBODY) != 0 || setuid(TEST_NOBODY) != 0) _exit(127);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While the parent held this write end, reading would never reach the end of output.
  close(ends[1]);
  return Child{pid, ends[0], errors, {}};
}

bool TestReceiveUntil(Child& child, const std::string& text) {
  char chunk[4096];
  // Searching all of received finds text split between reads, or read by an earlier call.
  while (child.received.find(text) == std::string::npos) {
    pollfd ready{child.output, POLLIN, 0};
    if (poll(&ready, 1, 5000) != 1) return false;
    const ssize_t got = read(child.output, chunk, sizeof(chunk));
    if (got <= 0) return false;
    child.received.append(chunk, static_cast<size_t>(got));
  }
  return true;
}

TestRunResult TestFinish(Child& child) {
  char chunk[4096];
  ssize_t got;
  // Draining comes before waitpid because a child blocked on a full pipe would never exit.
  while ((got = read(child.output, chunk, sizeof(chunk))) > 0) {
    child.received.append(chunk, static_cast<size_t>(got));
  }
  close(child.output);
  int status = 0;
  waitpid(child.pid, &status, 0);
  child.isReaped = true;
  std::string errors;
  // The child shares this file's offset and its writes advance it, so pread starts from 0
  // explicitly.
  for (off_t at = 0; (got = pread(child.errors, chunk, sizeof(chunk), at)) > 0; at += got) {
    errors.append(chunk, static_cast<size_t>(got));
  }
  close(child.errors);
  return TestRunResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1, child.received, errors,
                       WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

TestRunResult TestRun(const std::vector<std::string>& arguments, const Launch& launch) {
  Child child = TestSpawn(arguments, launch);
  return TestFinish(child);
}

#endif
