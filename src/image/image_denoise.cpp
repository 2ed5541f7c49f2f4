#include "image/image_denoise.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr int LEVELS = 5;  // steps 1, 2, 4, 8 and 16 pixels: a footprint of 129 pixels across
constexpr int KERNEL_RADIUS = 2;
constexpr float KERNEL[KERNEL_RADIUS + 1] = {0.375f, 0.25f, 0.0625f};  // B3 spline, by |offset|
constexpr float VARIANCE_KERNEL[2] = {0.5f, 0.25f};  // the 3 × 3 blur of the variance
// The length of a tap's offset (i, j) in steps, by |i| and |j|.
const float TAP_LENGTH[KERNEL_RADIUS + 1][KERNEL_RADIUS + 1] = {
    {0.0f, 1.0f, 2.0f}, {1.0f, 1.41421356f, 2.23606798f}, {2.0f, 2.23606798f, 2.82842712f}};
// How far a neighbour's brightness may lie from the pixel's, in standard deviations of their
// difference's noise, and its distance, in the pixel's own change of distance per pixel of offset.
constexpr float LUMINANCE_SIGMA = 3.0f;
constexpr float DEPTH_SIGMA = 2.0f;
// Distances within this share of their sum count as alike at any offset: the features' means
// waver that much from pixel to pixel with the jitter of a few samples.
constexpr float DEPTH_RELATIVE = 0.005f;
// The normals' weight is their cosine to the power 2^NORMAL_SQUARINGS: squared, so walls at right
// angles share nothing while a pixel on an edge, whose mean normal lies between, still learns
// from both sides.
constexpr int NORMAL_SQUARINGS = 1;
// Differences of brightness this small against the brightness itself count as none (the float
// rounding of the sums); TINY keeps every denominator above zero.
constexpr float RELATIVE_FLOOR = 1e-5f;
constexpr float TINY = 1e-30f;
// With fewer iterations than this, a pixel's own samples say too little of its variance: it is
// taken from the alike neighbours within SPATIAL_RADIUS instead.
constexpr double SPATIAL_VARIANCE_BELOW = 4.0;
constexpr int SPATIAL_RADIUS = 3;
// What a denoised OpenEXR save holds beside the denoised R, G and B, in the order of their names:
// the mean albedo, the unit normal facing the camera and the raw mean.
constexpr int EXR_LAYERS = 9;
constexpr const char* EXR_LAYER_NAMES[EXR_LAYERS] = {
    "albedo.B", "albedo.G", "albedo.R", "normal.X", "normal.Y",
    "normal.Z", "raw.B",    "raw.G",    "raw.R"};
// Values are kept below this, so that 25 of them summed stay within float's range.
constexpr float VALUE_MAX = 1e30f;

// What the neighbours' weights read of a pixel, kept small since every tap reads it.
struct Shape {
  float normal[3];  // unit, or zero where no camera ray hit anything
  float depth;      // mean distance; zero where none hit
};

// What only the pixel itself needs.
struct Guide {
  float depthGradient;  // the smaller change of depth per pixel on either side, the larger axis
  bool isMiss;
};

// A pixel's mean albedo and emission seen, as they are taken out before filtering and put back
// after; worked out from the features where needed rather than kept, to spare the memory.
struct Means {
  Vector3f albedo;    // at least IMAGE_ALBEDO_MIN
  Vector3f emission;  // added back after filtering
  // Channels of an albedo below IMAGE_ALBEDO_MIN: they reflect next to nothing, and what they
  // reflect says nothing of the light falling, so they are given back unfiltered.
  bool isDark[3];
};

Means meansOf(const ImageFeatures& sums, double divider) {
  Means means;
  const Vector3f albedo{sums.albedo[0] * divider, sums.albedo[1] * divider,
                        sums.albedo[2] * divider};
  means.isDark[0] = !(albedo.x >= IMAGE_ALBEDO_MIN);
  means.isDark[1] = !(albedo.y >= IMAGE_ALBEDO_MIN);
  means.isDark[2] = !(albedo.z >= IMAGE_ALBEDO_MIN);
  const Vector3f floor{IMAGE_ALBEDO_MIN, IMAGE_ALBEDO_MIN, IMAGE_ALBEDO_MIN};
  means.albedo = Vector3fClamped(albedo, floor, ONE);
  const Vector3f emission{sums.emission[0] * divider, sums.emission[1] * divider,
                          sums.emission[2] * divider};
  means.emission = Vector3fClamped(emission, ZERO, emission);
  return means;
}

