// The model's own scanner against the C library's formatted scanning, its reference: every
// reading operation must end alike on both (the same error code, or the same values bit for bit)
// and, when it succeeds, leave the stream at the same place, so that the next read starts there.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/model_load.h"
#include "model/model_reader.h"
#include "support/test_model.h"
#include "support/test_support.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

using namespace std::string_literals;

namespace {

enum class Operation { MAGIC, INTEGER, INTEGER_PAIR, REAL, VECTOR, MORE_TRIANGLES };

constexpr Operation ALL_OPERATIONS[] = {Operation::MAGIC, Operation::INTEGER,
                                        Operation::INTEGER_PAIR, Operation::REAL,
                                        Operation::VECTOR, Operation::MORE_TRIANGLES};
// Those that read a token wherever they start.
constexpr Operation TOKEN_OPERATIONS[] = {Operation::INTEGER, Operation::INTEGER_PAIR,
                                          Operation::REAL, Operation::VECTOR,
                                          Operation::MORE_TRIANGLES};

const char* operationName(Operation operation) {
  switch (operation) {
    case Operation::MAGIC: return "magic";
    case Operation::INTEGER: return "integer";
    case Operation::INTEGER_PAIR: return "integer pair";
    case Operation::REAL: return "real";
    case Operation::VECTOR: return "vector";
    case Operation::MORE_TRIANGLES: return "look-ahead";
  }
  return "?";
}

using Chain = std::vector<Operation>;

// The reads of the loading sequence in its order, for a model of up to three triangles.
Chain loadingChain() {
  Chain chain = {Operation::MAGIC,  Operation::INTEGER, Operation::INTEGER_PAIR,
                 Operation::VECTOR, Operation::VECTOR,  Operation::REAL,
                 Operation::VECTOR, Operation::VECTOR};
  for (int triangle = 0; triangle < 3; ++triangle) {
    chain.push_back(Operation::MORE_TRIANGLES);
    chain.insert(chain.end(), 5, Operation::VECTOR);
  }
  chain.push_back(Operation::MORE_TRIANGLES);
  return chain;
}

uint64_t bitsOf(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

// Bytes as C text, with long runs shortened, for failure messages.
std::string escaped(const std::string& text) {
  std::string shown = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t run = 1;
    while (i + run < text.size() && text[i + run] == text[i]) ++run;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::string one;
    if (c == '"' || c == '\\') {
      one = "\\"s + static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      one = static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02X", c);
      one = hex;
    }
    if (run > 8) {
      shown += "{" + one + " x" + std::to_string(run) + "}";
    } else {
      for (size_t k = 0; k < run; ++k) shown += one;
    }
    i += run;
  }
  return shown + "\"";
}

// What one read did: the code it raised, or what it read (as bits) and where it left the stream.
struct Outcome {
  int code = 0;  // 0: no failure
  std::vector<uint64_t> values;
  long long position = -1;

  bool operator==(const Outcome&) const = default;
};

std::string describe(const Outcome& outcome) {
  if (outcome.code != 0) return "code " + std::to_string(outcome.code);
  std::string text = "values {";
  for (const uint64_t value : outcome.values) {
    char hex[24];
    std::snprintf(hex, sizeof(hex), " %llx", static_cast<unsigned long long>(value));
    text += hex;
  }
  return text + " } next at " + std::to_string(outcome.position);
}

Outcome apply(ModelStream& stream, Operation operation) {
  FailureContext failure;
  Outcome outcome;
  try {
    switch (operation) {
      case Operation::MAGIC:
        ModelReadMagic(stream, failure);
        break;
      case Operation::INTEGER:
        outcome.values.push_back(static_cast<uint32_t>(ModelReadInteger(stream, failure)));
        break;
      case Operation::INTEGER_PAIR: {
        int first, second;
        ModelReadIntegerPair(stream, failure, first, second);
        outcome.values = {static_cast<uint32_t>(first), static_cast<uint32_t>(second)};
        break;
      }
      case Operation::REAL:
        outcome.values.push_back(bitsOf(ModelReadReal(stream, failure)));
        break;
      case Operation::VECTOR: {
        const Vector3f vector = Vector3fRead(stream, failure);
        outcome.values = {bitsOf(vector.x), bitsOf(vector.y), bitsOf(vector.z)};
        break;
      }
      case Operation::MORE_TRIANGLES:
        outcome.values.push_back(ModelHasMoreTriangles(stream, failure) ? 1 : 0);
        break;
    }
  } catch (const Failure& raised) {
    return Outcome{raised.code, {}, -1};
  }
  outcome.position = ModelScanPosition(stream);
  return outcome;
}

// Rewrites a scratch file to hold exactly the text, read from its start.
void rewrite(std::FILE* file, const std::string& text) {
  std::rewind(file);
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
    throw std::runtime_error("cannot write scratch file");
  }
  bool isCut;
#ifdef _WIN32
  isCut = std::fflush(file) == 0 && _chsize(_fileno(file), static_cast<long>(text.size())) == 0;
#else
  isCut = std::fflush(file) == 0 && ftruncate(fileno(file), static_cast<off_t>(text.size())) == 0;
#endif
  if (!isCut) throw std::runtime_error("cannot cut scratch file");
  std::rewind(file);
}

