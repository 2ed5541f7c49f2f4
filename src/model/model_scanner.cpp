#include "model/model_scanner.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/model_format.h"
#include "model/model_number.h"

namespace {

// ---- the own scanner: characters

constexpr int END = -1;

int refill(ModelStream& stream) {
  if (stream.isEnd || stream.isError) return END;  // both stay set until the scan check
  if (stream.isReadFailed) {
    stream.isError = true;
    return END;
  }
  stream.blockStart += static_cast<long long>(stream.filled);
  stream.next = 0;
  errno = 0;
  stream.filled = std::fread(stream.block, 1, sizeof(stream.block), stream.file);
  // Our own indicators decide; the file's are cleared so that a later read tries again.
  stream.isReadFailed = std::ferror(stream.file) != 0;
  if (stream.isReadFailed) stream.readError = errno;
  std::clearerr(stream.file);
  if (stream.filled > 0) return stream.block[0];
  if (stream.isReadFailed) {
    stream.isError = true;
  } else {
    stream.isEnd = true;
  }
  return END;
}

// The next character, not consumed; END at the end of the file or on a read error.
inline int peek(ModelStream& stream) {
  if (stream.next < stream.filled) return stream.block[stream.next];
  return refill(stream);
}

inline void consume(ModelStream& stream) { ++stream.next; }

inline bool isSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool isDigit(int c) { return c >= '0' && c <= '9'; }
inline bool isHexDigit(int c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int lowered(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

void skipSpace(ModelStream& stream) {
  int c;
  while ((c = peek(stream)) != END && isSpace(c)) consume(stream);
}

// Skips whitespace and notes where the item that follows begins.
void skipSpaceTo(ModelStream& stream, int item) {
  skipSpace(stream);
  stream.itemStarts[item] = stream.blockStart + static_cast<long long>(stream.next);
}

// ---- the own scanner: conversions, each true when it converted its item

// "%1s": one non-whitespace character after any whitespace; nothing looked at beyond it.
bool scanCharacter(ModelStream& stream, char& character, int item) {
  skipSpaceTo(stream, item);
  const int c = peek(stream);
  if (c == END) return false;
  consume(stream);
  character = static_cast<char>(c);
  return true;
}

// strtol's result for an accumulated magnitude: saturated to the range of long (64 bits on
// Linux, 32 on Windows), then, like the scanner's store into an int, reduced to its low 32 bits.
int integerValue(unsigned long long magnitude, bool isOverflow, bool isNegative) {
  constexpr unsigned long long LONG_LARGEST = static_cast<unsigned long long>(LONG_MAX);
  long long value;
  if (isNegative) {
    value = isOverflow || magnitude > LONG_LARGEST + 1 ? LONG_MIN
                                                       : static_cast<long long>(0ull - magnitude);
  } else {
    value = isOverflow || magnitude > LONG_LARGEST ? LONG_MAX : static_cast<long long>(magnitude);
  }
  return static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long long>(value)));
}

// "%i": an optional sign, then 0x and hexadecimal digits, 0 and octal digits, or decimal digits.
// The x of the prefix is consumed even when no hexadecimal digit follows (the value is then 0).
bool scanInteger(ModelStream& stream, int& value, int item) {
  skipSpaceTo(stream, item);
  int c = peek(stream);
  if (c == END) return false;
  bool isNegative = false;
  bool hasDigit = false;
  if (c == '-' || c == '+') {
    isNegative = c == '-';
    consume(stream);
    c = peek(stream);
  }
  int base = 10;
  if (c == '0') {
    hasDigit = true;
    consume(stream);
    c = peek(stream);
    if (lowered(c) == 'x') {
      base = 16;
      consume(stream);
      c = peek(stream);
    } else {
      base = 8;
    }
  }
  unsigned long long magnitude = 0;
  bool isOverflow = false;
  for (; c != END; consume(stream), c = peek(stream)) {
    int digit;
    if (base == 16) {
      if (!isHexDigit(c)) break;
      digit = isDigit(c) ? c - '0' : lowered(c) - 'a' + 10;
    } else {
      if (!isDigit(c) || c - '0' >= base) break;
      digit = c - '0';
    }
    hasDigit = true;
    if (magnitude > (ULLONG_MAX - static_cast<unsigned>(digit)) / static_cast<unsigned>(base)) {
      isOverflow = true;
    } else {
      magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    }
  }
  if (!hasDigit) return false;
  value = integerValue(magnitude, isOverflow, isNegative);
  return true;
}

// The characters of one token: in place while short, on the heap for very long ones.
struct TokenText {
  char inPlace[64];
  size_t length = 0;
  std::string spilled;

