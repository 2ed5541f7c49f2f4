// Reading the model text: the only place that touches the model stream. Every scan is checked at
// once: the stream's error indicator gives ERROR_READ_IO, else its end-of-file indicator gives
// ERROR_READ_TRUNCATED (even when the scan converted everything, as a number that ends the file
// does), else too few converted items give ERROR_READ_INVALID, and so does a real that is not a
// number or is infinite at single precision ("nan", "inf", "1e39"), which no image can be made
// of. Each reader consumes exactly its own tokens and leaves the stream just after the last
// character it converted. Every failure leaves in the FailureContext's detail the file's name
// and, where it is known, the line and column of the token, or the system's reason.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/failure.h"
#include "core/model_format.h"
#include "core/vector3f.h"
#include "model/model_scanner.h"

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

// ---- values that reading limits
//
// The readers clamp values outside the format's limits and note each change here, so that the
// loading sequence can name it on standard error (ModelWarning, in the stream). The place noted
// is the start of the last scan's item-th item.

void ModelWarnClamped(ModelStream& stream, int item, const char* what, int read, int kept);
void ModelWarnClamped(ModelStream& stream, int item, const char* what, double read, double kept);
void ModelWarnClamped(ModelStream& stream, int item, const char* what, Vector3f read,
                      Vector3f kept);

// One line for each note: "<file>:<line>:<column>: <what> <read> clamped to <kept>", and how
// many more of its kind there were. Reads the file once more to find the places.
std::vector<std::string> ModelWarningTexts(ModelStream& stream);

// The look-ahead of the triangle list: skips whitespace; false at the end of the file (the normal
// end of the list), otherwise puts the character back and returns true. ERROR_READ_IO when the
// stream reports an error or the character cannot be put back.
bool ModelHasMoreTriangles(ModelStream& stream, FailureContext& failure);
