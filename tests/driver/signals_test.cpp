// Signals that reach a run: the interrupt, which ends it with its last complete save, the
// others, which end it as they would, and those ignored from the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/test_process.h"
#include "support/test_program.h"
#include "support/test_support.h"

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

namespace {

TEST(DriverSignals, FileSizeLimitSignalRemovesTheTemporary) {
  constexpr long LIMIT = 1000;
  const std::string directory = TestScratchWithModel(TestLitText(2, 40, 30));
  ASSERT_EQ(TestRunPenumbrax({"model.txt"}, directory).status, 0);
  const std::string earlier = TestReadFile(directory + "/model.txt.ppm");
  Launch launch = TestFileSizeLimitedIn(directory, LIMIT);
  launch.ignoresFileSizeSignal = false;
  const TestRunResult result = TestRun({"model.txt"}, launch);
  EXPECT_EQ(result.signal, SIGXFSZ);
  EXPECT_EQ(result.output, TestBanner() + TestProgressLines(1));
  EXPECT_EQ(TestFilesBelow(directory), (std::vector<std::string>{"model.txt", "model.txt.ppm"}));
  EXPECT_TRUE(TestReadFile(directory + "/model.txt.ppm") == earlier) << "the earlier save changed";
}

// A signal ignored when the run starts (nohup ignores SIGHUP) stays ignored.
TEST(DriverSignals, SignalsIgnoredAtTheStartStayIgnored) {
  const std::string directory = TestScratchWithModel(TestLitText(3, 300, 200));
  Launch launch = TestLaunchIn(directory);
  launch.ignoredSignals = {SIGHUP, SIGTERM};
  Child child = TestSpawn({"model.txt"}, launch);
  ASSERT_TRUE(TestReceiveUntil(child, "\riteration: 1")) << child.received;
  kill(child.pid, SIGHUP);
  kill(child.pid, SIGTERM);
  const TestRunResult result = TestFinish(child);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, TestBanner() + TestProgressLines(3) + "\nfinished\n");
  EXPECT_EQ(TestFilesBelow(directory), (std::vector<std::string>{"model.txt", "model.txt.ppm"}));
}

// ---- interrupts

constexpr int SLOW_WIDTH = 600;
constexpr int SLOW_HEIGHT = 400;

// The run ended by the interrupt: status 0, the interrupt line right after the progress so far,
// and on disk the model and at most one complete image, never a temporary.
void expectInterrupted(const TestRunResult& result, const std::string& directory,
                       bool isSaveExpected) {
  EXPECT_EQ(result.status, 0);
  const std::string end = "\ninterrupted\n";
  ASSERT_GE(result.output.size(), TestBanner().size() + end.size());
  EXPECT_EQ(result.output.substr(0, TestBanner().size()), TestBanner());
  ASSERT_EQ(result.output.substr(result.output.size() - end.size()), end);
  const std::string lines =
      result.output.substr(TestBanner().size(), result.output.size() - TestBanner().size() - end.size());
  const int passes = static_cast<int>(std::count(lines.begin(), lines.end(), '\r'));
  EXPECT_GE(passes, 1);
  EXPECT_EQ(lines, TestProgressLines(passes));

  const std::vector<std::string> files = TestFilesBelow(directory);
  const std::string image = directory + "/model.txt.ppm";
  if (isSaveExpected || TestFileExists(image)) {
    EXPECT_EQ(files, (std::vector<std::string>{"model.txt", "model.txt.ppm"}));
    const std::string bytes = TestReadFile(image);
    EXPECT_EQ(bytes.substr(0, TestPpmHeader(SLOW_WIDTH, SLOW_HEIGHT).size()),
              TestPpmHeader(SLOW_WIDTH, SLOW_HEIGHT));
    EXPECT_EQ(bytes.size(), TestPpmHeader(SLOW_WIDTH, SLOW_HEIGHT).size() +
                                static_cast<size_t>(SLOW_WIDTH) * SLOW_HEIGHT * 3);
  } else {
    EXPECT_EQ(files, std::vector<std::string>{"model.txt"});
  }
}

