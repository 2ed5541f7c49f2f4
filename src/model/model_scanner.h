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
#include <string>
#include <vector>

inline constexpr size_t MODEL_BLOCK_SIZE = 1 << 16;

// Where a value stood in the file, as a person counts: lines and columns from 1, columns in bytes.
struct ModelScanLocation {
  long long line = 0;  // 0: unknown
  long long column = 0;
  std::string text;  // the token found there, up to the next whitespace, shortened and escaped
};

// A value that reading limited: one note per kind of value, with the first change and its place.
struct ModelWarning {
  const char* what;  // "image width", "reflectivity", ...
  std::string read;  // as read, and as kept
  std::string kept;
  long long offset;  // where it stands in the file, -1 when not known
  long long count;   // 1 + the changes of the same kind after it
};

struct ModelStream {
  std::FILE* file = nullptr;
  const char* path = nullptr;       // for the texts on standard error; nullptr for other streams
  bool usesLibraryScanner = false;  // scan with the C library's fscanf instead of our own
  // File offsets at which the items of the last scan began (after whitespace), -1 where not
  // known (the C library's scanner tells nothing): where a failure or a limit points.
  long long itemStarts[5] = {-1, -1, -1, -1, -1};
  int readError = 0;                // errno of the read that failed
  std::vector<ModelWarning> warnings;  // values the readers limited (model_reader.h)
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

// Line, column and token text of each file offset (-1 gives an unknown location), from one more
// pass over the file up to the last of them. Only for texts after a failure or a limit: the
// stream's position is lost, so no scan may follow.
std::vector<ModelScanLocation> ModelScanLocate(ModelStream& stream,
                                               const std::vector<long long>& offsets);

// "%1s" and the push-back of what it took: whether a non-whitespace character follows (it stays
// unread). The end of the file while skipping whitespace is no indicator here; a failed read or a
// failed push-back sets isError.
bool ModelScanLookAhead(ModelStream& stream);