// A pixel as a level's taps read it, all in one place: its level input (demodulated mean and
// variance), its shape, the luminance of its mean and its variance blurred (blurredVariance).
struct LevelTap {
  float colour[3];
  float variance;
  Shape shape;
  float luminance;
  float blurred;
};

// The image as the filter works on it, all in storage order.
struct Planes {
  int width = 0;
  int height = 0;
  double iterations = 1.0;
  std::vector<Guide> guide;
  std::vector<float> colour;    // demodulated mean, 3 per pixel, filtered level by level
  std::vector<float> variance;  // of the luminance of the demodulated mean
  std::vector<LevelTap> taps;   // the level's input as its taps read it; the shape set once
};

// A value as the filter keeps it: negatives and NaN as 0, the huge as VALUE_MAX.
float kept(double value) {
  if (!(value > 0.0)) return 0.0f;
  return value < static_cast<double>(VALUE_MAX) ? static_cast<float>(value) : VALUE_MAX;
}

float luminanceOf(const float* colour) {
  return (0.2126f * colour[0] + 0.7152f * colour[1]) + 0.0722f * colour[2];
}

// Runs body(firstRow, endRow) over shares of the rows, on up to threads threads; a share whose
// thread the system refuses is run on the calling thread.
template <typename Body>
void forRows(int height, int threads, const Body& body) {
  const int shares = std::clamp(threads, 1, height);
  std::vector<std::thread> crew;
  crew.reserve(static_cast<size_t>(shares));
  for (int share = 1; share < shares; ++share) {
    const int first = static_cast<int>(static_cast<int64_t>(height) * share / shares);
    const int end = static_cast<int>(static_cast<int64_t>(height) * (share + 1) / shares);
    try {
      crew.emplace_back([&body, first, end] { body(first, end); });
    } catch (const std::system_error&) {
      body(first, end);
    }
  }
  body(0, static_cast<int>(height / shares));
  for (std::thread& thread : crew) thread.join();
}

// Visits every pixel of the rows: visit(x, row, index).
template <typename Visit>
void forPixels(const Planes& planes, int firstRow, int endRow, const Visit& visit) {
  for (int row = firstRow; row < endRow; ++row) {
    for (int x = 0; x < planes.width; ++x) {
      visit(x, row, static_cast<size_t>(row) * static_cast<size_t>(planes.width) +
                        static_cast<size_t>(x));
    }
  }
}

// The weight of q's normal against p's: their cosine to the power 2^NORMAL_SQUARINGS, 0 when
// they face apart; two misses are alike, a miss and a hit are not.
float normalWeight(const Shape& p, bool isPMiss, const Shape& q) {
  if (isPMiss) {
    return q.normal[0] == 0.0f && q.normal[1] == 0.0f && q.normal[2] == 0.0f ? 1.0f : 0.0f;
  }
  float cosine =
      (p.normal[0] * q.normal[0] + p.normal[1] * q.normal[1]) + p.normal[2] * q.normal[2];
  if (!(cosine > 0.0f)) return 0.0f;  // a miss's zero normal too
  if (cosine > 1.0f) cosine = 1.0f;
  for (int i = 0; i < NORMAL_SQUARINGS; ++i) cosine *= cosine;
  return cosine;
}

// How unlike q's distance is p's, for an offset of the given length in pixels.
float depthDifference(const Shape& p, float pGradient, const Shape& q, float offsetLength) {
  const float scale = DEPTH_SIGMA * pGradient * offsetLength +
                      DEPTH_RELATIVE * (p.depth + q.depth) + TINY;
  return std::fabs(p.depth - q.depth) / scale;
}

