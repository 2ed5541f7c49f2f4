/*
 * Turns scanned tokens into checked values of a model, or raises a failure that names the place.
 * Each reader runs a scan, and checkScan then looks at the stream's error and end flags before the
 * number of items converted. Values that have limits go on through limited, which clamps them and
 * notes a change in stream.warnings for ModelWarningTexts to put into words. Places come from
 * stream.itemStarts, which describes the latest scan, so a value has to be checked and limited
 * before the next one is read.
 */
#include "model/model_reader.h"

#include "model/model_hint.h"
#include "model/model_writer.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

// What a scan reads, for the texts that say what was expected.
enum class Token { INTEGER, REAL, VECTOR };

const char* nameOf(Token token) {
  switch (token) {
    case Token::INTEGER: return "an integer";
    case Token::REAL: return "a real";
    case Token::VECTOR: return "a vector";
  }
  return "a value";
}

// ---- texts for standard error

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// ModelFromFile sets no path, so the message falls back on a general name.
std::string fileName(const ModelStream& stream) {
  return quoted(stream.path != nullptr ? stream.path : "the model");
}

// "<file>:<line>:<column>: " for the offset, or "<file>: " where the place is not known.
std::string placeOf(const ModelStream& stream, const ModelScanLocation& location) {
  std::string place = stream.path != nullptr ? stream.path : "model";
  if (location.line > 0) {
    place += ':';
    place += std::to_string(location.line);
    place += ':';
    place += std::to_string(location.column);
  }
  return place + ": ";
}

// ModelScanLocate answers a list of offsets in the same order, so the single offset's place is
// element 0.
ModelScanLocation locate(ModelStream& stream, long long offset) {
  return ModelScanLocate(stream, {offset})[0];
}

std::string found(const ModelScanLocation& location) {
  return location.text.empty() ? "the end of the file" : quoted(location.text);
}

// Callers count on this not returning: the code after a call takes the value as good.
[[noreturn]] void raiseAt(ModelStream& stream, FailureContext& failure, int code, long long offset,
                          const std::string& what) {
  const ModelScanLocation location = locate(stream, offset);
  FailureRaise(failure, code, placeOf(stream, location) + what);
}

[[noreturn]] void raiseInvalid(ModelStream& stream, FailureContext& failure, long long offset,
                               const std::string& expected) {
  const ModelScanLocation location = locate(stream, offset);
  FailureRaise(failure, ERROR_READ_INVALID,
               placeOf(stream, location) + "expected " + expected + ", found " + found(location));
}

[[noreturn]] void raiseReadError(ModelStream& stream, FailureContext& failure) {
  // An error number of 0 would give a misleading system text, so plain words take its place.
  const int error = stream.readError;
  FailureRaise(failure, ERROR_READ_IO,
               "cannot read " + fileName(stream) + ": " +
                   (error != 0 ? std::strerror(error) : "read failed"));
}

// ---- the scan check

// Clears both indicators; ERROR_READ_IO when the error indicator was set. Returns whether the
// end-of-file indicator was.
bool takeIndicators(ModelStream& stream, FailureContext& failure) {
  // Both flags are copied and cleared before anything is raised, so neither is left over for the
  // next check. A read error outranks the end of the file.
  const bool isError = stream.isError;
  const bool isEnd = stream.isEnd;
  stream.isError = false;
  stream.isEnd = false;
  if (isError) raiseReadError(stream, failure);
  return isEnd;
}

// Reports the first indicator that was set, clearing both, then checks the count. The texts name
// the item that was being read when the file ended, or the first one not converted.
void checkScan(ModelStream& stream, FailureContext& failure, int converted, int required,
               Token token) {
  // A scan that fails before its first item reports EOF, a negative count.
  if (converted < 0) converted = 0;
  // The end is tested before the count, so a file that ends in "12" fails although the 12 was
  // converted: with nothing after it, it looks the same as a cut-off 123.
  if (takeIndicators(stream, failure)) {
    // For an image size cut off after "640", converted is 1 of 2, so item 1 gives the place and
    // the text says the file ends within an integer. With all items converted, required - 1 picks
    // the last one. A vector is reported from its first item.
    const int item = token == Token::VECTOR ? 0 : (converted < required ? converted : required - 1);
    const char* what = nameOf(token);
    raiseAt(stream, failure, ERROR_READ_TRUNCATED, stream.itemStarts[item],
            converted >= required && token != Token::VECTOR
                ? std::string("the file ends right after ") + what + ", which needs a line break after it"
                : std::string("the file ends within ") + what);
  }
  // The count doubles as the index of the first item not converted: for "640 x" it is 1, the place
  // of the x.
  if (converted < required) {
    raiseInvalid(stream, failure, stream.itemStarts[converted],
                 token == Token::INTEGER ? "an integer" : "a real");
  }
}

