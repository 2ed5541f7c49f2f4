// Image: the run's accumulation buffer (one running radiance sum per pixel) and its output forms:
// tone-mapped 8-bit (PPM, or PNG where the build has libpng) or unmapped (Radiance RGBE, or
// OpenEXR where the build has it).
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/failure.h"
#include "core/model_format.h"
#include "core/vector3f.h"
#include "model/model_reader.h"

// The file forms a save can take.
enum ImageFormat : int {
  IMAGE_PPM,   // tone-mapped, gamma-encoded 8-bit
  IMAGE_RGBE,  // unmapped Radiance RGBE
  IMAGE_PNG,   // the PPM's bytes as an 8-bit RGB PNG
  IMAGE_EXR,   // unmapped 32-bit float RGB OpenEXR
};

struct Image {
  int width = 0;   // 1 to IMAGE_SIZE_MAX
  int height = 0;  // 1 to IMAGE_SIZE_MAX
  // Storage row 0 is the top of the picture; column x of storage row k is pixels[x + k * width].
  std::vector<Vector3f> pixels;  // red, green, blue sums
  int isHdri = 0;
  ImageFormat format = IMAGE_PPM;  // what ImageWrite writes; RGBE when isHdri at creation
};

// A rectangle of pixels, columns [xBegin, xEnd) of rows [yBegin, yEnd) counted from the bottom.
// Its pixels are visited as a pass visits the image: from the top row down, each from the right.
struct ImageTile {
  int xBegin, yBegin, xEnd, yEnd;
};

inline int ImageTilePixels(const ImageTile& tile) {
  return (tile.xEnd - tile.xBegin) * (tile.yEnd - tile.yBegin);
}

// A width or height limited as the model's are: below 1 gives 1, above IMAGE_SIZE_MAX gives that.
inline int ImageLimitedSide(int side) {
  return side < 1 ? 1 : (side > IMAGE_SIZE_MAX ? IMAGE_SIZE_MAX : side);
}

// Reads the width and height ("%i %i", each limited by ImageLimitedSide) and allocates black
// pixels. A nonzero sizeWidth and sizeHeight (already limited) take the place of the values read.
// Pixels that would take more than pixelsBytesMax are a storage failure (std::bad_alloc), as is
// their allocation failing. The caller owns the image and releases it with ImageDestruct.
Image* ImageCreate(ModelStream& stream, FailureContext& failure, bool isHdri, int sizeWidth = 0,
                   int sizeHeight = 0, size_t pixelsBytesMax = SIZE_MAX);

// The bytes of the sums of an image of width × height pixels.
inline size_t ImagePixelsBytes(int width, int height) {
  return static_cast<size_t>(width) * static_cast<size_t>(height) * sizeof(Vector3f);
}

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

// The PPM form's tone-mapping scale for the sums times divider (from the log-mean luminance).
double ImageToneScale(const Image& image, double divider);

// The PPM form's bytes of storage row k (k = 0 is the top): red, green, blue for each column,
// into rgb (3 × width bytes), with the scale of ImageToneScale.
void ImageToneMappedRow(const Image& image, double divider, double scale, int row,
                        unsigned char* rgb);

// Writes the whole image, the sums times divider, to a stream open for binary writing, in the
// image's format. Any failed write raises ERROR_WRITE_IO. Neither opens nor closes.
void ImageWrite(const Image& image, double divider, std::FILE* output, FailureContext& failure);
