/*
 * Builds an orthonormal view basis, then sends one jittered ray per pixel and adds the radiance it
 * brings back to the image. CameraFrame draws every pixel from one running stream, so its loop
 * order decides which draws a pixel gets; CameraSeededTile makes new draws for each iteration and
 * pixel instead. Both work out a CameraPass once, then jitter, trace and accumulate. Features come
 * last for each sample, because they read the first hit that the ray tracer keeps only until its
 * next trace.
 */
#include "light/camera.h"

#include <cmath>

namespace {
constexpr double DEGREES_TO_RADIANS = 0.017453292519943278;  // 3.14159265358979 / 180
constexpr Vector3f WORLD_UP{0.0, 1.0, 0.0};
}  // namespace

Camera CameraCreate(const ModelView& view) {
  Camera camera;
  camera.viewPosition = view.position;
  camera.viewDirection = Vector3fUnitized(view.direction);
  if (Vector3fIsZero(camera.viewDirection)) camera.viewDirection = UNIT_Z;
  camera.viewAngle = view.angle * DEGREES_TO_RADIANS;

  camera.up = WORLD_UP;
  // A view along (0, 0, 1) gives right = (0, 1, 0) × (0, 0, 1) = (1, 0, 0). A vertical view is
  // parallel to WORLD_UP, so the product is zero and the other branch must choose up itself.
  camera.right = Vector3fUnitized(Vector3fCross(camera.up, camera.viewDirection));
  if (!Vector3fIsZero(camera.right)) {
    // WORLD_UP is not perpendicular to a tilted view, so up is derived again from the two axes
    // already settled.
    camera.up = Vector3fUnitized(Vector3fCross(camera.viewDirection, camera.right));
  } else {
    // Straight up or down. The negation keeps its signed zeros: (-0, -0, -1).
    camera.up = camera.viewDirection.y < 0.0 ? UNIT_Z : -UNIT_Z;
    // Looking down, (0, 0, 1) × (0, -1, 0) = (1, 0, 0); looking up, both signs flip and right
    // comes out the same.
    camera.right = Vector3fUnitized(Vector3fCross(camera.up, camera.viewDirection));
  }
  return camera;
}

namespace {

// The image's height over its width, by which the rows' coefficients are scaled.
double aspectOf(int width, int height) {
  return static_cast<double>(height) / static_cast<double>(width);
}

// The ray direction for the half-width t = tan(viewAngle × 0.5) of the image plane and the
// aspect (aspectOf), which a pass works out once for all its pixels.
Vector3f rayDirection(const Camera& camera, int width, int height, int x, int y, double r1,
                      double r2, double t, double aspect) {
  // Maps the pixel to -1 at the left edge and 1 at the right: x = 3 of width 4 with r1 = 0.5 gives
  // 3.5 × 2 / 4 - 1 = 0.75.
  const double xCoefficient = ((static_cast<double>(x) + r1) * 2.0 / width) - 1.0;
  // The angle of view is horizontal, so the aspect shrinks or stretches the rows to keep pixels
  // square.
  const double yCoefficient = (((static_cast<double>(y) + r2) * 2.0 / height) - 1.0) * aspect;
  // At 90 degrees t is 1, so an edge ray is offset by as much as the unit view direction is long,
  // 45 degrees off axis.
  const Vector3f offset = camera.right * (xCoefficient * t) + camera.up * (yCoefficient * t);
  return Vector3fUnitized(camera.viewDirection + offset);
}

// The features of the sample just traced, for an image that keeps them.
void addFeatures(const Camera& camera, const RayTracer& rayTracer, Image& image, int x, int y,
                 Vector3f radiance) {
  if (!ImageHasFeatures(image)) return;
  ImageAddFeatures(image, x, y, radiance,
                   RayTracerFeatures(*rayTracer.scene, camera.viewPosition, rayTracer.firstHit));
}

}  // namespace

Vector3f CameraRayDirection(const Camera& camera, int width, int height, int x, int y, double r1,
                            double r2) {
  return rayDirection(camera, width, height, x, y, r1, r2, std::tan(camera.viewAngle * 0.5),
                      aspectOf(width, height));
}