  void add(char c) {
    if (length < sizeof(inPlace) - 1) {
      inPlace[length++] = c;
      return;
    }
    if (spilled.empty()) spilled.assign(inPlace, length);
    spilled += c;
    ++length;
  }
  char back() const { return spilled.empty() ? inPlace[length - 1] : spilled.back(); }
  size_t size() const { return length; }
  const char* terminated() {
    if (!spilled.empty()) return spilled.c_str();
    inPlace[length] = '\0';
    return inPlace;
  }
};

// The common case straight from the block: a plain decimal at p that ends before limit. The
// scanner would take exactly these characters: every digit, one point before any exponent, and
// an exponent letter only with its digits. Returns the end of the number, or nullptr (nothing
// decided) for anything else, which the general scanner then reads.
const unsigned char* plainDecimal(const unsigned char* p, const unsigned char* limit, float& value) {
  if (limit - p < 3) return nullptr;
  const unsigned char* digits = p[0] == '-' || p[0] == '+' ? p + 1 : p;
  if (!isDigit(digits[0]) && digits[0] != '.') return nullptr;
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) return nullptr;  // hexadecimal
  ModelDecimal parts;
  const unsigned char* end = ModelNumberParse(p, limit, parts);
  if (end == nullptr || end >= limit) return nullptr;
  if (!ModelNumberFloat(parts, value)) return nullptr;
  return end;
}

// Bytes that must follow the read position for the block fast paths, so that no token they
// take can reach the end of the buffered bytes (where the end of the file might be).
constexpr size_t FAST_WINDOW = 256;

const unsigned char* skipSpaceIn(const unsigned char* p, const unsigned char* limit) {
  while (p < limit && isSpace(*p)) ++p;
  return p;
}

bool scanPlainDecimal(ModelStream& stream, float& value) {
  if (stream.filled - stream.next < FAST_WINDOW) return false;
  const unsigned char* start = stream.block + stream.next;
  const unsigned char* end = plainDecimal(start, stream.block + stream.filled - 1, value);
  if (end == nullptr) return false;
  stream.next += static_cast<size_t>(end - start);
  return true;
}

// A whole vector "%1s %g %g %g %1s" from the block, when it lies well inside the buffered
// bytes and its numbers are plain decimals; false, with nothing consumed, otherwise.
bool scanVectorFromBlock(ModelStream& stream, char brackets[3], float& x, float& y, float& z) {
  if (stream.filled - stream.next < FAST_WINDOW) return false;
  const unsigned char* p = stream.block + stream.next;
  const unsigned char* limit = stream.block + stream.filled - 1;
  const long long blockStart = stream.blockStart;
  const auto offsetOf = [&](const unsigned char* at) { return blockStart + (at - stream.block); };
  long long starts[5];
  p = skipSpaceIn(p, limit);
  if (p >= limit) return false;
  starts[0] = offsetOf(p);
  const unsigned char open = *p++;
  float values[3];
  for (int i = 0; i < 3; ++i) {
    p = skipSpaceIn(p, limit);
    if (p >= limit) return false;
    starts[i + 1] = offsetOf(p);
    p = plainDecimal(p, limit, values[i]);
    if (p == nullptr) return false;
  }
  p = skipSpaceIn(p, limit);
  if (p >= limit) return false;
  starts[4] = offsetOf(p);
  std::copy(starts, starts + 5, stream.itemStarts);
  brackets[0] = static_cast<char>(open);
  brackets[1] = static_cast<char>(*p++);
  x = values[0];
  y = values[1];
  z = values[2];
  stream.next = static_cast<size_t>(p - stream.block);
  return true;
}

// Takes the next character into text when it is, ignoring case, the expected letter.
bool takeLetter(ModelStream& stream, TokenText& text, char expected) {
  const int c = peek(stream);
  if (c == END || lowered(c) != expected) return false;
  text.add(static_cast<char>(c));
  consume(stream);
  return true;
}

