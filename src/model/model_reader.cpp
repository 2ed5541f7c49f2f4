#include "model/model_reader.h"

#include <cstring>

namespace {

// Clears both indicators after reporting the first that was set, then checks the count.
void checkScan(ModelStream& stream, FailureContext& failure, int converted, int required) {
  const bool isError = std::ferror(stream.file) != 0;
  const bool isEnd = std::feof(stream.file) != 0;
  std::clearerr(stream.file);
  if (isError) FailureRaise(failure, ERROR_READ_IO);
  if (isEnd) FailureRaise(failure, ERROR_READ_TRUNCATED);
  if (converted < required) FailureRaise(failure, ERROR_READ_INVALID);
}

}  // namespace

ModelStream ModelOpen(const char* path, FailureContext& failure) {
  // Binary mode on every platform: carriage returns are whitespace to the scanner, and a
  // text-mode stream position is unreliable on Windows for files with bare line feeds.
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) FailureRaise(failure, ERROR_FILE);
  return ModelStream{file};
}

ModelStream ModelFromFile(std::FILE* file) { return ModelStream{file}; }

void ModelClose(ModelStream& stream, FailureContext& failure) {
  std::FILE* file = stream.file;
  stream.file = nullptr;
  if (std::fclose(file) != 0) FailureRaise(failure, ERROR_FILE);
}

void ModelReadMagic(ModelStream& stream, FailureContext& failure) {
  const int result = std::fscanf(stream.file, "#Penumbrax");
  // The scan converts nothing; only the scanner's input-failure value counts as too few.
  checkScan(stream, failure, result < 0 ? -1 : 0, 0);
  const long position = std::ftell(stream.file);
  if (position < 0) FailureRaise(failure, ERROR_FILE);
  if (position != static_cast<long>(std::strlen(MODEL_FORMAT_ID))) {
    FailureRaise(failure, ERROR_MODEL_FORMAT);
  }
}

int ModelReadInteger(ModelStream& stream, FailureContext& failure) {
  int value = 0;
  const int converted = std::fscanf(stream.file, "%i", &value);
  checkScan(stream, failure, converted, 1);
  return value;
}

void ModelReadIntegerPair(ModelStream& stream, FailureContext& failure, int& first, int& second) {
  first = 0;
  second = 0;
  const int converted = std::fscanf(stream.file, "%i %i", &first, &second);
  checkScan(stream, failure, converted, 2);
}

double ModelReadReal(ModelStream& stream, FailureContext& failure) {
  float value = 0.0f;
  const int converted = std::fscanf(stream.file, "%g", &value);
  checkScan(stream, failure, converted, 1);
  return static_cast<double>(value);
}

Vector3f Vector3fRead(ModelStream& stream, FailureContext& failure) {
  // The two bracket characters land side by side: a well-formed vector leaves "()".
  char brackets[3] = {0, 0, 0};
  float x = 0.0f, y = 0.0f, z = 0.0f;
  const int converted =
      std::fscanf(stream.file, "%1s %g %g %g %1s", brackets, &x, &y, &z, brackets + 1);
  checkScan(stream, failure, converted, 3);
  if (std::strcmp(brackets, "()") != 0) FailureRaise(failure, ERROR_READ_INVALID);
  return Vector3f{static_cast<double>(x), static_cast<double>(y), static_cast<double>(z)};
}

bool ModelHasMoreTriangles(ModelStream& stream, FailureContext& failure) {
  char next[2] = {0, 0};
  const int converted = std::fscanf(stream.file, "%1s", next);
  const bool isError = std::ferror(stream.file) != 0;
  std::clearerr(stream.file);
  if (isError) FailureRaise(failure, ERROR_READ_IO);
  if (converted != 1) return false;
  // Back as the byte it is, so that a byte such as 0xFF is not mistaken for EOF.
  if (std::ungetc(static_cast<unsigned char>(next[0]), stream.file) == EOF) {
    FailureRaise(failure, ERROR_READ_IO);
  }
  return true;
}
