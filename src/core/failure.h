// The run's one failure path: an operation that finds a fault raises its code through the
// FailureContext, and control goes straight to the single handler in main, which prints the
// code's message and ends the run with status 1.
#pragma once

#include <string>

enum ErrorCode : int {
  ERROR_MODEL_FORMAT = 1,
  ERROR_FILE = 128,
  ERROR_READ_IO = 256,
  ERROR_READ_TRUNCATED = 257,
  ERROR_READ_INVALID = 258,
  ERROR_WRITE_IO = 384,
  ERROR_ALLOCATION = 512,
};

// The exception that carries a code from where the fault is found to main's handler.
struct Failure {
  int code;
};

// Handed to every operation that can fail, so that its signature says so. It carries what the
// code alone cannot say: one line for standard error naming the file, the place in it or the
// system's reason. Callers on the way out may prefix it with what they know (the file's name).
struct FailureContext {
  std::string detail;  // empty when the message says all
};

[[noreturn]] void FailureRaise(FailureContext& failure, int code);
[[noreturn]] void FailureRaise(FailureContext& failure, int code, std::string detail);

// The code of a failure nobody named: an exception of another kind, caught in a thread body.
inline constexpr int UNSPECIFIED_FAILURE = -1;

// The message printed for a code; codes outside the table give "(unspecified error)".
const char* FailureMessage(int code);

// The code the exception being handled stands for: a Failure's own, ERROR_ALLOCATION for an
// allocation that failed (std::bad_alloc and the kinds derived from it), UNSPECIFIED_FAILURE for
// anything else. Call it only inside a catch block; every main and thread body maps exceptions
// with it.
int FailureCodeOfCurrentException();