// A value no image can be made of: not a number, or infinite at single precision.
void checkFinite(ModelStream& stream, FailureContext& failure, float value, int item) {
  // item is an index into the latest scan: 0 for a lone real, 1 to 3 for the reals of a vector.
  if (std::isfinite(value)) return;
  const ModelScanLocation location = locate(stream, stream.itemStarts[item]);
  FailureRaise(failure, ERROR_READ_INVALID,
               placeOf(stream, location) + found(location) +
                   " is not a finite real at single precision");
}

// ---- what the readers limited

std::string numberText(double value) {
  // %g keeps six significant digits, so 0.1234567 is shown as 0.123457; even "-1.23457e-308" fits
  // well within 32 characters.
  char text[32];
  std::snprintf(text, sizeof(text), "%g", value);
  return text;
}


// One note per kind of value: the first change and its place, then a count.
void warn(ModelStream& stream, int item, const char* what, std::string read, std::string kept) {
  // Kinds are told apart by the text of what. A later change of the same kind raises the count and
  // its own texts are dropped, so a thousand limited reflectivities leave one note.
  for (ModelWarning& warning : stream.warnings) {
    if (std::strcmp(warning.what, what) == 0) {
      ++warning.count;
      return;
    }
  }
  // what is stored as a pointer; the callers pass string literals, which outlive the stream.
  stream.warnings.push_back(
      ModelWarning{what, std::move(read), std::move(kept), stream.itemStarts[item], 1});
}

// Lower is tested first, so it wins where the limits cross.
int clampedValue(int value, int lower, int upper) {
  return value < lower ? lower : (value > upper ? upper : value);
}
double clampedValue(double value, double lower, double upper) {
  return value < lower ? lower : (value > upper ? upper : value);
}
// The lower limit has to win here too: the sky emission and the emitivity pass limits that cross
// where a component is negative.
Vector3f clampedValue(Vector3f value, Vector3f lower, Vector3f upper) {
  return Vector3fClamped(value, lower, upper);
}

// Exact comparison is enough, because clamping gives back either the value itself or a limit.
bool isSameValue(int a, int b) { return a == b; }
bool isSameValue(double a, double b) { return a == b; }
bool isSameValue(Vector3f a, Vector3f b) { return Vector3fIsSame(a, b); }

std::string valueText(int value) { return std::to_string(value); }
std::string valueText(double value) { return numberText(value); }
std::string valueText(Vector3f value) {
  std::string text;
  ModelWriteVector(text, value, numberText);
  return text;
}

// The value read limited to [lower, upper], a change noted at the last scan's item-th item.
template <typename Value>
Value limited(ModelStream& stream, int item, const char* what, Value read, Value lower,
              Value upper, bool isLimitNoted = true) {
  // Must run before the next scan, because a note takes its place from the latest item starts. A
  // height of 0 with a lower limit of 1 is kept as 1 and noted; a value in range passes with no
  // note.
  const Value kept = clampedValue(read, lower, upper);
  if (isLimitNoted && !isSameValue(kept, read)) warn(stream, item, what, valueText(read), valueText(kept));
  return kept;
}

}  // namespace

ModelStream ModelOpen(const char* path, FailureContext& failure) {
  // Binary mode on every platform: carriage returns are whitespace to the scanner, and a
  // text-mode stream position is unreliable on Windows for files with bare line feeds.
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    FailureRaise(failure, ERROR_FILE, "cannot open " + quoted(path) + ": " + std::strerror(errno));
  }
  ModelStream stream = ModelFromFile(file);
  // The stream keeps the caller's pointer, so the path text must live as long as the stream is
  // used.
  stream.path = path;
  return stream;
}