// The mean and features of every pixel, demodulated.
void prepare(const Image& image, double divider, Planes& planes, int firstRow, int endRow) {
  forPixels(planes, firstRow, endRow, [&](int, int, size_t at) {
    const ImageFeatures& sums = image.features[at];
    Guide& guide = planes.guide[at];
    Shape& shape = planes.taps[at].shape;
    const Means means = meansOf(sums, divider);
    const Vector3f reflected = image.pixels[at] * divider - means.emission;
    const Vector3f light =
        ImageDemodulated(Vector3fClamped(reflected, ZERO, reflected), means.albedo);
    float* colour = planes.colour.data() + 3 * at;
    colour[0] = kept(light.x);
    colour[1] = kept(light.y);
    colour[2] = kept(light.z);
    const Vector3f normal{sums.normal[0] * divider, sums.normal[1] * divider,
                          sums.normal[2] * divider};
    const double length = std::sqrt(Vector3fDot(normal, normal));
    guide.isMiss = !(length > 1e-6 && length < 1e6);
    const Vector3f unit = guide.isMiss ? ZERO : normal * (1.0 / length);
    shape.normal[0] = static_cast<float>(unit.x);
    shape.normal[1] = static_cast<float>(unit.y);
    shape.normal[2] = static_cast<float>(unit.z);
    shape.depth = kept(sums.distance * divider);
    guide.depthGradient = 0.0f;
  });
}

// Each pixel's change of distance per pixel: along each axis the smaller of the steps to its two
// neighbours (so that a silhouette beside it does not count), the larger of the two axes.
void gradients(Planes& planes, int firstRow, int endRow) {
  const int width = planes.width;
  forPixels(planes, firstRow, endRow, [&](int x, int row, size_t at) {
    const float depth = planes.taps[at].shape.depth;
    const auto axis = [&](bool hasBefore, size_t before, bool hasAfter, size_t after) {
      const float toBefore =
          hasBefore ? std::fabs(depth - planes.taps[before].shape.depth) : -1.0f;
      const float toAfter = hasAfter ? std::fabs(planes.taps[after].shape.depth - depth) : -1.0f;
      if (toBefore < 0.0f) return toAfter < 0.0f ? 0.0f : toAfter;
      return toAfter < 0.0f ? toBefore : std::min(toBefore, toAfter);
    };
    const float across = axis(x > 0, at - 1, x + 1 < width, at + 1);
    const float down = axis(row > 0, at - static_cast<size_t>(width), row + 1 < planes.height,
                            at + static_cast<size_t>(width));
    planes.guide[at].depthGradient = std::max(across, down);
  });
}

// The variance of each pixel's demodulated mean luminance: from its own samples, or with few
// iterations from the samples of its alike neighbours pooled.
void variances(const Image& image, double divider, Planes& planes, int firstRow, int endRow) {
  const auto secondMoment = [&](size_t at) {
    return static_cast<double>(kept(image.features[at].luminanceSquares * divider));
  };
  const std::vector<float>& colour = planes.colour;
  const double iterations = planes.iterations;
  forPixels(planes, firstRow, endRow, [&](int x, int row, size_t at) {
    const float luminance = luminanceOf(colour.data() + 3 * at);
    if (iterations >= SPATIAL_VARIANCE_BELOW) {
      const double spread = secondMoment(at) -
                            static_cast<double>(luminance) * static_cast<double>(luminance);
      planes.variance[at] = kept(spread / (iterations - 1.0));
      return;
    }
    const Shape& p = planes.taps[at].shape;
    const Guide& guide = planes.guide[at];
    double weights = 0.0, first = 0.0, second = 0.0;
    for (int j = -SPATIAL_RADIUS; j <= SPATIAL_RADIUS; ++j) {
      const int qRow = row + j;
      if (qRow < 0 || qRow >= planes.height) continue;
      for (int i = -SPATIAL_RADIUS; i <= SPATIAL_RADIUS; ++i) {
        const int qx = x + i;
        if (qx < 0 || qx >= planes.width) continue;
        const size_t q = static_cast<size_t>(qRow) * static_cast<size_t>(planes.width) +
                         static_cast<size_t>(qx);
        const Shape& shape = planes.taps[q].shape;
        const float offset = std::sqrt(static_cast<float>(i * i + j * j));
        const double weight = static_cast<double>(
            normalWeight(p, guide.isMiss, shape) *
            std::exp(-depthDifference(p, guide.depthGradient, shape, offset)));
        weights += weight;
        first += weight * static_cast<double>(luminanceOf(colour.data() + 3 * q));
        second += weight * secondMoment(q);
      }
    }
    const double mean = first / weights;  // the pixel itself has weight 1
    planes.variance[at] = kept((second / weights - mean * mean) / iterations);
  });
}