// One scratch file per scanner, rewritten for every text: far cheaper than new files each time.
struct ScratchPair {
  std::FILE* ownFile = TestOpenScratch();
  std::FILE* referenceFile = TestOpenScratch();
  std::string text;  // what both hold

  ScratchPair() {
    if (ownFile == nullptr || referenceFile == nullptr) {
      throw std::runtime_error("no scratch file");
    }
  }
  ~ScratchPair() {
    std::fclose(ownFile);
    std::fclose(referenceFile);
  }
};

// Streams over memory (no system calls per text) where the C library has them; elsewhere every
// text goes through a scratch file, and the broadest sweeps are thinned to stay fast.
#ifdef __GLIBC__
constexpr bool HAS_MEMORY_STREAMS = true;
#else
constexpr bool HAS_MEMORY_STREAMS = false;
#endif

enum class Medium {
  FILE,    // a file on disk, as the program reads
  MEMORY,  // a stream over memory where the C library has one (no system calls), else a file
};

// The two streams, one per scanner, over the same bytes; closed (or kept, when scratch files)
// at the end of the scope.
struct StreamPair {
  std::FILE* ownFile = nullptr;
  std::FILE* referenceFile = nullptr;
  bool isOwned = false;

  StreamPair(const std::string& text, Medium medium) {
#ifdef __GLIBC__
    if (medium == Medium::MEMORY) {
      // An empty buffer still needs an address.
      char* bytes = const_cast<char*>(text.empty() ? "" : text.data());
      ownFile = fmemopen(bytes, text.size(), "rb");
      referenceFile = fmemopen(bytes, text.size(), "rb");
      if (ownFile == nullptr || referenceFile == nullptr) throw std::runtime_error("no stream");
      isOwned = true;
      return;
    }
#else
    (void)medium;
#endif
    static ScratchPair scratch;
    if (scratch.text != text) {
      rewrite(scratch.ownFile, text);
      rewrite(scratch.referenceFile, text);
      scratch.text = text;
    } else {
      // The same text read again: only back to the start (which also clears both indicators).
      std::rewind(scratch.ownFile);
      std::rewind(scratch.referenceFile);
    }
    ownFile = scratch.ownFile;
    referenceFile = scratch.referenceFile;
  }
  ~StreamPair() {
    if (!isOwned) return;
    std::fclose(ownFile);
    std::fclose(referenceFile);
  }
};

// Spellings of reals that the model format leaves to the platform's scanning and that C
// libraries read differently: hexadecimal ones, and a point without digits before an exponent
// letter. The own scanner reads them as the GNU C library does, on every platform, so they are
// compared only where that is the C library.
bool isPlatformReal(const std::string& text) {
#ifdef __GLIBC__
  (void)text;
  return false;
#else
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    const char next = static_cast<char>(text[i + 1] | 0x20);
    if ((text[i] == '0' && next == 'x') || (text[i] == '.' && next == 'e')) return true;
  }
  return false;
#endif
}

bool readsReals(const Chain& chain) {
  for (const Operation operation : chain) {
    if (operation == Operation::REAL || operation == Operation::VECTOR) return true;
  }
  return false;
}

// Runs the chain on both scanners, each over its own copy of the text, until a read fails or
// the look-ahead finds the end. Returns an empty text when they agreed throughout, else what
// differed.
std::string compareChain(const std::string& text, const Chain& chain,
                         Medium medium = Medium::MEMORY) {
  if (readsReals(chain) && isPlatformReal(text)) return "";
  const StreamPair files(text, medium);
  // Made in place: each stream holds a whole block.
  std::unique_ptr<ModelStream> own(new ModelStream(ModelFromFile(files.ownFile)));
  std::unique_ptr<ModelStream> reference(
      new ModelStream(ModelFromFile(files.referenceFile, /*usesLibraryScanner=*/true)));
  for (size_t step = 0; step < chain.size(); ++step) {
    const Outcome ownOutcome = apply(*own, chain[step]);
    const Outcome referenceOutcome = apply(*reference, chain[step]);
    if (!(ownOutcome == referenceOutcome)) {
      std::string chainText;
      for (size_t k = 0; k <= step; ++k) {
        chainText += (k == 0 ? "" : ", ");
        chainText += operationName(chain[k]);
      }
      return "after [" + chainText + "]: own scanner " + describe(ownOutcome) + ", C library " +
             describe(referenceOutcome);
    }
    if (ownOutcome.code != 0) break;
    if (chain[step] == Operation::MORE_TRIANGLES && ownOutcome.values[0] == 0) break;
  }
  return "";
}

