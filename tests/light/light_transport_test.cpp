// Whole light paths against physics with known answers: a diffuse floor under a uniform sky, a
// closed glowing box, and what a camera ray sees on either face of an emitter; each with the
// single stream, with seeded streams and with seeded Sobol' draws, which must also render the
// Cornell box alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/model_load.h"
#include "geometry/random.h"
#include "image/image.h"
#include "light/camera.h"
#include "light/ray_tracer.h"
#include "scene/scene.h"
#include "support/test_loaded_model.h"
#include "support/test_model.h"
#include "support/test_support.h"

namespace {

using LoadedModel = TestLoadedModel;

std::string vectorText(Vector3f v) {
  char text[128];
  std::snprintf(text, sizeof(text), "(%.9g %.9g %.9g)", v.x, v.y, v.z);
  return text;
}

// Everything before the triangles.
std::string modelHeader(int iterations, int width, int height, Vector3f viewPosition,
                        Vector3f viewDirection, double viewAngle, Vector3f sky, Vector3f ground) {
  char angle[32];
  std::snprintf(angle, sizeof(angle), " %.9g", viewAngle);
  return TestModel()
      .with(&TestModel::iterations, std::to_string(iterations))
      .with(&TestModel::size, std::to_string(width) + " " + std::to_string(height))
      .with(&TestModel::camera, vectorText(viewPosition) + " " + vectorText(viewDirection) + angle)
      .with(&TestModel::surroundings, vectorText(sky) + " " + vectorText(ground))
      .with(&TestModel::triangles, "")
      .text();
}

std::string triangleText(Vector3f v0, Vector3f v1, Vector3f v2, Vector3f reflectivity,
                         Vector3f emitivity) {
  return vectorText(v0) + " " + vectorText(v1) + " " + vectorText(v2) + " " +
         vectorText(reflectivity) + " " + vectorText(emitivity) + "\n";
}

// The ways of drawing samples: the one stream, a stream per pixel and iteration from a seed,
// or scrambled Sobol' draws from a seed. All must estimate the same image.
enum class Stream { SINGLE, SEEDED, SOBOL };
constexpr Stream STREAMS[] = {Stream::SINGLE, Stream::SEEDED, Stream::SOBOL};
constexpr uint64_t SEED = 0x5EEDu;

const char* streamName(Stream stream) {
  return stream == Stream::SINGLE ? "single stream"
                                  : (stream == Stream::SEEDED ? "seeded streams" : "Sobol' draws");
}

SeededSampler samplerOf(Stream stream) {
  return stream == Stream::SOBOL ? SAMPLER_SOBOL : SAMPLER_RANDOM;
}

// Runs every pass of the model as the program does: from the seeded generator, or from the
// streams of one seed.
void renderAll(LoadedModel& loaded, Stream stream) {
  Image& image = *loaded.model.image;
  RayTracer rayTracer = RayTracerCreate(loaded.scene());
  if (stream != Stream::SINGLE) {
    CameraSeededTile(loaded.model.camera, rayTracer, image, SEED, 1, loaded.model.iterations,
                     ImageTile{0, 0, image.width, image.height}, samplerOf(stream));
    return;
  }
  Random random = RandomCreate();
  for (int i = 0; i < loaded.model.iterations; ++i) {
    CameraFrame(loaded.model.camera, rayTracer, image, random);
  }
}

// The mean radiance of one sample: all pixel sums over all samples taken.
Vector3f meanSample(const LoadedModel& loaded) {
  Vector3f sum = ZERO;
  for (const Vector3f& pixel : loaded.image().pixels) sum = sum + pixel;
  const double samples =
      static_cast<double>(loaded.image().pixels.size()) * loaded.model.iterations;
  return sum * (1.0 / samples);
}

double component(Vector3f v, int axis) { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

// ---- a diffuse floor under the sky

struct SkyCase {
  const char* name;
  Vector3f reflectivity;
  bool isFacingCamera;  // winding: the front faces up toward the camera, or down
};

}  // namespace

// The camera looks straight down at a floor that fills the view; the floor's only light is the
// sky, reached by bounces that all go up. Each sample is colour weight × sky with probability
// mean (the roulette), else 0, so the mean is reflectivity × sky. A bounce taken downward, or the
// sky lookup taken the wrong way round, would bring in the ground reflection instead.
TEST(LightTransport, DiffuseFloorUnderSkyReflectsReflectivityTimesSky) {
  const Vector3f sky{2, 3, 5};
  const Vector3f ground{0.25, 0.5, 0.75};
  const SkyCase cases[] = {
      {"grey", {0.5, 0.5, 0.5}, true},
      {"coloured", {0.6, 0.3, 0.0}, true},
      {"seen from its back", {0.6, 0.3, 0.0}, false},
      {"white, exact", {1, 1, 1}, true},
      {"black, exact", {0, 0, 0}, true},
  };
  for (const Stream stream : STREAMS) for (const SkyCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + streamName(stream));
    const Vector3f a{-50, 0, -50};
    const Vector3f b{50, 0, -50};
    const Vector3f apex{0, 0, 80};
    std::string text = modelHeader(16, 32, 32, {0, 1, 0}, {0, -1, 0}, 60, sky, ground);
    text += c.isFacingCamera ? triangleText(a, apex, b, c.reflectivity, ZERO)
                             : triangleText(a, b, apex, c.reflectivity, ZERO);
    LoadedModel loaded(text);
    const Triangle& floor = loaded.scene().triangles[0];
    ASSERT_EQ(TriangleNormal(floor).y, c.isFacingCamera ? 1.0 : -1.0);
    renderAll(loaded, stream);

    const Vector3f mean = meanSample(loaded);
    const Vector3f rho = floor.reflectivity;  // as read, at single precision
    const double p = ((rho.x + rho.y) + rho.z) / 3.0;
    const double samples = static_cast<double>(loaded.image().pixels.size()) * 16;
    for (int axis = 0; axis < 3; ++axis) {
      const double expected = component(rho, axis) * component(sky, axis);
      // Five standard deviations of a mean of Bernoulli samples (0 or weight × sky).
      const double weight = p > 0.0 ? component(rho, axis) / p : 0.0;
      const double sigma = weight * component(sky, axis) * std::sqrt(p * (1.0 - p) / samples);
      EXPECT_NEAR(component(mean, axis), expected, 5.0 * sigma + 1e-12) << "channel " << axis;
    }
  }
}

