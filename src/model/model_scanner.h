// The model's scanner: reads the file in large blocks and converts tokens exactly as the C
// library's formatted scanning ("%i", "%g", "%1s", literal text) would: the same characters
// consumed, the same values, the same end-of-file and error indicators. The C library's scanner
// itself stays available (usesLibraryScanner) as the reference the own one is tested against.
//
// Each scan leaves the indicators it met in the stream (isError, isEnd) for the reader's scan
// check, whichever scanner did the work; nothing here raises a failure.
#pragma once

#include <cstddef>
#include <cstdio>

inline constexpr size_t MODEL_BLOCK_SIZE = 1 << 16;

struct ModelStream {
  std::FILE* file = nullptr;
  bool usesLibraryScanner = false;  // scan with the C library's fscanf instead of our own
  bool isEnd = false;        // the scan met the end of the file (sticky until the scan check)
  bool isError = false;      // a read failed (sticky until the scan check)
  bool isReadFailed = false; // the file reported an error after delivering the bytes buffered
  size_t next = 0;           // unread bytes are block[next, filled)
  size_t filled = 0;
  long long blockStart = 0;  // file offset of block[0]
  unsigned char block[MODEL_BLOCK_SIZE];
};

// The magic, MODEL_FORMAT_ID, matched character by character from the current position without
// skipping whitespace; stops at the first character that differs, leaving it unread. -1 when the
// file ends (or fails) before the match is decided, otherwise 0: the scan converts no items.
int ModelScanMagic(ModelStream& stream);

// The position of the next unread character in the file, or -1 when the file cannot say (a pipe).
long long ModelScanPosition(ModelStream& stream);

// "%i", "%i %i", "%g" (into a float) and "%1s %g %g %g %1s": the number of items converted.
// A vector's two characters land side by side in brackets, which the caller zero-fills.
int ModelScanInteger(ModelStream& stream, int& value);
int ModelScanIntegerPair(ModelStream& stream, int& first, int& second);
int ModelScanReal(ModelStream& stream, float& value);
int ModelScanVector(ModelStream& stream, char brackets[3], float& x, float& y, float& z);

// "%1s" and the push-back of what it took: whether a non-whitespace character follows (it stays
// unread). The end of the file while skipping whitespace is no indicator here; a failed read or a
// failed push-back sets isError.
bool ModelScanLookAhead(ModelStream& stream);
