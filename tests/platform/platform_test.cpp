// The signal handlers seen from inside a process with more than one thread: whichever thread a
// signal reaches, the temporary file of the save in progress goes and the process ends as it
// should.
#include "platform/platform_save.h"
#include "platform/platform_signals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#endif

namespace {

#ifndef _WIN32

// A child process whose main thread holds every signal off while a save stands open, so that a
// signal can only be taken by its second thread; the parent sends one and reports how the child
// ended.
struct SignalledChild {
  int status = 0;
  bool wasSaving = false;
};

SignalledChild signalWhileSaving(const std::string& output, int signalNumber, bool isOtherProgram) {
  int ready[2];
  if (pipe(ready) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    if (isOtherProgram) {
      PlatformInstallSignalLine("stopped\n");
    } else {
      PlatformInstallInterruptHandler();
    }
    std::thread worker([] {
      for (;;) pause();
    });
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    PlatformSave save;
    const char answer = PlatformSaveBegin(output, save) ? 'y' : 'n';
    if (write(ready[1], &answer, 1) != 1) _exit(99);
    for (;;) pause();
  }
  close(ready[1]);
  SignalledChild child;
  char answer = 0;
  child.wasSaving = read(ready[0], &answer, 1) == 1 && answer == 'y';
  close(ready[0]);
  kill(pid, signalNumber);
  waitpid(pid, &child.status, 0);
  return child;
}

TEST(PlatformSignals, AnyThreadThatTakesTheSignalRemovesTheTemporary) {
  const struct {
    int signalNumber;
    bool isOtherProgram;
    int exitStatus;  // -1: ended by the signal itself
  } cases[] = {
      {SIGINT, false, 0}, {SIGTERM, false, -1}, {SIGHUP, false, -1},
      {SIGINT, true, -1}, {SIGTERM, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signalNumber)) + (c.isOtherProgram ? ", with a line" : ""));
    const std::string directory = TestTemporaryDirectory();
    const SignalledChild child = signalWhileSaving(directory + "/out.ppm", c.signalNumber,
                                                   c.isOtherProgram);
    ASSERT_TRUE(child.wasSaving);
    if (c.exitStatus >= 0) {
      ASSERT_TRUE(WIFEXITED(child.status));
      EXPECT_EQ(WEXITSTATUS(child.status), c.exitStatus);
    } else {
      ASSERT_TRUE(WIFSIGNALED(child.status));
      EXPECT_EQ(WTERMSIG(child.status), c.signalNumber);
    }
    EXPECT_EQ(TestListDirectory(directory), std::vector<std::string>{}) << "the temporary stayed";
  }
}

// Each step of a save holds the signals off its thread only while it changes the pending name:
// afterwards the thread takes them as it did before, whatever it held off itself.
TEST(PlatformSignals, EverySaveStepGivesTheThreadItsSignalsBack) {
  const struct {
    const char* name;
    bool isCommitted;
    bool isHeldBefore;  // the thread holds SIGTERM off itself
  } cases[] = {
      {"committed", true, false},
      {"abandoned", false, false},
      {"committed, SIGTERM held before", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sigset_t before;
    sigemptyset(&before);
    if (c.isHeldBefore) sigaddset(&before, SIGTERM);
    sigset_t original;
    pthread_sigmask(SIG_SETMASK, &before, &original);
    const std::string directory = TestTemporaryDirectory();
    PlatformSave save;
    ASSERT_TRUE(PlatformSaveBegin(directory + "/out.ppm", save));
    ASSERT_FALSE(save.temporaryPath.empty());
    if (c.isCommitted) {
      EXPECT_TRUE(PlatformSaveCommit(save));
    } else {
      PlatformSaveAbandon(save);
    }
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, &original, &after);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ}) {
      EXPECT_EQ(sigismember(&after, signalNumber), sigismember(&before, signalNumber))
          << strsignal(signalNumber);
    }
    const std::vector<std::string> expected =
        c.isCommitted ? std::vector<std::string>{"out.ppm"} : std::vector<std::string>{};
    EXPECT_EQ(TestListDirectory(directory), expected);
  }
}

#endif  // _WIN32

}  // namespace
