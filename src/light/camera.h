// Camera: a pinhole view (eye position, unit direction, horizontal angle of view, and the unit
// right and up axes of the image plane) and the render pass that sends one ray per pixel.
#pragma once

#include <cstdint>

#include "core/vector3f.h"
#include "geometry/random.h"
#include "geometry/sobol.h"
#include "image/image.h"
#include "light/ray_tracer.h"
#include "model/model_values.h"

struct Camera {
  Vector3f viewPosition;
  double viewAngle;  // full horizontal angle in radians, 10 to 160 degrees
  Vector3f viewDirection;
  Vector3f right;
  Vector3f up;
};

// The model's view (the angle already limited, in degrees) with its basis. A zero direction
// looks along UNIT_Z; a straight-up or straight-down view still gets right = (1, 0, 0).
Camera CameraCreate(const ModelView& view);

// The unit direction of the primary ray through pixel (x, y), rows counted from the bottom,
// jittered by the reals r1 (across) and r2 (up).
Vector3f CameraRayDirection(const Camera& camera, int width, int height, int x, int y, double r1,
                            double r2);

// What a pass needs of the camera at every pixel, worked out once: the image plane's half-width
// t = tan(viewAngle × 0.5) and the image's height / width.
struct CameraPass {
  const Camera* camera;  // not owned
  int width;
  int height;
  double halfWidth;
  double aspect;
};

CameraPass CameraPassCreate(const Camera& camera, int width, int height);

// Draws the pixel's two jitter reals (across, then up) and returns its primary ray's direction.
Vector3f CameraJitteredDirection(const CameraPass& pass, int x, int y, Random& random);
Vector3f CameraJitteredDirection(const CameraPass& pass, int x, int y, SobolDraws& draws);

// One pass: rows from the top (y = height - 1) down, each from x = width - 1 down; per pixel two
// jitter reals, then one traced ray whose radiance is added to the pixel.
void CameraFrame(const Camera& camera, RayTracer& rayTracer, Image& image, Random& random);

// Adds to every pixel of the tile its samples of iterations first to last, in that order, each
// from its own stream RandomSeeded(seed, iteration, y × width + x), or with SAMPLER_SOBOL from
// SobolDrawsCreate(seed, iteration, y × width + x). A pixel's sample depends on nothing else, so
// tiles and iteration ranges can be rendered in any order, on any thread or machine, and each
// pixel's sums still come out the same as long as it receives its iterations in order.
void CameraSeededTile(const Camera& camera, RayTracer& rayTracer, Image& image, uint64_t seed,
                      int firstIteration, int lastIteration, const ImageTile& tile,
                      SeededSampler sampler = SAMPLER_RANDOM);
