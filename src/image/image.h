// Image: the run's accumulation buffer (one running radiance sum per pixel) and its output forms:
// tone-mapped 8-bit (PPM, or PNG where the build has libpng) or unmapped (Radiance RGBE, or
// OpenEXR where the build has it).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/failure.h"
#include "core/model_format.h"
#include "core/vector3f.h"
#include "model/model_values.h"

// The file forms a save can take.
enum ImageFormat : int {
  IMAGE_PPM,   // tone-mapped, gamma-encoded 8-bit
  IMAGE_RGBE,  // unmapped Radiance RGBE
  IMAGE_PNG,   // the PPM's bytes as an 8-bit RGB PNG
  IMAGE_EXR,   // unmapped 32-bit float RGB OpenEXR
};

// What a denoised save needs of a pixel beside its radiance: sums over the iterations of the
// camera ray's first hit (ImageFeatureSample) and of the squared luminance of its samples with
// the emission seen and the albedo taken out (ImageDemodulated), for their variance. Floats, so
// that 4000 × 4000 pixels take 704 MB for them, not twice that; a sum of some thousand samples
// in a float is good to a few parts in ten thousand, plenty to guide a filter.
struct ImageFeatures {
  float albedo[3];
  float normal[3];
  float emission[3];
  float distance;
  float luminanceSquares;
};

// One sample's first hit: the reflectivity there (for a ray that hits nothing, the colour of
// what it brings back, scaled so its largest component is 1), the normal turned to face the eye
// (zero for a miss), the emission the eye sees there (part of the sample's radiance, known
// exactly, so the filter leaves it out) and the distance from the eye (zero for a miss).
struct ImageFeatureSample {
  Vector3f albedo;
  Vector3f normal;
  Vector3f emission;
  double distance;
};

// A further channel of the picture, named as compositors expect ("albedo.R"); only the OpenEXR
// form writes it, beside R, G and B.
struct ImageLayer {
  std::string name;
  std::vector<float> values;  // in the order of pixels
};

struct Image {
  int width = 0;   // 1 to IMAGE_SIZE_MAX
  int height = 0;  // 1 to IMAGE_SIZE_MAX
  // Storage row 0 is the top of the picture; column x of storage row k is pixels[x + k * width].
  std::vector<Vector3f> pixels;  // red, green, blue sums
  int isHdri = 0;
  ImageFormat format = IMAGE_PPM;  // what ImageWrite writes; RGBE when isHdri at creation
  // Only for denoised saves (ImageEnableFeatures), else empty: nothing is kept or spent for them.
  std::vector<ImageFeatures> features;  // in the order of pixels
  int denoiseThreads = 0;               // the filter's threads; 0: saves are not denoised
  std::vector<ImageLayer> layers;       // in the order of their names; a denoised EXR save's
};

// BT.709 luminance of a radiance.
inline double ImageLuminance(Vector3f radiance) {
  return (0.2126 * radiance.x + 0.7152 * radiance.y) + 0.0722 * radiance.z;
}

// The smallest albedo a radiance is divided by to take the surface's colour out of it: darker
// channels would only amplify their noise. Multiplying back by the same floor restores the value.
inline constexpr double IMAGE_ALBEDO_MIN = 0.01;

// The radiance with the albedo taken out, channel by channel (the light that falls on the surface).
inline Vector3f ImageDemodulated(Vector3f radiance, Vector3f albedo) {
  const auto floored = [](double value) {
    return value > IMAGE_ALBEDO_MIN ? value : IMAGE_ALBEDO_MIN;
  };
  return Vector3f{radiance.x / floored(albedo.x), radiance.y / floored(albedo.y),
                  radiance.z / floored(albedo.z)};
}

// Makes every save of the image denoised, filtered on threads threads: allocates the features.
void ImageEnableFeatures(Image& image, int threads);

inline bool ImageHasFeatures(const Image& image) { return !image.features.empty(); }

