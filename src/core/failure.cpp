/*
 * Stores a fault's detail in the caller's context before throwing its code, and maps codes to
 * messages and caught exceptions back to codes.
 */
#include "core/failure.h"

#include <new>
#include <utility>

void FailureRaise(FailureContext& failure, int code) {
  // Drops text left by an earlier, caught failure, which would otherwise be reported with this
  // code.
  failure.detail.clear();
  throw Failure{code};
}

void FailureRaise(FailureContext& failure, int code, std::string detail) {
  failure.detail = std::move(detail);
  throw Failure{code};
}

const char* FailureMessage(int code) {
  switch (code) {
    case ERROR_MODEL_FORMAT: return "unrecognised model format";
    case ERROR_FILE: return "file error";
    case ERROR_READ_IO: return "I/O read error";
    case ERROR_READ_TRUNCATED: return "truncated model file";
    case ERROR_READ_INVALID: return "invalid model syntax";
    case ERROR_WRITE_IO: return "I/O write error";
    case ERROR_ALLOCATION: return "storage allocation error";
    default: return "(unspecified error)";
  }
}

int FailureCodeOfCurrentException() {
  try {
    // Rethrows the exception in hand so the handlers below can sort it by type; with none active,
    // this calls std::terminate.
    throw;
  } catch (const Failure& raised) {
    return raised.code;
  } catch (const std::bad_alloc&) {
    return ERROR_ALLOCATION;
  } catch (...) {
    return UNSPECIFIED_FAILURE;
  }
}
