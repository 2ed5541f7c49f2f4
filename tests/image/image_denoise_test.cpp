// The denoiser on small made-up renders whose answer is known: flat light stays flat, colour and
// shape edges stay sharp, the mean stays, nothing comes out non-finite, and the threads do not
// matter.
#include "image/image_denoise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// What the camera ray of a pixel meets, the same in every sample.
struct Surface {
  Vector3f albedo;
  Vector3f normal;
  double distance;
};

using SurfaceAt = std::function<Surface(int x, int row)>;
// The light falling on the surface for one sample; the radiance is albedo × light.
using LightAt = std::function<double(int x, int row, std::mt19937& random)>;

// A render of iterations samples per pixel; rows counted from the top, as stored.
Image rendered(int width, int height, int iterations, const SurfaceAt& surfaceAt,
               const LightAt& lightAt, int threads = 4) {
  Image image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), ZERO);
  ImageEnableFeatures(image, threads);
  std::mt19937 random(20261225);
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      const Surface surface = surfaceAt(x, row);
      for (int sample = 0; sample < iterations; ++sample) {
        const Vector3f radiance = surface.albedo * lightAt(x, row, random);
        ImageAddToPixel(image, x, height - 1 - row, radiance);
        const ImageFeatureSample features{surface.albedo, surface.normal, ZERO, surface.distance};
        ImageAddFeatures(image, x, height - 1 - row, radiance, features);
      }
    }
  }
  return image;
}

const Vector3f GREY{0.5, 0.6, 0.7};
const Vector3f RED{0.8, 0.1, 0.1};
const Vector3f BLUE{0.1, 0.1, 0.8};
const Vector3f FACING{0.0, 0.0, 1.0};
const Vector3f SIDEWAYS{1.0, 0.0, 0.0};

Surface flat(int, int) { return Surface{GREY, FACING, 3.0}; }

// Light as a path tracer's: mostly little, now and then much; mean 1.
double noisyLight(int, int, std::mt19937& random) {
  return std::exponential_distribution<double>(1.0)(random);
}

Vector3f pixelAt(const Image& image, int x, int row) {
  return image.pixels[static_cast<size_t>(row) * static_cast<size_t>(image.width) +
                      static_cast<size_t>(x)];
}

double meanLuminance(const Image& image, double divider) {
  double sum = 0.0;
  for (const Vector3f& pixel : image.pixels) sum += ImageLuminance(pixel) * divider;
  return sum / static_cast<double>(image.pixels.size());
}

}  // namespace

TEST(ImageDenoise, ConstantImageStaysConstant) {
  const struct {
    int width, height, iterations;
  } cases[] = {{1, 1, 1}, {7, 5, 1}, {7, 5, 2}, {40, 30, 16}, {40, 30, 1000}, {3, 50, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " +
                 std::to_string(c.iterations) + " iterations");
    const auto steady = [](int, int, std::mt19937&) { return 1.5; };
    const Image image = rendered(c.width, c.height, c.iterations, flat, steady);
    const Image denoised = ImageDenoised(image, 1.0 / c.iterations);
    ASSERT_EQ(denoised.pixels.size(), image.pixels.size());
    EXPECT_TRUE(denoised.features.empty());
    for (const Vector3f& pixel : denoised.pixels) {
      EXPECT_NEAR(pixel.x, 0.75, 1e-6);
      EXPECT_NEAR(pixel.y, 0.9, 1e-6);
      EXPECT_NEAR(pixel.z, 1.05, 1e-6);
    }
  }
}

// Two colours side by side under the same noisy light: the filter smooths the light across the
// edge, but every pixel keeps its own colour exactly, the ones beside the edge included.
TEST(ImageDenoise, EdgeBetweenTwoAlbedosStaysSharp) {
  const int width = 32, height = 16, iterations = 16;
  const Image image = rendered(
      width, height, iterations,
      [](int x, int) { return Surface{x < 16 ? RED : BLUE, FACING, 3.0}; }, noisyLight);
  const Image denoised = ImageDenoised(image, 1.0 / iterations);
  double rawSpread = 0.0, denoisedSpread = 0.0;
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      const Vector3f albedo = x < 16 ? RED : BLUE;
      const Vector3f pixel = pixelAt(denoised, x, row);
      const double light = pixel.y / albedo.y;  // the channel both colours share
      EXPECT_NEAR(pixel.x, light * albedo.x, 1e-5 * light) << x << ", " << row;
      EXPECT_NEAR(pixel.z, light * albedo.z, 1e-5 * light) << x << ", " << row;
      const double rawLight = pixelAt(image, x, row).y / iterations / albedo.y;
      rawSpread += (rawLight - 1.0) * (rawLight - 1.0);
      denoisedSpread += (light - 1.0) * (light - 1.0);
    }
  }
  EXPECT_LT(denoisedSpread, rawSpread / 4.0);  // and the light is much less noisy
}

// Two surfaces lit differently, told apart by their normal or by their distance: the pixels
// on either side of the edge keep their own side's light.
TEST(ImageDenoise, EdgeBetweenShapesStaysSharp) {
  const struct {
    const char* name;
    Surface left, right;
  } cases[] = {
      {"normals at right angles", {GREY, SIDEWAYS, 3.0}, {GREY, FACING, 3.0}},
      {"distances 2 and 6", {GREY, FACING, 2.0}, {GREY, FACING, 6.0}},
      {"a hit beside a miss", {GREY, FACING, 3.0}, {GREY, ZERO, 0.0}},
  };
  const int width = 32, height = 16, iterations = 16;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image image = rendered(
        width, height, iterations, [&](int x, int) { return x < 16 ? c.left : c.right; },
        [](int x, int row, std::mt19937& random) {
          return (x < 16 ? 1.0 : 4.0) * noisyLight(x, row, random);
        });
    const Image denoised = ImageDenoised(image, 1.0 / iterations);
    for (const int x : {15, 16}) {
      double mean = 0.0;
      for (int row = 0; row < height; ++row) mean += pixelAt(denoised, x, row).y / GREY.y;
      mean /= height;
      EXPECT_NEAR(mean, x < 16 ? 1.0 : 4.0, x < 16 ? 0.2 : 0.8) << "column " << x;
    }
  }
}