// The pixel's variance blurred over 3 × 3, as the level's luminance weights take it.
float blurredVariance(const Planes& planes, const std::vector<float>& variance, int x, int row) {
  float sum = 0.0f, weights = 0.0f;
  for (int j = -1; j <= 1; ++j) {
    const int qRow = row + j;
    if (qRow < 0 || qRow >= planes.height) continue;
    for (int i = -1; i <= 1; ++i) {
      const int qx = x + i;
      if (qx < 0 || qx >= planes.width) continue;
      const float weight = VARIANCE_KERNEL[i < 0 ? -i : i] * VARIANCE_KERNEL[j < 0 ? -j : j];
      sum += weight * variance[static_cast<size_t>(qRow) * static_cast<size_t>(planes.width) +
                               static_cast<size_t>(qx)];
      weights += weight;
    }
  }
  return sum / weights;
}

// One level of the filter with taps step pixels apart, from the taps into the colour and
// variance planes.
void filterLevel(Planes& planes, int step, int firstRow, int endRow) {
  std::vector<float>& colourOut = planes.colour;
  std::vector<float>& varianceOut = planes.variance;
  const std::vector<LevelTap>& taps = planes.taps;
  forPixels(planes, firstRow, endRow, [&](int x, int row, size_t at) {
    const Shape& p = taps[at].shape;
    const Guide& guide = planes.guide[at];
    const float pLuminance = taps[at].luminance;
    const float pBlurred = taps[at].blurred;
    float weights = 0.0f, variance = 0.0f;
    float colour[3] = {0.0f, 0.0f, 0.0f};
    for (int j = -KERNEL_RADIUS; j <= KERNEL_RADIUS; ++j) {
      const int qRow = row + j * step;
      if (qRow < 0 || qRow >= planes.height) continue;
      for (int i = -KERNEL_RADIUS; i <= KERNEL_RADIUS; ++i) {
        const int qx = x + i * step;
        if (qx < 0 || qx >= planes.width) continue;
        const size_t q = static_cast<size_t>(qRow) * static_cast<size_t>(planes.width) +
                         static_cast<size_t>(qx);
        const LevelTap& tap = taps[q];
        const float* qColour = tap.colour;
        float weight = KERNEL[i < 0 ? -i : i] * KERNEL[j < 0 ? -j : j];
        if (q != at) {
          const Shape& shape = tap.shape;
          const float alike = normalWeight(p, guide.isMiss, shape);
          if (alike == 0.0f) continue;
          const float qLuminance = tap.luminance;
          const float offset =
              static_cast<float>(step) * TAP_LENGTH[i < 0 ? -i : i][j < 0 ? -j : j];
          // The two means' difference against its own noise, the sum of their variances.
          const float noise = LUMINANCE_SIGMA * std::sqrt(pBlurred + tap.blurred);
          const float unlike =
              std::fabs(pLuminance - qLuminance) /
                  (noise + RELATIVE_FLOOR * (pLuminance + qLuminance) + TINY) +
              depthDifference(p, guide.depthGradient, shape, offset);
          weight *= alike * std::exp(-unlike);
        }
        weights += weight;
        colour[0] += weight * qColour[0];
        colour[1] += weight * qColour[1];
        colour[2] += weight * qColour[2];
        variance += (weight * weight) * tap.variance;
      }
    }
    // The pixel's own weight keeps weights above zero.
    for (int c = 0; c < 3; ++c) colourOut[3 * at + static_cast<size_t>(c)] = colour[c] / weights;
    varianceOut[at] = variance / (weights * weights);
  });
}

}  // namespace