// ---- a closed glowing box

// Inside a closed box whose walls all emit E and reflect rho, every wall has the radiance
// L = E + rho × L, so L = E / (1 - rho) wherever the camera stands. Catches an emitter counted
// twice (once by the bounce ray as well as by the direct light), a wrong emitter count factor, a
// lost cosine or PI, and weights that do not compensate the roulette.
TEST(LightTransport, ClosedGlowingBoxConvergesToEmissionOverOneMinusReflectivity) {
  const Vector3f emission{0.5, 1, 2};
  const double reflectivities[] = {0.25, 0.5, 0.75};
  // Eye positions and view directions inside the box [-1, 1]^3.
  const Vector3f placements[][2] = {
      {{0, 0, 0}, {0, 0, 1}},          {{0.5, -0.3, 0.2}, {-1, 0.2, 0.1}},
      {{-0.7, 0.6, -0.4}, {0.3, -1, 0.5}}, {{0.2, 0.8, 0.7}, {1, 1, -1}},
      {{-0.4, -0.8, 0.5}, {0, 0.1, -1}},
  };
  // Eight corners of the box; each face listed counter-clockwise as seen from inside.
  const Vector3f corner[8] = {{-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1},
                              {-1, -1, 1},  {1, -1, 1},  {1, 1, 1},  {-1, 1, 1}};
  const int faces[6][4] = {{0, 1, 2, 3}, {5, 4, 7, 6}, {4, 0, 3, 7},
                           {1, 5, 6, 2}, {4, 5, 1, 0}, {3, 2, 6, 7}};

  for (const Stream stream : STREAMS) for (const double rho : reflectivities) {
    SCOPED_TRACE("reflectivity " + std::to_string(rho) + ", " + streamName(stream));
    std::vector<Vector3f> means;
    for (const auto& placement : placements) {
      std::string text = modelHeader(16, 16, 16, placement[0], placement[1], 90, {7, 7, 7}, ONE);
      const Vector3f reflectivity{rho, rho, rho};
      for (const auto& face : faces) {
        text += triangleText(corner[face[0]], corner[face[1]], corner[face[2]], reflectivity,
                             emission);
        text += triangleText(corner[face[0]], corner[face[2]], corner[face[3]], reflectivity,
                             emission);
      }
      LoadedModel loaded(text);
      for (const Triangle& wall : loaded.scene().triangles) {
        // Every front faces the inside, so every wall is seen glowing.
        ASSERT_GT(Vector3fDot(TriangleNormal(wall), placement[0] - wall.vertices[0]), 0.0);
      }
      renderAll(loaded, stream);
      means.push_back(meanSample(loaded));
    }
    for (int axis = 0; axis < 3; ++axis) {
      std::vector<double> values;
      for (const Vector3f& mean : means) values.push_back(component(mean, axis));
      std::sort(values.begin(), values.end());
      const double median = values[values.size() / 2];
      const double expected = component(emission, axis) / (1.0 - rho);
      // The direct-light term grows like 1 / distance² near the edges, so single means are
      // heavy-tailed; the median of the placements is not. One sample's relative spread is
      // about one to two, so the median lands within a few 1 / sqrt(samples) of the answer.
      const double samples = 16.0 * 16.0 * 16.0;
      EXPECT_NEAR(median, expected, expected * 4.0 / std::sqrt(samples)) << "channel " << axis;
    }
  }
}