// Noisy light with a mean of 1, at few iterations: the picture as a whole stays as bright. At
// many iterations on a slope of light, every pixel stays where it was, as the noise that
// would let the filter reach out is gone.
TEST(ImageDenoise, MeanIsPreserved) {
  const int width = 64, height = 48;
  const Image noisy = rendered(width, height, 16, flat, noisyLight);
  EXPECT_NEAR(meanLuminance(ImageDenoised(noisy, 1.0 / 16), 1.0), meanLuminance(noisy, 1.0 / 16),
              0.005 * meanLuminance(noisy, 1.0 / 16));

  const int iterations = 1024;
  const auto slope = [](int x, int) { return 1.0 + 0.03 * x; };
  const auto sloping = [&](int x, int row, std::mt19937& random) {
    return slope(x, row) * (0.5 + std::uniform_real_distribution<double>()(random));
  };
  const Image converged = rendered(width, height, iterations, flat, sloping);
  const Image denoised = ImageDenoised(converged, 1.0 / iterations);
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      const double raw = pixelAt(converged, x, row).y / iterations;
      EXPECT_NEAR(pixelAt(denoised, x, row).y, raw, 0.03 * raw) << x << ", " << row;
    }
  }
}

TEST(ImageDenoise, NothingNonFiniteComesOut) {
  const auto black = [](int, int, std::mt19937&) { return 0.0; };
  const auto huge = [](int, int, std::mt19937&) { return 1e300; };
  const auto missing = [](int, int) { return Surface{ZERO, ZERO, 0.0}; };
  const struct {
    const char* name;
    int width, height, iterations;
    SurfaceAt surfaceAt;
    LightAt lightAt;
  } cases[] = {
      {"one black pixel", 1, 1, 1, flat, black},
      {"one lit pixel", 1, 1, 3, flat, noisyLight},
      {"black", 8, 8, 4, flat, black},
      {"nothing hit under a black sky", 8, 8, 2, missing, black},
      {"one row", 9, 1, 2, flat, noisyLight},
      {"one column", 1, 9, 5, flat, noisyLight},
      {"beyond float's range", 6, 6, 8, flat, huge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image image = rendered(c.width, c.height, c.iterations, c.surfaceAt, c.lightAt);
    for (const double divider : {1.0 / c.iterations, 1.0}) {
      for (const Vector3f& pixel : ImageDenoised(image, divider).pixels) {
        for (const double channel : {pixel.x, pixel.y, pixel.z}) {
          EXPECT_TRUE(std::isfinite(channel) && channel >= 0.0) << channel;
        }
      }
    }
  }
}

TEST(ImageDenoise, SameBitsOnAnyNumberOfThreads) {
  const auto surfaceAt = [](int x, int row) {
    return Surface{(x + row) % 7 < 3 ? RED : GREY, x < 20 ? FACING : SIDEWAYS, 2.0 + 0.1 * row};
  };
  for (const int iterations : {1, 16}) {
    Image image = rendered(37, 23, iterations, surfaceAt, noisyLight, 1);
    const Image single = ImageDenoised(image, 1.0 / iterations);
    for (const int threads : {2, 3, 7, 64}) {
      image.denoiseThreads = threads;
      const Image several = ImageDenoised(image, 1.0 / iterations);
      ASSERT_EQ(several.pixels.size(), single.pixels.size());
      EXPECT_EQ(std::memcmp(several.pixels.data(), single.pixels.data(),
                            single.pixels.size() * sizeof(Vector3f)),
                0)
          << threads << " threads, " << iterations << " iterations";
    }
  }
}

// An OpenEXR save holds the raw mean, the albedo and the normal beside the denoised picture, in
// the order of their names; the other forms hold none.
TEST(ImageDenoise, OpenExrSavesKeepRawMeanAlbedoAndNormalAsLayers) {
  const int iterations = 4;
  const auto twoColours = [](int x, int) { return Surface{x < 2 ? RED : GREY, FACING, 3.0}; };
  Image image = rendered(5, 3, iterations, twoColours, noisyLight);
  EXPECT_TRUE(ImageDenoised(image, 1.0 / iterations).layers.empty());
  image.format = IMAGE_EXR;
  const Image denoised = ImageDenoised(image, 1.0 / iterations);
  std::vector<std::string> names;
  for (const ImageLayer& layer : denoised.layers) names.push_back(layer.name);
  EXPECT_EQ(names, (std::vector<std::string>{"albedo.B", "albedo.G", "albedo.R", "normal.X",
                                             "normal.Y", "normal.Z", "raw.B", "raw.G", "raw.R"}));
  if (names.size() != 9) return;
  for (size_t at = 0; at < image.pixels.size(); ++at) {
    const Vector3f albedo = at % 5 < 2 ? RED : GREY;
    const Vector3f raw = image.pixels[at] * (1.0 / iterations);
    const double expected[9] = {albedo.z, albedo.y, albedo.x, 0, 0, 1, raw.z, raw.y, raw.x};
    for (size_t layer = 0; layer < 9; ++layer) {
      EXPECT_NEAR(denoised.layers[layer].values[at], expected[layer], 1e-6 * (1 + expected[layer]))
          << names[layer] << " of pixel " << at;
    }
  }
}