size_t ImageDenoiseBytes(int width, int height, ImageFormat format) {
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  const size_t perPixel = sizeof(Vector3f) + sizeof(Guide) + 4 * sizeof(float) + sizeof(LevelTap) +
                          (format == IMAGE_EXR ? EXR_LAYERS * sizeof(float) : 0);
  return pixels * perPixel;
}

Image ImageDenoised(const Image& image, double divider) {
  Image denoised;
  denoised.width = image.width;
  denoised.height = image.height;
  denoised.isHdri = image.isHdri;
  denoised.format = image.format;
  const size_t pixels = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  denoised.pixels.assign(pixels, ZERO);
  if (image.features.size() != pixels) {  // nothing to be guided by: the raw mean
    for (size_t at = 0; at < pixels; ++at) denoised.pixels[at] = image.pixels[at] * divider;
    return denoised;
  }

  Planes planes;
  planes.width = image.width;
  planes.height = image.height;
  planes.iterations = divider > 0.0 && divider <= 1.0 ? 1.0 / divider : 1.0;
  planes.guide.resize(pixels);
  planes.colour.resize(3 * pixels);
  planes.variance.resize(pixels);
  planes.taps.resize(pixels);

  if (image.format == IMAGE_EXR) {
    for (const char* name : EXR_LAYER_NAMES) {
      denoised.layers.push_back(ImageLayer{name, std::vector<float>(pixels)});
    }
  }

  const int threads = image.denoiseThreads;
  const auto onRows = [&](auto phase) { forRows(image.height, threads, phase); };
  onRows([&](int first, int end) { prepare(image, divider, planes, first, end); });
  onRows([&](int first, int end) { gradients(planes, first, end); });
  onRows([&](int first, int end) { variances(image, divider, planes, first, end); });
  for (int level = 0; level < LEVELS; ++level) {
    onRows([&](int first, int end) {
      forPixels(planes, first, end, [&](int x, int row, size_t at) {
        const float* colour = planes.colour.data() + 3 * at;
        LevelTap& tap = planes.taps[at];
        std::copy(colour, colour + 3, tap.colour);
        tap.variance = planes.variance[at];
        tap.luminance = luminanceOf(colour);
        tap.blurred = blurredVariance(planes, planes.variance, x, row);
      });
    });
    onRows([&](int first, int end) { filterLevel(planes, 1 << level, first, end); });
  }
  onRows([&](int first, int end) {
    forPixels(planes, first, end, [&](int, int, size_t at) {
      const float* colour = planes.colour.data() + 3 * at;
      const Means means = meansOf(image.features[at], divider);
      const Vector3f& sum = image.pixels[at];
      const double raw[3] = {sum.x * divider, sum.y * divider, sum.z * divider};
      const double albedo[3] = {means.albedo.x, means.albedo.y, means.albedo.z};
      const double emission[3] = {means.emission.x, means.emission.y, means.emission.z};
      double value[3];
      for (int c = 0; c < 3; ++c) {
        value[c] = means.isDark[c] ? static_cast<double>(kept(raw[c]))
                                   : static_cast<double>(colour[c]) * albedo[c] + emission[c];
      }
      denoised.pixels[at] = Vector3f{value[0], value[1], value[2]};
      if (denoised.layers.empty()) return;
      const Vector3f meanAlbedo{image.features[at].albedo[0] * divider,
                                image.features[at].albedo[1] * divider,
                                image.features[at].albedo[2] * divider};
      const float* normal = planes.taps[at].shape.normal;
      const float layerValues[EXR_LAYERS] = {
          kept(meanAlbedo.z), kept(meanAlbedo.y), kept(meanAlbedo.x), normal[0], normal[1],
          normal[2],          kept(raw[2]),       kept(raw[1]),       kept(raw[0])};
      for (int layer = 0; layer < EXR_LAYERS; ++layer) {
        denoised.layers[static_cast<size_t>(layer)].values[at] = layerValues[layer];
      }
    });
  });
  return denoised;
}
