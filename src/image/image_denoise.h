// The denoiser: an edge-avoiding à-trous wavelet filter over the mean image, guided by the
// features of the camera rays' first hits (albedo, normal, distance) and by each pixel's
// variance.
//
// The albedo is divided out before filtering and multiplied back after, so the filter smooths
// the light falling on the surfaces and never the texture; neighbours are weighed by how alike
// their normals and distances are and by how far their brightness lies from the pixel's in units
// of its noise. As the iterations grow the noise shrinks, every neighbour that differs at all
// gets no weight, and the filter gives back the raw mean: it adds no bias to a converged image.
//
// Each output pixel depends only on the input, never on how the rows are shared among the
// threads, so the result is the same to the bit on any number of them.
#pragma once

#include "image/image.h"

// The denoised mean of an image that keeps features (ImageEnableFeatures) after 1 / divider
// iterations: a new image of the same size and form, without features, whose pixels are the
// means themselves (to be written with the divider 1). Every value is finite and at least 0.
// Runs on image.denoiseThreads threads (fewer when the system has no more to give). An image
// without features gives the raw mean.
Image ImageDenoised(const Image& image, double divider);

// What a denoised save of a width × height image takes while it runs, in bytes: the new image and
// the filter's planes (and, for OpenEXR, the layers it adds).
size_t ImageDenoiseBytes(int width, int height, ImageFormat format);