// A rectangle of pixels, columns [xBegin, xEnd) of rows [yBegin, yEnd) counted from the bottom.
// Its pixels are visited as a pass visits the image: from the top row down, each from the right.
struct ImageTile {
  int xBegin, yBegin, xEnd, yEnd;
};

inline int ImageTilePixels(const ImageTile& tile) {
  return (tile.xEnd - tile.xBegin) * (tile.yEnd - tile.yBegin);
}

// Calls visit(x, y) for every pixel of the tile in the order a pass visits them.
template <typename Visit>
inline void ImageTileForEachPixel(const ImageTile& tile, Visit visit) {
  for (int y = tile.yEnd - 1; y >= tile.yBegin; --y) {
    for (int x = tile.xEnd - 1; x >= tile.xBegin; --x) visit(x, y);
  }
}

// A width or height limited as the model's are: below 1 gives 1, above IMAGE_SIZE_MAX gives that.
inline int ImageLimitedSide(int side) {
  return side < 1 ? 1 : (side > IMAGE_SIZE_MAX ? IMAGE_SIZE_MAX : side);
}

// An image of size's black pixels. Pixels that would take more than pixelsBytesMax are a
// storage failure (std::bad_alloc), as is their allocation failing. The caller owns the image
// and releases it with ImageDestruct.
Image* ImageCreate(ModelImageSize size, bool isHdri, size_t pixelsBytesMax = SIZE_MAX);

// The bytes of the sums of an image of width × height pixels.
inline size_t ImagePixelsBytes(int width, int height) {
  return static_cast<size_t>(width) * static_cast<size_t>(height) * sizeof(Vector3f);
}

// What the features of a width × height image take, in bytes (ImageEnableFeatures).
inline size_t ImageFeaturesBytes(int width, int height) {
  return static_cast<size_t>(width) * static_cast<size_t>(height) * sizeof(ImageFeatures);
}

// Releases the pixel array, then the record.
void ImageDestruct(Image* image);

// Where column x of row y counted from the bottom is kept in pixels (and features).
inline size_t ImagePixelIndex(const Image& image, int x, int y) {
  return static_cast<size_t>(x) + static_cast<size_t>(image.height - 1 - y) * image.width;
}

// Adds radiance to column x of row y counted from the bottom; outside the image nothing happens.
inline void ImageAddToPixel(Image& image, int x, int y, Vector3f radiance) {
  if (x < 0 || x >= image.width || y < 0 || y >= image.height) return;
  Vector3f& pixel = image.pixels[ImagePixelIndex(image, x, y)];
  pixel = pixel + radiance;
}

// Adds one sample's features and the squared luminance of its demodulated reflected radiance
// (without the emission seen) to column x of row y counted
// from the bottom, where the image keeps features; elsewhere nothing happens.
inline void ImageAddFeatures(Image& image, int x, int y, Vector3f radiance,
                             const ImageFeatureSample& sample) {
  if (image.features.empty() || x < 0 || x >= image.width || y < 0 || y >= image.height) return;
  ImageFeatures& sums = image.features[ImagePixelIndex(image, x, y)];
  const double components[9] = {sample.albedo.x,   sample.albedo.y,   sample.albedo.z,
                                sample.normal.x,   sample.normal.y,   sample.normal.z,
                                sample.emission.x, sample.emission.y, sample.emission.z};
  for (int i = 0; i < 3; ++i) sums.albedo[i] += static_cast<float>(components[i]);
  for (int i = 0; i < 3; ++i) sums.normal[i] += static_cast<float>(components[3 + i]);
  for (int i = 0; i < 3; ++i) sums.emission[i] += static_cast<float>(components[6 + i]);
  sums.distance += static_cast<float>(sample.distance);
  const Vector3f reflected = radiance - sample.emission;
  const double luminance = ImageLuminance(ImageDemodulated(reflected, sample.albedo));
  sums.luminanceSquares += static_cast<float>(luminance * luminance);
}

// Copies the sums of the tile's pixels, and their features where both images keep them, from one
// image to another of the same size.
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