// ---- what a camera ray sees on an emitter

namespace {

struct EmitterCase {
  const char* name;
  double distance;
  double size;  // half-extent of the triangle, as a multiple of its distance
  bool isFrontToCamera;
};

}  // namespace

// A black emitter (reflectivity 0) filling the view: the roulette ends every path at once and
// its own light reflects nothing, so each camera sample is exactly its emitivity from the front,
// whatever the distance and size, and exactly zero from the back. The sky is bright, so a ray
// that missed would show.
TEST(LightTransport, CameraRaySeesEmitivityOnFrontAndNothingOnBack) {
  const Vector3f emitivity{0.7, 3, 12.5};
  const EmitterCase cases[] = {
      {"front, near, small", 0.01, 20, true},  {"front, far, large", 300, 20, true},
      {"front, huge", 1, 1000, true},          {"back, near", 0.01, 20, false},
      {"back, far", 300, 20, false},
  };
  for (const Stream stream : STREAMS) for (const EmitterCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + streamName(stream));
    const double d = c.distance;
    const double s = c.size * d;
    // In the plane z = d in front of a camera at the origin looking along +z. Counter-clockwise
    // seen from the camera means the front faces it.
    const Vector3f a{-s, -s, d};
    const Vector3f b{s, -s, d};
    const Vector3f apex{0, s, d};
    std::string text =
        modelHeader(4, 12, 9, ZERO, {0, 0, 1}, 45, {100, 100, 100}, {0.5, 0.5, 0.5});
    text += c.isFrontToCamera ? triangleText(a, apex, b, ZERO, emitivity)
                              : triangleText(a, b, apex, ZERO, emitivity);
    LoadedModel loaded(text);
    ASSERT_EQ(loaded.scene().emittersCount, 1);
    renderAll(loaded, stream);

    const Vector3f read = loaded.scene().triangles[0].emitivity;
    const Vector3f expected = c.isFrontToCamera ? read * 4.0 : ZERO;
    for (const Vector3f& pixel : loaded.image().pixels) {
      ASSERT_EQ(pixel.x, expected.x);
      ASSERT_EQ(pixel.y, expected.y);
      ASSERT_EQ(pixel.z, expected.z);
    }
  }
}

// ---- the denoiser's features: what each camera ray met first

