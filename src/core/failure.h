// The run's one failure path: an operation that finds a fault raises its code through the
// FailureContext, and control goes straight to the single handler in main, which prints the
// code's message and ends the run with status 1.
#pragma once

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

// Handed to every operation that can fail, so that its signature says so.
struct FailureContext {};

[[noreturn]] void FailureRaise(FailureContext& failure, int code);

// The message printed for a code; codes outside the table give "(unspecified error)".
const char* FailureMessage(int code);