// One thread; every hardware thread with the single stream (the plain command line); and
// seeded tiles on several threads: the interrupt lands wherever the threads are.
const std::vector<std::vector<std::string>> RENDERINGS = {
    {"--threads", "1", "model.txt"}, {"model.txt"}, {"--seed", "3", "--threads", "4", "model.txt"}};

TEST(DriverInterrupt, EndsAtOnceKeepingTheLastCompleteSave) {
  for (const std::vector<std::string>& arguments : RENDERINGS) for (const int delay : {0, 40, 110, 200, 320}) {
    SCOPED_TRACE(::testing::PrintToString(arguments) +
                 ", milliseconds after the first pass began: " + std::to_string(delay));
    const std::string directory = TestScratchWithModel(TestLitText(1000, SLOW_WIDTH, SLOW_HEIGHT));
    Child child = TestSpawn(arguments, TestLaunchIn(directory));
    // The first progress line comes after the handler is in place.
    ASSERT_TRUE(TestReceiveUntil(child, "\riteration: 1")) << child.received;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    kill(child.pid, SIGINT);
    expectInterrupted(TestFinish(child), directory, false);
  }
}

#ifdef __linux__

// Starts the program on a slow model and waits for the n-th save to create its temporary file
// (renaming it over the output creates nothing).
struct WatchedRun {
  std::string directory = TestScratchWithModel(TestLitText(1000, SLOW_WIDTH, SLOW_HEIGHT));
  int watch = inotify_init1(IN_CLOEXEC);
  bool isWatching = watch >= 0 && inotify_add_watch(watch, directory.c_str(), IN_CREATE) >= 0;
  Child child;
  explicit WatchedRun(const std::vector<std::string>& arguments)
      : child(TestSpawn(arguments, TestLaunchIn(directory))) {}
  ~WatchedRun() { close(watch); }

  bool waitForSave(int save) {
    int creations = 0;
    alignas(inotify_event) char events[4096];
    while (isWatching && creations < save) {
      pollfd ready{watch, POLLIN, 0};
      if (poll(&ready, 1, 30000) != 1) return false;  // a sanitized pass may take seconds
      const ssize_t got = read(watch, events, sizeof(events));
      if (got <= 0) return false;
      for (ssize_t at = 0; at < got; ++creations) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return isWatching;
  }
};

// The interrupt lands while the save is being written, or just after it, which must look the
// same from outside.
TEST(DriverInterrupt, DuringASaveRemovesItsTemporaryAndKeepsTheEarlierSave) {
  for (const std::vector<std::string>& arguments : RENDERINGS) for (const int save : {1, 3}) {
    SCOPED_TRACE(::testing::PrintToString(arguments) + ", interrupted in save " +
                 std::to_string(save));
    WatchedRun run(arguments);
    ASSERT_TRUE(run.waitForSave(save)) << "no save began";
    kill(run.child.pid, SIGINT);
    expectInterrupted(TestFinish(run.child), run.directory, save > 1);
  }
}

// The other signals that end a run remove the temporary as well, then end it as they would
// have: no line, ended by the signal (128 + its number to a shell).
TEST(DriverSignals, EndingSignalsDuringASaveRemoveItsTemporaryAndEndTheRunAsTheyWould) {
  for (const std::vector<std::string>& arguments : RENDERINGS) for (const int signalNumber : {SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(::testing::PrintToString(arguments) + ", " + strsignal(signalNumber));
    WatchedRun run(arguments);
    ASSERT_TRUE(run.waitForSave(3)) << "no third save began";
    kill(run.child.pid, signalNumber);
    const TestRunResult result = TestFinish(run.child);
    EXPECT_EQ(result.signal, signalNumber);
    EXPECT_EQ(result.output.rfind(TestBanner() + TestProgressLines(1), 0), 0u);
    EXPECT_EQ(result.output.find("interrupted"), std::string::npos);
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(TestFilesBelow(run.directory), (std::vector<std::string>{"model.txt", "model.txt.ppm"}));
    EXPECT_EQ(TestReadFile(run.directory + "/model.txt.ppm").size(),
              TestPpmHeader(SLOW_WIDTH, SLOW_HEIGHT).size() +
                  static_cast<size_t>(SLOW_WIDTH) * SLOW_HEIGHT * 3);
  }
}

#endif  // __linux__

}  // namespace

#endif  // _WIN32