// A wall filling the view at distance 5, seen from either face, or nothing under a sky seen up
// or down: every sample's features are known, and both streams must record them alike without
// changing a bit of the image.
TEST(LightTransport, FeaturesRecordTheCameraRaysFirstHit) {
  const Vector3f reflectivity{0.25, 0.5, 0.75};
  const Vector3f emitivity{1, 2, 3};
  const Vector3f sky{2, 4, 8};
  const Vector3f ground{0.5, 0.25, 0.125};
  const struct {
    const char* name;
    Vector3f viewDirection;
    bool hasWall, isFrontToCamera;
    Vector3f albedo, emission;
  } cases[] = {
      {"front of a wall", {0, 0, 1}, true, true, reflectivity, emitivity},
      {"back of a wall", {0, 0, 1}, true, false, reflectivity, ZERO},
      {"the sky", {0, 1, 0}, false, false, {0.25, 0.5, 1}, ZERO},
      {"the ground", {0, -1, 0}, false, false, {1, 1, 1}, ZERO},  // sky × ground is (1 1 1)
  };
  constexpr int ITERATIONS = 4;
  constexpr double DISTANCE = 5.0;
  for (const Stream stream : STREAMS) for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + streamName(stream));
    const Vector3f a{-100, -100, DISTANCE}, b{100, -100, DISTANCE}, apex{0, 100, DISTANCE};
    std::string text = modelHeader(ITERATIONS, 8, 6, ZERO, c.viewDirection, 45, sky, ground);
    if (c.hasWall) {
      text += c.isFrontToCamera ? triangleText(a, apex, b, reflectivity, emitivity)
                                : triangleText(a, b, apex, reflectivity, emitivity);
    }
    LoadedModel plain(text);
    renderAll(plain, stream);
    LoadedModel featured(text);
    ImageEnableFeatures(*featured.model.image, 1);
    renderAll(featured, stream);
    EXPECT_TRUE(std::equal(plain.image().pixels.begin(), plain.image().pixels.end(),
                           featured.image().pixels.begin(),
                           [](Vector3f p, Vector3f q) { return Vector3fIsSame(p, q); }));

    // At 45 degrees across, no ray of the 4:3 view leaves the axis by more than 27 degrees.
    const double farthest = c.hasWall ? DISTANCE / std::cos(0.47) : 0.0;
    const double nearest = c.hasWall ? DISTANCE : 0.0;
    const float normalZ = c.hasWall ? -1.0f : 0.0f;  // toward the camera, from either face
    for (const ImageFeatures& sums : featured.image().features) {
      const float expected[9] = {
          static_cast<float>(c.albedo.x * ITERATIONS), static_cast<float>(c.albedo.y * ITERATIONS),
          static_cast<float>(c.albedo.z * ITERATIONS), 0.0f, 0.0f, normalZ * ITERATIONS,
          static_cast<float>(c.emission.x * ITERATIONS), static_cast<float>(c.emission.y * ITERATIONS),
          static_cast<float>(c.emission.z * ITERATIONS)};
      const float got[9] = {sums.albedo[0], sums.albedo[1], sums.albedo[2],
                            sums.normal[0], sums.normal[1], sums.normal[2],
                            sums.emission[0], sums.emission[1], sums.emission[2]};
      for (int i = 0; i < 9; ++i) EXPECT_NEAR(got[i], expected[i], 1e-5) << "feature " << i;
      EXPECT_GE(sums.distance, nearest * ITERATIONS * (1 - 1e-6));
      EXPECT_LE(sums.distance, farthest * ITERATIONS * (1 + 1e-6));
    }
  }
}

// ---- seeded streams and Sobol' draws: no noise shared between neighbours

namespace {

// Sample values of a floor under the sky (each 0 or the same positive value, with probability
// 1/2 each), as 0 and 1, in storage order.
std::vector<double> floorSamples(uint64_t seed, int iteration, SeededSampler sampler) {
  constexpr int SIDE = 96;
  LoadedModel loaded(modelHeader(1, SIDE, SIDE, {0, 1, 0}, {0, -1, 0}, 60, ONE, ZERO) +
                     triangleText({-50, 0, -50}, {0, 0, 80}, {50, 0, -50}, {0.5, 0.5, 0.5}, ZERO));
  RayTracer rayTracer = RayTracerCreate(loaded.scene());
  CameraSeededTile(loaded.model.camera, rayTracer, *loaded.model.image, seed, iteration, iteration,
                   ImageTile{0, 0, SIDE, SIDE}, sampler);
  std::vector<double> samples;
  for (const Vector3f& pixel : loaded.image().pixels) samples.push_back(pixel.x > 0.0 ? 1.0 : 0.0);
  return samples;
}

}  // namespace

