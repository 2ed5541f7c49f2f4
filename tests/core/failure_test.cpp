/*
 * Checks how failures travel from the place that raises them to the text a user reads.
 * FailureRaise stores a detail string in the caller's FailureContext and throws Failure;
 * FailureCodeOfCurrentException, called in a catch block, turns whatever was thrown into a code;
 * FailureMessage turns a code into fixed text. The tests take these steps separately, with unknown
 * codes and foreign exceptions falling back to the unspecified case.
 */
#include "core/failure.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

namespace {

TEST(Failure, EveryCodePrintsItsMessage) {
  const struct {
    int code;
    const char* message;
  } cases[] = {
      {ERROR_MODEL_FORMAT, "unrecognised model format"},
      {ERROR_FILE, "file error"},
      {ERROR_READ_IO, "I/O read error"},
      {ERROR_READ_TRUNCATED, "truncated model file"},
      {ERROR_READ_INVALID, "invalid model syntax"},
      {ERROR_WRITE_IO, "I/O write error"},
      {ERROR_ALLOCATION, "storage allocation error"},
      // Outside the table, next to codes in it.
      {UNSPECIFIED_FAILURE, "(unspecified error)"},
      {0, "(unspecified error)"},
      {2, "(unspecified error)"},
      {129, "(unspecified error)"},
      {513, "(unspecified error)"},
  };
  // STREQ compares the characters, not the pointers; the streamed code tells which row failed.
  for (const auto& each : cases) {
    EXPECT_STREQ(FailureMessage(each.code), each.message) << each.code;
  }
}

TEST(Failure, EachExceptionMapsToItsCode) {
  FailureContext failure;
  const struct {
    const char* name;
    std::function<void()> raise;
    int code;
  } cases[] = {
      {"a raised failure", [&] { FailureRaise(failure, ERROR_READ_INVALID); }, ERROR_READ_INVALID},
      {"a raised allocation failure", [&] { FailureRaise(failure, ERROR_ALLOCATION, "x"); },
       ERROR_ALLOCATION},
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, ERROR_ALLOCATION},
      {"a kind derived from it", [] { throw std::bad_array_new_length(); }, ERROR_ALLOCATION},
      {"another standard exception", [] { throw std::runtime_error("x"); }, UNSPECIFIED_FAILURE},
      {"no exception class at all", [] { throw 7; }, UNSPECIFIED_FAILURE},
  };
  for (const auto& each : cases) {
    // No row expects 0, so a raise that returns without throwing fails its row.
    int code = 0;
    try {
      each.raise();
    } catch (...) {
      // Has to run inside the handler: after it ends there is no current exception to inspect.
      code = FailureCodeOfCurrentException();
    }
    EXPECT_EQ(code, each.code) << each.name;
  }
}

TEST(Failure, RaisingSetsOrClearsTheDetail) {
  // Starts non-empty, so stale text would show. The second raise passes no detail and must leave
  // "", not the first raise's "cannot open 'x'".
  FailureContext failure{"left from before"};
  EXPECT_THROW(FailureRaise(failure, ERROR_FILE, "cannot open 'x'"), Failure);
  EXPECT_EQ(failure.detail, "cannot open 'x'");
  EXPECT_THROW(FailureRaise(failure, ERROR_READ_IO), Failure);
  EXPECT_EQ(failure.detail, "");
}

}  // namespace