// Every chain a text is read with: each token read repeated, the same after the magic, and the
// loading sequence's reads.
std::vector<Chain> everyChain() {
  std::vector<Chain> chains;
  for (const Operation operation : TOKEN_OPERATIONS) {
    chains.push_back(Chain(6, operation));
    Chain afterMagic(6, operation);
    afterMagic.insert(afterMagic.begin(), Operation::MAGIC);
    chains.push_back(afterMagic);
  }
  chains.push_back({Operation::MAGIC});
  chains.push_back(loadingChain());
  return chains;
}

void expectSameOnEveryChain(const std::string& text, Medium medium = Medium::MEMORY) {
  static const std::vector<Chain> CHAINS = everyChain();
  for (const Chain& chain : CHAINS) {
    const std::string difference = compareChain(text, chain, medium);
    EXPECT_EQ(difference, "") << "text " << escaped(text);
  }
}

// ---- the tricky texts

const std::vector<std::string>& integerTexts() {
  static const std::vector<std::string> TEXTS = {
      "0", "-0", "+0", "7", "-7", "+7", "+-7", "-+7", "--7", "++7", "- 7", "00", "000",
      // hexadecimal, with and without digits after the prefix
      "0x", "0X", "-0x", "+0X", "0x1A", "0XfF", "0xg", "0x 1", "0xx1", "-0x10", "+0x7fffffff",
      "0x0", "0x00000000000000000000000000001", "x1", "0 x1",
      // octal, ended by 8 and 9
      "010", "-010", "08", "09", "0789", "0778", "017777777777", "037777777777", "040000000000",
      // the ends of int32, int64 and uint64, and beyond
      "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967295", "4294967296",
      "4294967297", "-4294967297", "9223372036854775807", "9223372036854775808",
      "-9223372036854775807", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "18446744073709551616", "-18446744073709551616",
      "99999999999999999999999999999999999999", "0x7fffffffffffffff", "0x8000000000000000",
      "-0x8000000000000000", "-0x8000000000000001", "0xffffffffffffffff", "0xfffffffffffffffff",
      "-0xffffffffffffffffff", "01777777777777777777777", "02000000000000000000000",
      "0777777777777777777777777",
      // what follows a number
      "1e5", "12abc", "1.5", "5-3", "5+3", "4(", "0x1p3", "0x1.8"};
  return TEXTS;
}

