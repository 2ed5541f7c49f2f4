// The PNG form: the PPM's tone-mapped, gamma-encoded bytes as an 8-bit RGB PNG, through libpng.
// Builds without libpng keep the two functions; they then write nothing.
#pragma once

#include <cstdio>

#include "core/failure.h"
#include "image/image.h"

// Whether this build writes PNG.
bool ImagePngIsAvailable();

// Writes the whole image, the sums times divider, as a PNG whose pixel bytes equal the PPM's, to
// a stream open for binary writing. A failed write raises ERROR_WRITE_IO, storage that libpng
// cannot have ERROR_ALLOCATION; in a build without libpng it raises ERROR_WRITE_IO at once.
// Neither opens nor closes.
void ImageWritePng(const Image& image, double divider, std::FILE* output, FailureContext& failure);