// "%g" into a float: the characters the scanner accepts (sign; "nan"; "inf" or "infinity";
// hexadecimal "0x" digits with a "p" exponent; decimal digits with one point and an "e"
// exponent whose sign must follow it at once), then their value by strtof, which may use only a
// prefix of them ("1e" is 1, its "e" consumed all the same).
bool scanReal(ModelStream& stream, float& value, int item) {
  skipSpaceTo(stream, item);
  if (scanPlainDecimal(stream, value)) return true;
  int c = peek(stream);
  if (c == END) return false;
  TokenText text;
  size_t signLength = 0;
  if (c == '-' || c == '+') {
    text.add(static_cast<char>(c));
    signLength = 1;
    consume(stream);
    c = peek(stream);
    if (c == END) return false;
  }
  bool isSpecial = false;
  if (lowered(c) == 'n') {
    if (!takeLetter(stream, text, 'n') || !takeLetter(stream, text, 'a') ||
        !takeLetter(stream, text, 'n')) {
      return false;
    }
    isSpecial = true;
  } else if (lowered(c) == 'i') {
    if (!takeLetter(stream, text, 'i') || !takeLetter(stream, text, 'n') ||
        !takeLetter(stream, text, 'f')) {
      return false;
    }
    // "inf" may go on to "infinity", which must then be complete.
    if (lowered(peek(stream)) == 'i') {
      for (const char letter : {'i', 'n', 'i', 't', 'y'}) {
        if (!takeLetter(stream, text, letter)) return false;
      }
    }
    isSpecial = true;
  }
  if (!isSpecial) {
    bool isHex = false;
    bool hasDigit = false;
    bool hasDot = false;
    bool hasExponent = false;
    char exponentLetter = 'e';
    if (c == '0') {
      text.add('0');
      consume(stream);
      c = peek(stream);
      if (lowered(c) == 'x') {
        text.add(static_cast<char>(c));
        consume(stream);
        c = peek(stream);
        isHex = true;
        exponentLetter = 'p';
      } else {
        hasDigit = true;
      }
    }
    for (; c != END; consume(stream), c = peek(stream)) {
      if (isDigit(c) || (isHex && !hasExponent && isHexDigit(c))) {
        text.add(static_cast<char>(c));
        hasDigit = true;
      } else if (hasExponent && text.back() == exponentLetter && (c == '-' || c == '+')) {
        text.add(static_cast<char>(c));
      } else if (hasDigit && !hasExponent && lowered(c) == exponentLetter) {
        text.add(exponentLetter);
        hasExponent = true;
        hasDot = true;
      } else if (!hasDot && c == '.') {
        text.add('.');
        hasDot = true;
      } else {
        break;
      }
    }
    if (text.size() == signLength || (isHex && text.size() == 2 + signLength)) return false;
  }
  const char* token = text.terminated();
  if (!isSpecial && ModelNumberText(token, value)) return true;
  char* end = nullptr;
  const float parsed = std::strtof(token, &end);
  if (end == token) return false;
  value = parsed;
  return true;
}

// Literal text: matches character by character, leaving the first that differs unread.
bool scanLiteral(ModelStream& stream, const char* literal) {
  for (const char* expected = literal; *expected != '\0'; ++expected) {
    const int c = peek(stream);
    if (c == END) return false;
    if (c != static_cast<unsigned char>(*expected)) return true;  // no item either way
    consume(stream);
  }
  return true;
}

// The magic as a scanning pattern for the C library: a literal, since a pattern must be one.
#define LIBRARY_MAGIC_PATTERN "#Penumbrax"
constexpr bool isSameText(const char* a, const char* b) {
  return *a == *b && (*a == '\0' || isSameText(a + 1, b + 1));
}
static_assert(isSameText(LIBRARY_MAGIC_PATTERN, MODEL_FORMAT_ID), "the pattern is the magic");

// The C library's indicators, moved into the stream and cleared on the file.
int libraryScanned(ModelStream& stream, int converted) {
  std::fill(stream.itemStarts, stream.itemStarts + 5, -1);
  stream.isError = std::ferror(stream.file) != 0;
  if (stream.isError) stream.readError = errno;
  stream.isEnd = std::feof(stream.file) != 0;
  std::clearerr(stream.file);
  return converted;
}

}  // namespace

int ModelScanMagic(ModelStream& stream) {
  if (stream.usesLibraryScanner) {
    const int result = std::fscanf(stream.file, LIBRARY_MAGIC_PATTERN);
    return libraryScanned(stream, result < 0 ? -1 : 0);
  }
  return scanLiteral(stream, MODEL_FORMAT_ID) ? 0 : -1;
}