const std::vector<std::string>& realTexts() {
  static const std::vector<std::string> TEXTS = {
      // exponents cut short or repeated, points out of place
      "1e", "1E", "1e+", "1e-", "1e+-5", "1E5", "1e5e", "1e5e5", "1e5.5", "1.2.3", "1..2", ".5",
      "5.", "-.e1", ".e1", "e5", "E", "+", "-", ".", "+.", "-.", "-.5", "+5.", "1.e3", "1.e",
      "00.5", "-0", "-0.0", "+0e0", "0e999999999", "1e0000000000000000000000001",
      "1e-0000000000000000000000001",
      // hexadecimal
      "0x1p3", "0X1P-3", "0x", "0X", "-0x", "0x.", "0x.p1", "0x.8p1", "0xp1", "0x1.8", "0x1p",
      "0x1p+", "0x1P-", "0x1pp1", "0x1e", "0x1e+1", "0xAbCdEf", "0x1p3a", "0x1pa", "0x1p-1f",
      "0x1.8p1e", "0x1p3.5", "0x1.8.8", "-0x1.fffffep127",
      "0x1.ffffffp127", "0x1p128", "0x1p-126", "0x1p-149", "0x1p-150", "0x1.8p-150",
      "0x1.000001p0", "0x1.0000018p0", "0x1.0000008p0", "0x1.00000080000000001p0",
      // infinities and not-a-number
      "inf", "INF", "Inf", "-inf", "+Inf", "infinity", "INFINITY", "-Infinity", "infinit",
      "infini", "infin", "infi", "infx", "infinityx", "inf5", "in", "i", "nan", "NaN", "NAN",
      "nAn(12)", "nan()", "-nan", "+nan", "na", "n", "nanx", "nan5", "-n", "+i",
      // the ends of the float range
      "1e-46", "-1e-46", "1e-45", "1.4e-45", "7e-46", "7.1e-46", "1.401298464324817e-45",
      "7.006492321624085e-46", "7.006492321624087e-46", "1.17549435e-38", "1.1754942e-38",
      "1.1754943508222875e-38", "5.877471754111438e-39", "3.4028235e38", "3.4028236e38",
      "3.40282346e38", "3.4028235677973366e38", "3.4028235677973362e38", "1e39", "-1e39",
      "1e-400", "1e400", "1e-35", "1e38", "9.99999e37", "1.00001e-35",
      // long mantissas
      "1234567890123456789012345678901234567890",
      "0.1234567890123456789012345678901234567890",
      "-1234567890.1234567890123456789012345678901234567890e-20",
      "0.0000000000000000000000000000000000000000000000001e50", "100000000000000000000000",
      "123456789012345", "1234567890123456", "0.000000000000000000000000000001",
      "0.100000001490116119384765625", "0.1000000014901161193847656250000000000000001",
      "0.1000000014901161193847656249999999999999999",
      // float midpoints: ties to even unless the text says otherwise
      "16777217", "16777216", "16777218", "16777219", "33554434", "33554438", "-16777217",
      "16777217.0", "1.6777217e7", "167772170e-1", "8388608.5", "8388609.5", "4194304.25",
      "1048576.0625", "262144.015625", "83886085e-1", "1.000000059604644775390625",
      "1.0000000596046448", "1.0000000596046447", "1.00000005960464478",
      "1.000000059604644775390624", "1.000000059604644775390626", "1.00000005960464",
      "0.5000000149011612", "3.0000001192092896", "3.0000001192092895",
      // powers of ten at and beyond the exactly representable ones
      "1e22", "1e23", "1e-22", "1e-23", "3e23", "4.5e-23", "1.5e22", "8.5e-22", "123e21",
      "999999999999999e22", "999999999999999e-22", "0.000000000000000000000001",
      // long tokens around the length the own scanner keeps in place
      std::string(62, '1'), std::string(63, '1'), std::string(64, '1'), std::string(65, '1'),
      std::string(200, '9'), "0." + std::string(61, '0') + "1", "0." + std::string(62, '0') + "1",
      "0." + std::string(80, '0') + "15e81", std::string(70, '1') + "e-70",
      "0x" + std::string(70, 'f') + "p-280", "1" + std::string(4000, '0') + "e-4000",
      "1." + std::string(70, '0') + "e" + std::string(70, '0') + "1",
      // plain ones the model uses
      "0.1", "0.7", "45", "-2", "0.75", "3626", "1e3", "0.006872016", "1.199961", "0.8003154"};
  return TEXTS;
}

// Decimal texts of the points halfway between neighbouring floats, at several lengths, and of
// the doubles next to them: each must round as its exact value says, never through a double.
std::vector<std::string> midpointTexts() {
  const float floats[] = {1.0f,         0.1f,   0.7f,    3.0f,        1e-30f,
                          1.17549435e-38f, 1e30f, 3.40282e38f, 123456.789f, 16777216.0f,
                          0.006872016f, 5e-39f, 1.5e-45f, 2.0f,       1000.0f};
  const char* formats[] = {"%.9g", "%.12g", "%.15g", "%.16g", "%.17g", "%.25g", "%.60g"};
  std::vector<std::string> texts;
  for (const float f : floats) {
    const double below = static_cast<double>(f);
    const double above =
        static_cast<double>(std::nextafter(f, std::numeric_limits<float>::infinity()));
    const double middle = below + (above - below) / 2;  // exact: floats are a subset of doubles
    for (const double value :
         {middle, std::nextafter(middle, 0.0), std::nextafter(middle, 1e300), -middle}) {
      for (const char* format : formats) {
        char text[128];
        std::snprintf(text, sizeof(text), format, value);
        texts.push_back(text);
      }
    }
  }
  return texts;
}

