// Running the built program as a child process with a changed environment (POSIX only): as
// another user, from a directory, under resource limits, watched while it runs.
#pragma once

#ifndef _WIN32

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/test_support.h"

// The unprivileged user a root test runs the program as.
inline constexpr uid_t TEST_NOBODY = 65534;

struct Launch {
  std::string program;  // the renderer when empty
  std::string workingDirectory;
  bool isUnprivileged = false;  // as the user nobody: root would ignore directory permissions
  long fileSizeLimit = -1;      // bytes; SIGXFSZ is ignored so a write past it fails instead
  rlim_t addressSpace = RLIM_INFINITY;  // bytes
  rlim_t stack = RLIM_INFINITY;         // bytes
  bool ignoresFileSizeSignal = true;    // with fileSizeLimit: false keeps SIGXFSZ's default action
  std::vector<int> ignoredSignals;      // ignored from the start, as nohup does
  int standardError = -1;  // a descriptor for the child's standard error; -1: a scratch file
};

struct Child {
  pid_t pid;
  int output;  // read end of the child's standard output
  int errors;  // a scratch file that receives the child's standard error
  std::string received;
  bool isReaped = false;
  // A test that stops early must not leave a long run behind.
  ~Child();
};

// Starts the program (launch.program, or the renderer) with the arguments.
Child TestSpawn(const std::vector<std::string>& arguments, const Launch& launch);

// Starts a program (words[0], a path) with its arguments.
Child TestSpawnCommand(std::vector<std::string> words, const Launch& launch);

// Reads until the text has arrived; false when the output ends or stays silent for seconds first.
bool TestReceiveUntil(Child& child, const std::string& text);

// Reads the rest of the output and waits for the end; status -1 when a signal ended it. Core
// dumps are off for the child, so a signal that would dump one leaves nothing behind.
TestRunResult TestFinish(Child& child);

// TestSpawn, then TestFinish.
TestRunResult TestRun(const std::vector<std::string>& arguments, const Launch& launch);

#endif
