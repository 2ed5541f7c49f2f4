// Reading the model text: the only place that touches the model stream. Every scan is checked at
// once: the stream's error indicator gives ERROR_READ_IO, else its end-of-file indicator gives
// ERROR_READ_TRUNCATED (even when the scan converted everything, as a number that ends the file
// does), else too few converted items give ERROR_READ_INVALID, and so does a real that is not a
// number or is infinite at single precision ("nan", "inf", "1e39"), which no image can be made
// of. Each reader consumes exactly its own tokens and leaves the stream just after the last
// character it converted. Every failure leaves in the FailureContext's detail the file's name
// and, where it is known, the line and column of the token, or the system's reason.
#pragma once

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "core/failure.h"
#include "core/model_format.h"
#include "core/vector3f.h"
#include "model/model_scanner.h"
#include "model/model_values.h"

// Opens the model for reading (ERROR_FILE when it cannot be opened).
ModelStream ModelOpen(const char* path, FailureContext& failure);

// Reads from an already open stream, as tests and the fuzzer do with in-memory text; the caller
// keeps the file and closes it. usesLibraryScanner selects the C library's scanner.
ModelStream ModelFromFile(std::FILE* file, bool usesLibraryScanner = false);

// Closes the model (ERROR_FILE when closing reports failure).
void ModelClose(ModelStream& stream, FailureContext& failure);

// The first ten characters must be exactly "#Penumbrax" (ERROR_MODEL_FORMAT otherwise; ERROR_FILE
// when the stream position cannot be queried).
void ModelReadMagic(ModelStream& stream, FailureContext& failure);

// One integer ("%i": optional sign, decimal, 0x hexadecimal or 0 octal).
int ModelReadInteger(ModelStream& stream, FailureContext& failure);

// Two integers in one scan ("%i %i"), as the image size is read.
void ModelReadIntegerPair(ModelStream& stream, FailureContext& failure, int& first, int& second);

// One real ("%g"), parsed at single precision and widened exactly.
double ModelReadReal(ModelStream& stream, FailureContext& failure);

// One vector "(x y z)": three single-precision reals between "(" and ")".
Vector3f Vector3fRead(ModelStream& stream, FailureContext& failure);

// ---- the model's values, section by section in file order
//
// Each value is limited as soon as it is read, while the stream still knows its place: a value
// outside the format's limits is kept at the nearest limit, and the change is noted for
// standard error (ModelWarningTexts), one note per kind of value. A value that the caller will
// replace anyway (isLimitNoted false) is limited all the same, but its note is left out.

// The iteration count ("%i"), at least 0.
int ModelReadIterations(ModelStream& stream, FailureContext& failure, bool isLimitNoted = true);

// Width and height in one scan ("%i %i"), each 1 to IMAGE_SIZE_MAX.
ModelImageSize ModelReadImageSize(ModelStream& stream, FailureContext& failure,
                                  bool isLimitNoted = true);

// Eye position, direction (both as read) and the angle of view in degrees, VIEW_ANGLE_MIN to
// VIEW_ANGLE_MAX.
ModelView ModelReadView(ModelStream& stream, FailureContext& failure);

// The sky emission, its negative components raised to 0, and the ground reflection, clamped to
// [0, 1].
ModelSurroundings ModelReadSurroundings(ModelStream& stream, FailureContext& failure);

// Five vectors: three vertices as read, the reflectivity clamped to [0, 1], the emitivity's
// negative components raised to 0.
ModelTriangle ModelReadTriangle(ModelStream& stream, FailureContext& failure);

// The triangle list, appended to triangles (the caller's own array, which keeps them: an array
// of ModelTriangle records like the scene's GrowingArray, with size(), a capacity field and a
// push_back that grows it by half, to 16 records at first) until the end of the file or until
// it holds limit of them. At the limit nothing more is looked at, so whatever follows is never
// read. An array that would grow past bytesMax is a storage failure (std::bad_alloc), refused
// before it takes the memory, where the kernel of a memory-limited group would end the process
// instead of failing.
template <typename Array>
void ModelReadTriangles(ModelStream& stream, int32_t limit, Array& triangles,
                        FailureContext& failure, size_t bytesMax = SIZE_MAX);

// One line for each note: "<file>:<line>:<column>: <what> <read> clamped to <kept>", and how
// many more of its kind there were. Reads the file once more to find the places.
std::vector<std::string> ModelWarningTexts(ModelStream& stream);

// The look-ahead of the triangle list: skips whitespace; false at the end of the file (the normal
// end of the list), otherwise puts the character back and returns true. ERROR_READ_IO when the
// stream reports an error or the character cannot be put back.
bool ModelHasMoreTriangles(ModelStream& stream, FailureContext& failure);

template <typename Array>
void ModelReadTriangles(ModelStream& stream, int32_t limit, Array& triangles,
                        FailureContext& failure, size_t bytesMax) {
  // The count is tested before the look-ahead, so the limit-th triangle is the last thing read.
  while (static_cast<int64_t>(triangles.size()) < static_cast<int64_t>(limit) &&
         ModelHasMoreTriangles(stream, failure)) {
    const size_t grown = triangles.capacity < 16 ? 16 : triangles.capacity + triangles.capacity / 2;
    if (triangles.size() == triangles.capacity && grown > bytesMax / sizeof(ModelTriangle)) {
      throw std::bad_alloc();
    }
    triangles.push_back(ModelReadTriangle(stream, failure));
  }
}