// Short decimal texts within two doubles of a point halfway between two floats: where rounding
// through a double, or through any value a little off, picks the wrong float. Among them are
// texts whose nearest double is that point exactly although they are not. Drawn from floats in
// the given binary exponent range, printed at the given number of significant digits.
std::vector<std::string> nearMidpointTexts() {
  struct Family {
    int digits;
    int lowestExponent;
    int highestExponent;
    int count;
  };
  // Many of 16 and 17 digits, whose digits alone do not fit a double exactly.
  constexpr Family FAMILIES[] = {{12, -126, 127, 20}, {13, -126, 127, 20}, {14, -126, 127, 20},
                                 {15, -126, 127, 40}, {16, -126, 127, 60}, {17, -126, 127, 120},
                                 {15, 100, 127, 20},  {16, 100, 127, 20},  {15, -30, -20, 20}};
  std::mt19937 generator(7);
  std::vector<std::string> texts;
  for (const Family& family : FAMILIES) {
    const uint32_t exponents =
        static_cast<uint32_t>(family.highestExponent - family.lowestExponent + 1);
    int found = 0;
    for (int attempt = 0; attempt < 200000 && found < family.count; ++attempt) {
      const uint32_t biased =
          static_cast<uint32_t>(family.lowestExponent + 127) + generator() % exponents;
      const uint32_t bits = (biased << 23) | (generator() & 0x7FFFFF);
      float f;
      std::memcpy(&f, &bits, sizeof(f));
      const double below = static_cast<double>(f);
      const double above =
          static_cast<double>(std::nextafter(f, std::numeric_limits<float>::infinity()));
      const double middle = below + (above - below) / 2;
      char text[64];
      std::snprintf(text, sizeof(text), "%.*g", family.digits, middle);
      const double ulp = std::nextafter(middle, 1e300) - middle;
      if (std::fabs(std::strtod(text, nullptr) - middle) > 2 * ulp) continue;
      texts.push_back(text);
      ++found;
    }
  }
  return texts;
}

const std::vector<std::string>& otherTexts() {
  static const std::vector<std::string> TEXTS = {
      // vectors
      "(1 2 3)", "(1 2 3", "(1 2)", "(1 2 3 4)", "[1 2 3]", "(1,2,3)", "(1 2 3]", "( 1 2 3 )",
      "(1 2 3)(4 5 6)", "(-.5 +.5 5.)", "(1e 2e 3e)", "(1e+ 2 3)", "(0x1p3 inf nan)",
      "(infinity -infinity nAn(1))", "(1 2 3))", "((1 2 3)", "(1 2 3)x", "x(1 2 3)", "()",
      "(", ")", "(1 2 3.)", "(1 2 3e)", "(1 2 3e+)", "(1 2 3e5e)", "(nan)", "(in 2 3)",
      "(16777217 8388608.5 1.0000000596046448)", "(0.006872016 1.199961 0.8003154)",
      // NUL and 0xFF bytes
      "\0"s, "1\0"s, "\0" "1"s, "(\0 1 2 3)"s, "(1 2 3\0)"s, "(1\0 2 3)"s, "0x\0"s, "\xFF",
      "1\xFF", "\xFF(1 2 3)", "(1 2 3\xFF", "(\xFF 1 2 3 )", "inf\xFF", "nan\0"s, "\x80",
      "\xA0" "1",
      // letters, digits and blanks with the high bit set are none of these
      "0\xF8" "1", "0\xD8" "1", "1\xE5" "5", "1\xC5" "5", "\xEE\xE1\xEE", "\xE9nf", "\xB0",
      "1\xAE" "5", "\xAB" "1", "\xAD" "1", "(1\xA0" "2 3)", "(1\x89" "2 3)", "1\x8A",
      "inf\xE9nity", "0x1\xF0" "1", "\xA8" "1 2 3)",
      // whitespace of every kind, and bytes that are not whitespace
      " \t\n\v\f\r1", "1 \t\n\v\f\r", "(1\v2\f3\r)", "\r\n(1\r\n2\r\n3\r\n)\r\n", "\t\t", "\n",
      " ", "\v", "\f", "\r", "\x85" "1", "\x1C" "1", "\x7F" "1", "\x0E" "1",
      // the magic
      "#Penumbrax", "#Penumbrax ", "#Penumbrax7", "#Penumbrax 7", "#Penumbrax\n7 ", "#PenumbraxX",
      "#Penumbra", "#Penumbr", "#", "", "#penumbrax", "#PenumbraX", " #Penumbrax",
      "\n#Penumbrax", "\xEF\xBB\xBF#Penumbrax", "#Penumbrax#Penumbrax", "#Pen\0umbrax"s,
      "#Penumbrax(1 2 3)", "#Penumbrax0x", "#Penumbrax-"};
  return TEXTS;
}

// Enough text after a token that the own scanner reads it straight from its block, far from the
// end of the buffered bytes.
const std::string& tail() {
  static const std::string TAIL = [] {
    std::string text;
    while (text.size() < 400) text += " (1 2 3)";
    return text;
  }();
  return TAIL;
}

