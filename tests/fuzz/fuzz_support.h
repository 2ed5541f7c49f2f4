// Shared by the fuzz targets: a model stream over the fuzzer's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/failure.h"

// A read-only stream over the bytes; an empty input is an empty stream.
inline std::FILE* FuzzOpenBytes(const uint8_t* data, size_t size) {
  static uint8_t nothing[1] = {0};
  return fmemopen(size == 0 ? nothing : const_cast<uint8_t*>(data), size, "rb");
}

// Every failure must carry one of the program's own codes.
inline void FuzzCheckCode(int code) {
  switch (code) {
    case ERROR_MODEL_FORMAT:
    case ERROR_FILE:
    case ERROR_READ_IO:
    case ERROR_READ_TRUNCATED:
    case ERROR_READ_INVALID:
    case ERROR_ALLOCATION:
      return;
    default:
      std::fprintf(stderr, "unexpected failure code %d\n", code);
      std::abort();
  }
}
