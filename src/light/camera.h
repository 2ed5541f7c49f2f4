// Camera: a pinhole view (eye position, unit direction, horizontal angle of view, and the unit
// right and up axes of the image plane) and the render pass that sends one ray per pixel.
#pragma once

#include "core/vector3f.h"
#include "geometry/random.h"
#include "image/image.h"
#include "light/ray_tracer.h"
#include "model/model_reader.h"

struct Camera {
  Vector3f viewPosition;
  double viewAngle;  // full horizontal angle in radians, 10 to 160 degrees
  Vector3f viewDirection;
  Vector3f right;
  Vector3f up;
};

// Reads the eye position, the direction and the angle in degrees, and builds the basis. A zero
// direction looks along UNIT_Z; a straight-up or straight-down view still gets right = (1, 0, 0).
Camera CameraCreate(ModelStream& stream, FailureContext& failure);

// The unit direction of the primary ray through pixel (x, y), rows counted from the bottom,
// jittered by the reals r1 (across) and r2 (up).
Vector3f CameraRayDirection(const Camera& camera, int width, int height, int x, int y, double r1,
                            double r2);

// One pass: rows from the top (y = height - 1) down, each from x = width - 1 down; per pixel two
// jitter reals, then one traced ray whose radiance is added to the pixel.
void CameraFrame(const Camera& camera, RayTracer& rayTracer, Image& image, Random& random);