ModelStream ModelFromFile(std::FILE* file, bool usesLibraryScanner) {
  ModelStream stream;
  stream.file = file;
  stream.usesLibraryScanner = usesLibraryScanner;
  return stream;
}

void ModelClose(ModelStream& stream, FailureContext& failure) {
  std::FILE* file = stream.file;
  // Cleared before fclose, which gives up the file even when it reports failure, so the stream
  // does not go on pointing at a closed file.
  stream.file = nullptr;
  if (std::fclose(file) != 0) {
    FailureRaise(failure, ERROR_FILE, "cannot close " + fileName(stream) + ": " + std::strerror(errno));
  }
}

void ModelReadMagic(ModelStream& stream, FailureContext& failure) {
  // The scan converts nothing; only the scanner's input-failure value counts as too few.
  const int result = ModelScanMagic(stream);
  if (takeIndicators(stream, failure)) {
    // The position can be given up here, since a raise follows; a length of 0 tells an empty file
    // from one cut short.
    const bool isEmpty = std::fseek(stream.file, 0, SEEK_END) == 0 && std::ftell(stream.file) == 0;
    FailureRaise(failure, ERROR_READ_TRUNCATED,
                 fileName(stream) + (isEmpty ? " is empty" : " ends within its first characters") +
                     ", where a model begins with " + MODEL_FORMAT_ID);
  }
  if (result < 0) FailureRaise(failure, ERROR_READ_INVALID);
  // A scan that converts nothing cannot show a mismatch by its count, so the position is the test:
  // a match leaves it exactly the length of MODEL_FORMAT_ID from the start.
  const long long position = ModelScanPosition(stream);
  if (position < 0) {
    FailureRaise(failure, ERROR_FILE,
                 "cannot tell the position in " + fileName(stream) + ": " + std::strerror(errno));
  }
  if (position != static_cast<long long>(std::strlen(MODEL_FORMAT_ID))) {
    // ModelHint moves the file position, so it has to come after the comparison.
    FailureRaise(failure, ERROR_MODEL_FORMAT, ModelHint(stream, fileName(stream)));
  }
}

int ModelReadInteger(ModelStream& stream, FailureContext& failure) {
  int value = 0;
  // checkScan returns only when the item was converted, so the 0 set above is not handed out in
  // place of a missing number.
  checkScan(stream, failure, ModelScanInteger(stream, value), 1, Token::INTEGER);
  return value;
}

void ModelReadIntegerPair(ModelStream& stream, FailureContext& failure, int& first, int& second) {
  first = 0;
  second = 0;
  checkScan(stream, failure, ModelScanIntegerPair(stream, first, second), 2, Token::INTEGER);
}

double ModelReadReal(ModelStream& stream, FailureContext& failure) {
  float value = 0.0f;
  checkScan(stream, failure, ModelScanReal(stream, value), 1, Token::REAL);
  checkFinite(stream, failure, value, 0);
  // Widening does not bring back digits lost at single precision: 0.1 comes out as about
  // 0.1000000015.
  return static_cast<double>(value);
}

Vector3f Vector3fRead(ModelStream& stream, FailureContext& failure) {
  // The two bracket characters land side by side: a well-formed vector leaves "()".
  char brackets[3] = {0, 0, 0};
  float x = 0.0f, y = 0.0f, z = 0.0f;
  checkScan(stream, failure, ModelScanVector(stream, brackets, x, y, z), 3, Token::VECTOR);
  // Three converted items do not prove that both brackets were there, so each is checked on its
  // own. The array starts as zeros, so a bracket that was not stored fails its test.
  if (brackets[0] != '(') raiseInvalid(stream, failure, stream.itemStarts[0], "'(' to begin a vector");
  // Item 4 is the closing bracket, after the opening one at 0 and the reals at 1 to 3.
  if (brackets[1] != ')') raiseInvalid(stream, failure, stream.itemStarts[4], "')' to end the vector");
  checkFinite(stream, failure, x, 1);
  checkFinite(stream, failure, y, 2);
  checkFinite(stream, failure, z, 3);
  return Vector3f{static_cast<double>(x), static_cast<double>(y), static_cast<double>(z)};
}