// Each text alone (its number ends the file), followed by whitespace, twice, in a vector, and
// with a long tail after it.
std::vector<std::string> everyFraming(const std::string& text) {
  return {text,
          text + "\n",
          text + " " + text + " ",
          " " + text + "\t" + text,
          "(" + text + " " + text + " " + text + ")",
          "(0 0 " + text + ")",
          "(" + text + " 1 2) ",
          text + "(1 2 3)",
          "#Penumbrax" + text,
          "#Penumbrax " + text + " " + text + " " + text,
          text + tail(),
          text + " " + text + tail(),
          "(" + text + " " + text + " " + text + ")" + tail(),
          "(0 0 " + text + ")" + tail(),
          "(" + text + " 1 2)" + tail()};
}

// For the many texts that are about a value only.
std::vector<std::string> valueFramings(const std::string& text) {
  return {text, text + "\n", "(" + text + " " + text + " " + text + ")",
          text + tail(), "(" + text + " " + text + " " + text + ")" + tail()};
}

void expectSameOnFramings(const std::vector<std::string>& texts,
                          std::vector<std::string> (*framings)(const std::string&)) {
  for (const std::string& text : texts) {
    for (const std::string& framed : framings(text)) expectSameOnEveryChain(framed);
  }
}

TEST(ScannerDifferential, IntegerTexts) { expectSameOnFramings(integerTexts(), everyFraming); }

TEST(ScannerDifferential, RealTexts) { expectSameOnFramings(realTexts(), everyFraming); }

TEST(ScannerDifferential, FloatMidpointTexts) {
  expectSameOnFramings(midpointTexts(), valueFramings);
  const std::vector<std::string> nearMidpoints = nearMidpointTexts();
  EXPECT_EQ(nearMidpoints.size(), 340u);  // the search must keep finding them
  expectSameOnFramings(nearMidpoints, valueFramings);
}

TEST(ScannerDifferential, VectorsBytesWhitespaceAndMagic) {
  expectSameOnFramings(otherTexts(), everyFraming);
}

// A token that straddles the end of the own scanner's block, or starts right after it: the
// scanner refills its block in the middle of a token. Long tokens, digits or blanks, run from
// well inside a block to past its end.
TEST(ScannerDifferential, TokensAcrossBlockBoundaries) {
  const std::string tokens[] = {"-1.25e+3", "0x1A",     "1234567890", "infinity", "nan(",
                                "1e",       "1e+",      "0x",         "-",        "(1 2 3)",
                                "16777217", "0x1.8p-3", "1.0000000596046448",    "(\xFF 2 3)",
                                std::string(300, '7'),  "(" + std::string(300, ' ') + "1 2 3)",
                                "(1 2 " + std::string(300, '3') + ")",
                                "0." + std::string(300, '0') + "1"};
  // The first boundary on disk, as the program reads; the second, where the block's file offset
  // has grown twice, in memory, with the token starting at it, across it and ending at it, and
  // more text after it.
  for (const auto& [boundary, medium] : {std::pair{MODEL_BLOCK_SIZE, Medium::FILE},
                                         std::pair{2 * MODEL_BLOCK_SIZE, Medium::MEMORY}}) {
    for (const std::string& token : tokens) {
      std::vector<size_t> offsets = {0, token.size() / 2, token.size()};
      if (boundary == MODEL_BLOCK_SIZE && HAS_MEMORY_STREAMS) {
        // Every one for short tokens; for long ones, those near both ends of the token and of
        // the fast window.
        offsets.clear();
        for (size_t before = 0; before <= token.size(); ++before) {
          if (token.size() <= 20 || before < 4 || before + 4 > token.size() ||
              (before > 250 && before < 260)) {
            offsets.push_back(before);
          }
        }
      }
      for (const size_t before : offsets) {
        const char blank = before % 2 == 0 ? ' ' : '\n';
        const std::string where = "token " + escaped(token) + " starting " +
                                  std::to_string(before) + " bytes before " +
                                  std::to_string(boundary);
        const std::string padding(boundary - before, blank);
        const bool isFirst = boundary == MODEL_BLOCK_SIZE;
        for (const std::string& text : {padding + token + " 5)" + tail(), padding + token}) {
          for (const Operation operation : TOKEN_OPERATIONS) {
            EXPECT_EQ(compareChain(text, Chain(4, operation), medium), "") << where;
          }
          if (!isFirst) break;
        }
        // After a first read of the same kind, so that the token's read starts well inside a
        // full block.
        if (!isFirst || (token.size() <= 20 && before > 1 && before != token.size() / 2 &&
                         before + 1 < token.size())) {
          continue;
        }
        for (const Operation operation : TOKEN_OPERATIONS) {
          const std::string lead = operation == Operation::VECTOR         ? "(1 2 3)"
                                   : operation == Operation::INTEGER_PAIR ? "1 2"
                                                                          : "1";
          const std::string text =
              lead + std::string(boundary - before - lead.size(), blank) + token + " 5)" + tail();
          EXPECT_EQ(compareChain(text, Chain(4, operation), medium), "")
              << where << " after a read";
        }
      }
    }
  }
}

