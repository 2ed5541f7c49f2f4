// Image: the run's accumulation buffer (one running radiance sum per pixel) and its two output
// forms: a tone-mapped 8-bit PPM, or with isHdri an unmapped Radiance RGBE picture.
#pragma once

#include <cstdio>
#include <vector>

#include "core/failure.h"
#include "core/model_format.h"
#include "core/vector3f.h"
#include "model/model_reader.h"

struct Image {
  int width = 0;   // 1 to IMAGE_SIZE_MAX
  int height = 0;  // 1 to IMAGE_SIZE_MAX
  // Storage row 0 is the top of the picture; column x of storage row k is pixels[x + k * width].
  std::vector<Vector3f> pixels;  // red, green, blue sums
  int isHdri = 0;
};

// A rectangle of pixels, columns [xBegin, xEnd) of rows [yBegin, yEnd) counted from the bottom.
// Its pixels are visited as a pass visits the image: from the top row down, each from the right.
struct ImageTile {
  int xBegin, yBegin, xEnd, yEnd;
};

inline int ImageTilePixels(const ImageTile& tile) {
  return (tile.xEnd - tile.xBegin) * (tile.yEnd - tile.yBegin);
}

// Reads the width and height ("%i %i", each limited to 1..4000) and allocates black pixels.
// The caller owns the image and releases it with ImageDestruct.
Image* ImageCreate(ModelStream& stream, FailureContext& failure, bool isHdri);

// Releases the pixel array, then the record.
void ImageDestruct(Image* image);

// Adds radiance to column x of row y counted from the bottom; outside the image nothing happens.
inline void ImageAddToPixel(Image& image, int x, int y, Vector3f radiance) {
  if (x < 0 || x >= image.width || y < 0 || y >= image.height) return;
  Vector3f& pixel = image.pixels[static_cast<size_t>(x) +
                                 static_cast<size_t>(image.height - 1 - y) * image.width];
  pixel = pixel + radiance;
}

// Copies the sums of the tile's pixels from one image to another of the same size.
void ImageCopyTile(const Image& from, const ImageTile& tile, Image& to);

// The PPM byte of one channel already tone-mapped, mapped > 0: floor(mapped^0.45 × 255 + 0.5),
// at most 255, exactly as that formula gives it with the C library's pow.
unsigned char ImageGammaByte(double mapped);

// Writes the whole image, the sums times divider, to a stream open for binary writing: RGBE when
// isHdri, PPM otherwise. Any failed write raises ERROR_WRITE_IO. Neither opens nor closes.
void ImageWrite(const Image& image, double divider, std::FILE* output, FailureContext& failure);