// A file may end between triangles but not inside one: here the end flag is just cleared, while
// checkScan raises it during the scans of ModelReadTriangle.
bool ModelHasMoreTriangles(ModelStream& stream, FailureContext& failure) {
  const bool isMore = ModelScanLookAhead(stream);
  takeIndicators(stream, failure);  // the end of the file here is the normal end of the list
  return isMore;
}

int ModelReadIterations(ModelStream& stream, FailureContext& failure, bool isLimitNoted) {
  const int iterations = ModelReadInteger(stream, failure);
  // INT_MAX as the upper limit leaves large counts alone, so a change here is a negative count
  // raised to 0.
  return limited(stream, 0, "iteration count", iterations, 0, INT_MAX, isLimitNoted);
}

ModelImageSize ModelReadImageSize(ModelStream& stream, FailureContext& failure, bool isLimitNoted) {
  int width = 0;
  int height = 0;
  ModelReadIntegerPair(stream, failure, width, height);
  ModelImageSize size;
  // Both numbers come from one scan, so items 0 and 1 still give each its own place when the notes
  // are made.
  size.width = limited(stream, 0, "image width", width, 1, IMAGE_SIZE_MAX, isLimitNoted);
  size.height = limited(stream, 1, "image height", height, 1, IMAGE_SIZE_MAX, isLimitNoted);
  return size;
}

ModelView ModelReadView(ModelStream& stream, FailureContext& failure) {
  ModelView view;
  // Position and direction are neither limited nor normalised here; a direction of any length
  // passes as read.
  view.position = Vector3fRead(stream, failure);
  view.direction = Vector3fRead(stream, failure);
  const double degrees = ModelReadReal(stream, failure);
  view.angle = limited(stream, 0, "view angle", degrees, VIEW_ANGLE_MIN, VIEW_ANGLE_MAX);
  return view;
}

ModelSurroundings ModelReadSurroundings(ModelStream& stream, FailureContext& failure) {
  ModelSurroundings surroundings;
  const Vector3f sky = Vector3fRead(stream, failure);
  // With the value as its own upper limit, nothing is cut from above. A component of -0.5 then has
  // the limits 0 and -0.5, and 0 has to come out.
  surroundings.skyEmission = limited(stream, 0, "sky emission", sky, ZERO, sky);
  const Vector3f ground = Vector3fRead(stream, failure);
  // Item 0 is the opening bracket, so a note points at the vector and not at the component that
  // was out of range.
  surroundings.groundReflection = limited(stream, 0, "ground reflection", ground, ZERO, ONE);
  return surroundings;
}

ModelTriangle ModelReadTriangle(ModelStream& stream, FailureContext& failure) {
  ModelTriangle triangle;
  triangle.vertices[0] = Vector3fRead(stream, failure);
  triangle.vertices[1] = Vector3fRead(stream, failure);
  triangle.vertices[2] = Vector3fRead(stream, failure);
  const Vector3f reflectivity = Vector3fRead(stream, failure);
  // Limited here and not after the last read, when item 0 would belong to the emitivity.
  triangle.reflectivity = limited(stream, 0, "reflectivity", reflectivity, ZERO, ONE);
  const Vector3f emitivity = Vector3fRead(stream, failure);
  // As with the sky, there is no cut from above: (2 -1 0) becomes (2 0 0).
  triangle.emitivity = limited(stream, 0, "emitivity", emitivity, ZERO, emitivity);
  return triangle;
}

// Call it before ModelClose, which clears the stream's file, since finding the places takes
// another read.
std::vector<std::string> ModelWarningTexts(ModelStream& stream) {
  std::vector<long long> offsets;
  for (const ModelWarning& warning : stream.warnings) offsets.push_back(warning.offset);
  // One call covers all the offsets instead of one search per note; locations[i] belongs to
  // warnings[i].
  const std::vector<ModelScanLocation> locations = ModelScanLocate(stream, offsets);
  std::vector<std::string> texts;
  for (size_t i = 0; i < stream.warnings.size(); ++i) {
    const ModelWarning& warning = stream.warnings[i];
    std::string text = placeOf(stream, locations[i]) + warning.what + " " + warning.read +
                       " clamped to " + warning.kept;
    // The line already tells of the first change, so a count of 3 adds "and 2 more like it".
    if (warning.count > 1) text += ", and " + std::to_string(warning.count - 1) + " more like it";
    texts.push_back(text);
  }
  return texts;
}
