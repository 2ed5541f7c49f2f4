// The OpenEXR form: the mean radiance, unmapped, as 32-bit float R, G and B channels, through
// OpenEXR's core library. Builds without OpenEXR keep the two functions; they then write nothing.
#pragma once

#include <cstdio>

#include "core/failure.h"
#include "image/image.h"

// Whether this build writes OpenEXR.
bool ImageExrIsAvailable();

// Writes the whole image, the sums times divider with negative and NaN channels as 0 (as the
// RGBE form takes them), and the image's layers as they are, as a ZIP-compressed scanline
// OpenEXR file to a stream open for binary
// writing. A failed write raises ERROR_WRITE_IO, storage that cannot be had ERROR_ALLOCATION; in
// a build without OpenEXR it raises ERROR_WRITE_IO at once. Neither opens nor closes.
void ImageWriteExr(const Image& image, double divider, std::FILE* output, FailureContext& failure);