// A stream whose reads fail: every read must raise the I/O error on both scanners.
TEST(ScannerDifferential, ReadErrors) {
  const std::string directory = TestTemporaryDirectory();
  for (const Operation operation : ALL_OPERATIONS) {
    // A directory opens as a stream on some systems only; its reads then fail.
    std::FILE* ownFile = std::fopen(directory.c_str(), "rb");
    std::FILE* referenceFile = std::fopen(directory.c_str(), "rb");
    if (ownFile == nullptr || referenceFile == nullptr) {
      if (ownFile != nullptr) std::fclose(ownFile);
      if (referenceFile != nullptr) std::fclose(referenceFile);
      GTEST_SKIP() << "directories do not open as streams here";
    }
    std::unique_ptr<ModelStream> own(new ModelStream(ModelFromFile(ownFile)));
    std::unique_ptr<ModelStream> reference(
        new ModelStream(ModelFromFile(referenceFile, /*usesLibraryScanner=*/true)));
    const Outcome ownOutcome = apply(*own, operation);
    const Outcome referenceOutcome = apply(*reference, operation);
    EXPECT_EQ(ownOutcome.code, ERROR_READ_IO) << operationName(operation);
    EXPECT_TRUE(ownOutcome == referenceOutcome)
        << operationName(operation) << ": own scanner " << describe(ownOutcome) << ", C library "
        << describe(referenceOutcome);
    std::fclose(ownFile);
    std::fclose(referenceFile);
  }
}

// ---- the whole loading sequence

// Everything the loading sequence yields, as bits, in a fixed order.
std::vector<uint64_t> modelBits(const LoadedRun& model) {
  std::vector<uint64_t> bits = {static_cast<uint32_t>(model.iterations),
                                static_cast<uint32_t>(model.image->width),
                                static_cast<uint32_t>(model.image->height),
                                model.image->pixels.size()};
  const auto add = [&bits](Vector3f v) {
    bits.insert(bits.end(), {bitsOf(v.x), bitsOf(v.y), bitsOf(v.z)});
  };
  add(model.camera.viewPosition);
  bits.push_back(bitsOf(model.camera.viewAngle));
  add(model.camera.viewDirection);
  add(model.camera.right);
  add(model.camera.up);
  add(model.scene->skyEmission);
  add(model.scene->groundReflection);
  bits.push_back(static_cast<uint32_t>(model.scene->trianglesCount));
  bits.push_back(static_cast<uint32_t>(model.scene->emittersCount));
  for (const Triangle& triangle : model.scene->triangles) {
    for (const Vector3f& vertex : triangle.vertices) add(vertex);
    add(triangle.reflectivity);
    add(triangle.emitivity);
  }
  return bits;
}

// The loading sequence's code, or 0 and what it read.
std::pair<int, std::vector<uint64_t>> load(std::FILE* file, bool usesLibraryScanner) {
  std::unique_ptr<ModelStream> stream(new ModelStream(ModelFromFile(file, usesLibraryScanner)));
  FailureContext failure;
  std::pair<int, std::vector<uint64_t>> result{0, {}};
  try {
    LoadedRun model = ModelRead(*stream, false, failure);
    result.second = modelBits(model);
    ModelDestruct(model);
  } catch (const Failure& raised) {
    result.first = raised.code;
  }
  return result;
}

// Models with the text in place of each field in turn, and at the end of a cut-off model.
std::vector<std::string> modelsWith(const std::string& text) {
  const std::string triangle = "(0 0 0) (1 0 0) (0 1 0) (0.5 0.5 0.5) (1 1 1)\n";
  const TestModel base =
      TestModel().with(&TestModel::camera, "(0 0.75 -2) (0 0 1) 45").with(&TestModel::triangles, triangle);
  const auto in = [&base](std::string TestModel::*section, const std::string& value) {
    return base.with(section, value).text();
  };
  return {in(&TestModel::iterations, text),
          in(&TestModel::size, text + " 3"),
          in(&TestModel::size, "2 " + text),
          in(&TestModel::camera, "(" + text + " 0 0) (0 0 1) 45"),
          in(&TestModel::camera, "(0 0 0) (" + text + " 0 1) 45"),
          in(&TestModel::camera, "(0 0 0) (0 0 1) " + text),
          base.magic + "\n" + base.iterations + "\n" + base.size + "\n(0 0 0) (0 0 1) " + text,
          in(&TestModel::surroundings, "(1 " + text + " 1) (0.5 0.5 0.5)"),
          in(&TestModel::surroundings, "(1 1 1) (0.5 0.5 " + text + ")"),
          in(&TestModel::triangles, "(" + text + " 0 0) (1 0 0) (0 1 0) (0.5 0.5 0.5) (1 1 1)\n"),
          in(&TestModel::triangles, "(0 0 0) (1 0 0) (0 1 0) (" + text + " 0.5 0.5) (" + text + " 1 1)"),
          in(&TestModel::triangles, triangle + text),
          in(&TestModel::triangles, triangle + text + triangle),
          in(&TestModel::triangles, triangle + "(0 0 0) (1 0 0) (0 1 0) (0.5 0.5 0.5) (1 1 " + text)};
}

