#include "model/model_reader.h"

#include <cstring>

namespace {

// ---- the scan check

// Reports the first indicator that was set, clearing both, then checks the count.
void checkIndicators(bool isError, bool isEnd, FailureContext& failure, int converted,
                     int required) {
  if (isError) FailureRaise(failure, ERROR_READ_IO);
  if (isEnd) FailureRaise(failure, ERROR_READ_TRUNCATED);
  if (converted < required) FailureRaise(failure, ERROR_READ_INVALID);
}

void checkScan(ModelStream& stream, FailureContext& failure, int converted, int required) {
  const bool isError = stream.isError;
  const bool isEnd = stream.isEnd;
  stream.isError = false;
  stream.isEnd = false;
  checkIndicators(isError, isEnd, failure, converted, required);
}

}  // namespace

ModelStream ModelOpen(const char* path, FailureContext& failure) {
  // Binary mode on every platform: carriage returns are whitespace to the scanner, and a
  // text-mode stream position is unreliable on Windows for files with bare line feeds.
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) FailureRaise(failure, ERROR_FILE);
  return ModelFromFile(file);
}

ModelStream ModelFromFile(std::FILE* file, bool usesLibraryScanner) {
  ModelStream stream;
  stream.file = file;
  stream.usesLibraryScanner = usesLibraryScanner;
  return stream;
}

void ModelClose(ModelStream& stream, FailureContext& failure) {
  std::FILE* file = stream.file;
  stream.file = nullptr;
  if (std::fclose(file) != 0) FailureRaise(failure, ERROR_FILE);
}

void ModelReadMagic(ModelStream& stream, FailureContext& failure) {
  // The scan converts nothing; only the scanner's input-failure value counts as too few.
  checkScan(stream, failure, ModelScanMagic(stream), 0);
  const long long position = ModelScanPosition(stream);
  if (position < 0) FailureRaise(failure, ERROR_FILE);
  if (position != static_cast<long long>(std::strlen(MODEL_FORMAT_ID))) {
    FailureRaise(failure, ERROR_MODEL_FORMAT);
  }
}

int ModelReadInteger(ModelStream& stream, FailureContext& failure) {
  int value = 0;
  checkScan(stream, failure, ModelScanInteger(stream, value), 1);
  return value;
}

void ModelReadIntegerPair(ModelStream& stream, FailureContext& failure, int& first, int& second) {
  first = 0;
  second = 0;
  checkScan(stream, failure, ModelScanIntegerPair(stream, first, second), 2);
}

double ModelReadReal(ModelStream& stream, FailureContext& failure) {
  float value = 0.0f;
  checkScan(stream, failure, ModelScanReal(stream, value), 1);
  return static_cast<double>(value);
}

Vector3f Vector3fRead(ModelStream& stream, FailureContext& failure) {
  // The two bracket characters land side by side: a well-formed vector leaves "()".
  char brackets[3] = {0, 0, 0};
  float x = 0.0f, y = 0.0f, z = 0.0f;
  checkScan(stream, failure, ModelScanVector(stream, brackets, x, y, z), 3);
  if (std::strcmp(brackets, "()") != 0) FailureRaise(failure, ERROR_READ_INVALID);
  return Vector3f{static_cast<double>(x), static_cast<double>(y), static_cast<double>(z)};
}

bool ModelHasMoreTriangles(ModelStream& stream, FailureContext& failure) {
  const bool isMore = ModelScanLookAhead(stream);
  const bool isError = stream.isError;
  stream.isError = false;
  stream.isEnd = false;
  if (isError) FailureRaise(failure, ERROR_READ_IO);
  return isMore;
}