// Differences of independent samples have mean 0 and variance 2 p (1 - p) = 1/2; samples that
// share noise (streams of neighbouring pixels, iterations or seeds too much alike) would differ
// less, or alike in one direction. Five standard deviations of each estimate. Sobol' draws are
// independent between pixels and seeds too, but a pixel's two first iterations take the two
// halves of the roulette's range, so they always differ: variance 1, mean still 0.
TEST(LightTransport, SeededNeighboursShareNoNoise) {
  constexpr int SIDE = 96;
  for (const SeededSampler sampler : {SAMPLER_RANDOM, SAMPLER_SOBOL}) {
    SCOPED_TRACE(sampler == SAMPLER_SOBOL ? "Sobol' draws" : "seeded streams");
    const std::vector<double> first = floorSamples(SEED, 1, sampler);
    const std::vector<double> nextSeed = floorSamples(SEED + 1, 1, sampler);
    const std::vector<double> nextIteration = floorSamples(SEED, 2, sampler);
    struct Pairs {
      const char* name;
      const std::vector<double>& other;
      int offset;  // storage index of the partner, relative
      double variance;
    };
    const Pairs pairings[] = {
        {"right-hand neighbour", first, 1, 0.5},
        {"neighbour below", first, SIDE, 0.5},
        {"next seed, same pixel", nextSeed, 0, 0.5},
        {"next iteration, same pixel", nextIteration, 0, sampler == SAMPLER_SOBOL ? 1.0 : 0.5},
    };
    for (const Pairs& pairs : pairings) {
      SCOPED_TRACE(pairs.name);
      double sum = 0.0;
      double sumOfSquares = 0.0;
      int count = 0;
      for (int pixel = 0; pixel + pairs.offset < SIDE * SIDE; ++pixel) {
        if (pairs.offset == 1 && pixel % SIDE == SIDE - 1) continue;  // not beside it
        const double difference = first[static_cast<size_t>(pixel)] -
                                  pairs.other[static_cast<size_t>(pixel + pairs.offset)];
        sum += difference;
        sumOfSquares += difference * difference;
        ++count;
      }
      const double mean = sum / count;
      const double variance = sumOfSquares / count;
      EXPECT_NEAR(mean, 0.0, 5.0 * std::sqrt(pairs.variance / count));
      EXPECT_NEAR(variance, pairs.variance, 5.0 * 0.5 / std::sqrt(count));
    }
  }
}

// ---- the Cornell box: both ways of drawing estimate one image

namespace {

constexpr int BOX_PASSES = 96;
constexpr int BOX_SIDE = 4;  // the image in BOX_SIDE × BOX_SIDE regions

// Per region, the mean radiance (red + green + blue) of each pass on its own, so that the passes'
// spread gives the estimate's noise.
std::vector<std::vector<double>> boxRegionMeans(Stream stream) {
  LoadedModel loaded(TestResizedScene("cornell.txt", BOX_PASSES, 32, 24));
  Image& image = *loaded.model.image;
  RayTracer rayTracer = RayTracerCreate(loaded.scene());
  Random random = RandomCreate();
  std::vector<std::vector<double>> means(BOX_SIDE * BOX_SIDE);
  for (int pass = 1; pass <= BOX_PASSES; ++pass) {
    std::fill(image.pixels.begin(), image.pixels.end(), ZERO);
    if (stream != Stream::SINGLE) {
      CameraSeededTile(loaded.model.camera, rayTracer, image, SEED, pass, pass,
                       ImageTile{0, 0, image.width, image.height}, samplerOf(stream));
    } else {
      CameraFrame(loaded.model.camera, rayTracer, image, random);
    }
    std::vector<double> sums(means.size(), 0.0);
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        const Vector3f& pixel =
            image.pixels[static_cast<size_t>(image.height - 1 - y) * image.width + x];
        const int region = (y * BOX_SIDE / image.height) * BOX_SIDE + x * BOX_SIDE / image.width;
        sums[static_cast<size_t>(region)] += pixel.x + pixel.y + pixel.z;
      }
    }
    const double pixelsPerRegion =
        static_cast<double>(image.width * image.height) / (BOX_SIDE * BOX_SIDE);
    for (size_t region = 0; region < means.size(); ++region) {
      means[region].push_back(sums[region] / pixelsPerRegion);
    }
  }
  return means;
}

}  // namespace