long long ModelScanPosition(ModelStream& stream) {
  const long long position = std::ftell(stream.file);
  if (stream.usesLibraryScanner || position < 0) return position;
  return stream.blockStart + static_cast<long long>(stream.next);
}

int ModelScanInteger(ModelStream& stream, int& value) {
  if (stream.usesLibraryScanner) return libraryScanned(stream, std::fscanf(stream.file, "%i", &value));
  return scanInteger(stream, value, 0) ? 1 : 0;
}

int ModelScanIntegerPair(ModelStream& stream, int& first, int& second) {
  if (stream.usesLibraryScanner) {
    return libraryScanned(stream, std::fscanf(stream.file, "%i %i", &first, &second));
  }
  if (!scanInteger(stream, first, 0)) return 0;
  return scanInteger(stream, second, 1) ? 2 : 1;
}

int ModelScanReal(ModelStream& stream, float& value) {
  if (stream.usesLibraryScanner) return libraryScanned(stream, std::fscanf(stream.file, "%g", &value));
  return scanReal(stream, value, 0) ? 1 : 0;
}

int ModelScanVector(ModelStream& stream, char brackets[3], float& x, float& y, float& z) {
  if (stream.usesLibraryScanner) {
    return libraryScanned(stream, std::fscanf(stream.file, "%1s %g %g %g %1s", brackets, &x, &y,
                                              &z, brackets + 1));
  }
  if (scanVectorFromBlock(stream, brackets, x, y, z)) return 5;
  // Each item only when all before it were converted, as the scanner stops at the first failure.
  if (!scanCharacter(stream, brackets[0], 0)) return 0;
  if (!scanReal(stream, x, 1)) return 1;
  if (!scanReal(stream, y, 2)) return 2;
  if (!scanReal(stream, z, 3)) return 3;
  return scanCharacter(stream, brackets[1], 4) ? 5 : 4;
}

bool ModelScanLookAhead(ModelStream& stream) {
  if (stream.usesLibraryScanner) {
    char next[2] = {0, 0};
    const int converted = std::fscanf(stream.file, "%1s", next);
    libraryScanned(stream, converted);
    if (stream.isError || converted != 1) return false;
    // Back as the byte it is, so that a byte such as 0xFF is not mistaken for EOF.
    if (std::ungetc(static_cast<unsigned char>(next[0]), stream.file) == EOF) stream.isError = true;
    return true;
  }
  skipSpace(stream);
  return peek(stream) != END;  // looked at, left unread: the push-back
}

std::vector<ModelScanLocation> ModelScanLocate(ModelStream& stream,
                                               const std::vector<long long>& offsets) {
  constexpr size_t TEXT_LONGEST = 16;
  std::vector<ModelScanLocation> locations(offsets.size());
  std::vector<size_t> order;
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (offsets[i] >= 0) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return offsets[a] < offsets[b]; });
  if (order.empty() || std::fseek(stream.file, 0, SEEK_SET) != 0) return locations;
  stream.next = stream.filled = 0;  // the blocks read so far no longer match the file position
  unsigned char bytes[4096];
  long long offset = 0;
  long long line = 1;
  long long lineStart = 0;
  size_t found = 0;  // order[found] is the next location to fill
  std::string* text = nullptr;  // the token being collected, and how far it has come
  bool isTextDone = true;
  size_t got;
  while ((found < order.size() || !isTextDone) &&
         (got = std::fread(bytes, 1, sizeof(bytes), stream.file)) > 0) {
    for (size_t i = 0; i < got; ++i, ++offset) {
      while (found < order.size() && offsets[order[found]] == offset) {
        ModelScanLocation& location = locations[order[found++]];
        location.line = line;
        location.column = offset - lineStart + 1;
        text = &location.text;
        isTextDone = false;
      }
      const unsigned char c = bytes[i];
      if (!isTextDone) {
        if (isSpace(c) || text->size() >= TEXT_LONGEST) {
          isTextDone = true;
        } else if (c > 0x20 && c < 0x7f) {
          *text += static_cast<char>(c);
        } else {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
          *text += escaped;
        }
      }
      if (c == '\n') {
        ++line;
        lineStart = offset + 1;
      }
    }
  }
  // Offsets at the very end of the file.
  for (; found < order.size(); ++found) {
    if (offsets[order[found]] != offset) break;
    locations[order[found]].line = line;
    locations[order[found]].column = offset - lineStart + 1;
  }
  return locations;
}