void expectSameLoad(const std::string& model) {
  if (isPlatformReal(model)) return;
  const StreamPair files(model, Medium::MEMORY);
  const auto own = load(files.ownFile, false);
  const auto reference = load(files.referenceFile, true);
  EXPECT_EQ(own.first, reference.first) << "model " << escaped(model);
  EXPECT_EQ(own.second, reference.second) << "model " << escaped(model);
}

TEST(ScannerDifferential, LoadingSequence) {
  std::vector<std::string> texts = integerTexts();
  for (const std::vector<std::string>* more : {&realTexts(), &otherTexts()}) {
    texts.insert(texts.end(), more->begin(), more->end());
  }
  for (const std::string& text : texts) {
    for (const std::string& model : modelsWith(text)) expectSameLoad(model);
  }
}

// A whole model with the end of the own scanner's first block at each of its characters after
// the magic, and the same model cut off there.
TEST(ScannerDifferential, LoadingSequenceAcrossBlockBoundaries) {
  const std::string magic = MODEL_FORMAT_ID;
  const std::string rest =
      "\n100\n200 150\n(0 0.75 -2) (0 0 1) 45\n(3626 5572 5802) (0.1 0.09 0.07)\n"
      "(0 0 0) (0 1 0) (1 1 0) (0.7 0.7 0.7) (0 0 0)\n(0 0 0) (1 1 0) (1 0 0) (0.7 0.7 0.7) (1 2 3)";
  for (size_t offset = 0; offset <= rest.size(); ++offset) {
    const std::string padding(MODEL_BLOCK_SIZE - magic.size() - offset, ' ');
    expectSameLoad(magic + padding + rest);
    expectSameLoad(magic + padding + rest.substr(0, offset));
  }
}

// ---- a seeded random sweep

// Pieces that random texts are made of: the characters of numbers, brackets, whitespace, odd
// bytes, and fragments that are rare to hit one character at a time.
const std::vector<std::string>& pieces() {
  static const std::vector<std::string> PIECES = {
      "0", "1", "2", "5", "7", "8", "9", "0", "1", "-", "+", ".", "e", "E", "x", "X", "p", "P",
      "a", "f", "F", "n", "N", "i", "I", "t", "y", "(", ")", " ", " ", " ", "\t", "\n", "\r",
      "\v", "\f", "\0"s, "\xFF", ",", "\xF8", "\xE5", "\xEE", "\xB0", "\xA0", "\xA8",
      "#Penumbrax", "inf", "infinity", "nan", "0x", "1e",
      "16777217", "8388608.5", "4294967296", "9223372036854775808", "(1 2 3)", "3.4028236e38",
      "1e-46", "0.1"};
  return PIECES;
}

TEST(ScannerDifferential, RandomTexts) {
  std::mt19937 generator(20240611);  // fixed: the same texts on every run and platform
  const std::vector<std::string>& parts = pieces();
  const Chain loading = loadingChain();
  int differences = 0;
  const int rounds = HAS_MEMORY_STREAMS ? 60000 : 4000;
  for (int round = 0; round < rounds && differences < 10; ++round) {
    std::string text;
    const unsigned length = generator() % 16;
    for (unsigned k = 0; k < length; ++k) text += parts[generator() % parts.size()];
    Chain chain;
    if (generator() % 4 == 0) {
      chain = loading;
      text = "#Penumbrax" + text;
    } else {
      const unsigned steps = 1 + generator() % 8;
      for (unsigned k = 0; k < steps; ++k) {
        chain.push_back(ALL_OPERATIONS[generator() % std::size(ALL_OPERATIONS)]);
      }
    }
    const std::string difference = compareChain(text, chain);
    if (!difference.empty()) {
      ++differences;
      ADD_FAILURE() << "text " << escaped(text) << " " << difference;
    }
  }
}

}  // namespace