// The single stream, seeded streams and Sobol' draws render the bundled box to the same picture
// within the noise: every region's mean agrees within five standard errors of the difference. A
// seeded stream that drew its reals in another order, or a region rendered from the wrong
// pixels' streams, would move some regions' light. The passes' spread overstates the Sobol'
// mean's noise (its passes are spread evenly, not independently), which only widens the bound.
TEST(LightTransport, SeededStreamsRenderTheCornellBoxAsTheSingleStreamDoes) {
  const std::vector<std::vector<double>> single = boxRegionMeans(Stream::SINGLE);
  for (const Stream stream : {Stream::SEEDED, Stream::SOBOL}) {
    SCOPED_TRACE(streamName(stream));
    const std::vector<std::vector<double>> seeded = boxRegionMeans(stream);
    const auto meanAndVariance = [](const std::vector<double>& values, double& mean,
                                    double& variance) {
      mean = 0.0;
      for (const double value : values) mean += value;
      mean /= static_cast<double>(values.size());
      variance = 0.0;
      for (const double value : values) variance += (value - mean) * (value - mean);
      variance /= static_cast<double>(values.size() - 1);
    };
    for (size_t region = 0; region < single.size(); ++region) {
      SCOPED_TRACE("region " + std::to_string(region));
      double mean = 0.0, variance = 0.0, seededMean = 0.0, seededVariance = 0.0;
      meanAndVariance(single[region], mean, variance);
      meanAndVariance(seeded[region], seededMean, seededVariance);
      EXPECT_GT(mean, 0.0);
      EXPECT_NEAR(seededMean, mean, 5.0 * std::sqrt((variance + seededVariance) / BOX_PASSES));
    }
  }
}

// The exact mode on several threads traces each path's skeleton on one thread and shades it on
// another: together they must give the one-thread radiance to the bit and leave the stream where
// it leaves it, path after path, with emitters (whose draws the skeleton steps past) and without.
TEST(LightTransport, SkeletonAndShadingGiveTheOneThreadRadianceToTheBit) {
  const std::string floorUnderSky =
      modelHeader(1, 24, 16, {0, 2, 0}, {0, -1, 0.3}, 90, {1, 0.9, 0.8}, {0.5, 0.5, 0.5}) +
      triangleText({-50, 0, -50}, {50, 0, -50}, {0, 0, 50}, {0.7, 0.6, 0.5}, ZERO) +
      triangleText({-1, 0.5, 1}, {1, 0.5, 1}, {0, 1.5, 1}, {0.9, 0.9, 0.9}, ZERO);
  const std::string models[] = {TestResizedScene("cornell.txt", 1, 24, 16), floorUnderSky};
  for (const std::string& text : models) {
    LoadedModel loaded(text);
    const Scene& scene = loaded.scene();
    const Camera& camera = loaded.model.camera;
    const CameraPass pass = CameraPassCreate(camera, 24, 16);
    RayTracer rayTracer = RayTracerCreate(scene);
    Random whole = RandomCreate();
    Random skeleton = RandomCreate();
    std::vector<PathHit> hits;
    size_t longest = 0;
    for (int path = 0; path < 4 * 24 * 16; ++path) {
      const int x = path % 24;
      const int y = (path / 24) % 16;
      const Vector3f expected = RayTracerRadiance(
          rayTracer, camera.viewPosition, CameraJitteredDirection(pass, x, y, whole), whole, nullptr);
      hits.clear();
      const PathEnd end = RayTracerTrace(scene, camera.viewPosition,
                                         CameraJitteredDirection(pass, x, y, skeleton), skeleton,
                                         nullptr, hits);
      const Vector3f shaded = RayTracerShade(scene, hits.data(), hits.size(), end);
      longest = std::max(longest, hits.size());
      ASSERT_TRUE(Vector3fIsSame(shaded, expected)) << "path " << path << ": "
                                                    << vectorText(shaded) << " " << vectorText(expected);
      ASSERT_EQ(skeleton.z1, whole.z1) << "path " << path;
      ASSERT_EQ(skeleton.z2, whole.z2) << "path " << path;
      ASSERT_EQ(skeleton.z3, whole.z3) << "path " << path;
      ASSERT_EQ(skeleton.z4, whole.z4) << "path " << path;
    }
    EXPECT_GE(longest, 3u);  // paths that bounced, so the weights and the bounce draws were used
  }
}