CameraPass CameraPassCreate(const Camera& camera, int width, int height) {
  // The pass keeps the camera's address, so the camera must outlive it.
  return CameraPass{&camera, width, height, std::tan(camera.viewAngle * 0.5),
                    aspectOf(width, height)};
}

namespace {

template <typename Draws>
Vector3f jitteredDirection(const CameraPass& pass, int x, int y, Draws& random) {
  // Two separate statements fix the order of the draws; as arguments of one call they could be
  // evaluated in either order.
  const double r1 = RandomReal64(random);
  const double r2 = RandomReal64(random);
  return rayDirection(*pass.camera, pass.width, pass.height, x, y, r1, r2, pass.halfWidth,
                      pass.aspect);
}

// The tile's samples, each pixel's drawn from makeDraws(iteration, pixel).
template <typename MakeDraws>
void seededTile(const Camera& camera, RayTracer& rayTracer, Image& image, int firstIteration,
                int lastIteration, const ImageTile& tile, MakeDraws makeDraws) {
  const CameraPass pass = CameraPassCreate(camera, image.width, image.height);
  // Both ends are included, and a first iteration above the last adds nothing. Iterations run in
  // ascending order because floating-point sums depend on the order of their terms.
  for (int iteration = firstIteration; iteration <= lastIteration; ++iteration) {
    ImageTileForEachPixel(tile, [&](int x, int y) {
      // The index counts over the whole image, not the tile, so a pixel gets the same draws
      // however the image is cut up: (5, 2) at width 640 is 1285.
      const uint32_t pixel = static_cast<uint32_t>(y) * static_cast<uint32_t>(image.width) +
                             static_cast<uint32_t>(x);
      // One object serves both the jitter and the path, so the path goes on from the third real.
      auto draws = makeDraws(static_cast<uint32_t>(iteration), pixel);
      const Vector3f direction = jitteredDirection(pass, x, y, draws);
      const Vector3f radiance =
          RayTracerRadiance(rayTracer, camera.viewPosition, direction, draws, nullptr);
      ImageAddToPixel(image, x, y, radiance);
      addFeatures(camera, rayTracer, image, x, y, radiance);
    });
  }
}

}  // namespace

Vector3f CameraJitteredDirection(const CameraPass& pass, int x, int y, Random& random) {
  return jitteredDirection(pass, x, y, random);
}

Vector3f CameraJitteredDirection(const CameraPass& pass, int x, int y, SobolDraws& draws) {
  return jitteredDirection(pass, x, y, draws);
}

void CameraFrame(const Camera& camera, RayTracer& rayTracer, Image& image, Random& random) {
  const CameraPass pass = CameraPassCreate(camera, image.width, image.height);
  // Reordering these loops would hand each pixel different draws, as every path takes a varying
  // number from the shared stream.
  for (int y = image.height - 1; y >= 0; --y) {
    for (int x = image.width - 1; x >= 0; --x) {
      const Vector3f direction = CameraJitteredDirection(pass, x, y, random);
      const Vector3f radiance =
          RayTracerRadiance(rayTracer, camera.viewPosition, direction, random, nullptr);
      ImageAddToPixel(image, x, y, radiance);
      addFeatures(camera, rayTracer, image, x, y, radiance);
    }
  }
}

void CameraSeededTile(const Camera& camera, RayTracer& rayTracer, Image& image, uint64_t seed,
                      int firstIteration, int lastIteration, const ImageTile& tile,
                      SeededSampler sampler) {
  // The sampler is chosen once, outside the pixel loop, because each choice instantiates
  // seededTile with its own type of draws.
  if (sampler == SAMPLER_SOBOL) {
    seededTile(camera, rayTracer, image, firstIteration, lastIteration, tile,
               [seed](uint32_t iteration, uint32_t pixel) {
                 return SobolDrawsCreate(seed, iteration, pixel);
               });
    return;
  }
  seededTile(camera, rayTracer, image, firstIteration, lastIteration, tile,
             [seed](uint32_t iteration, uint32_t pixel) {
               return RandomSeeded(seed, iteration, pixel);
             });
}
