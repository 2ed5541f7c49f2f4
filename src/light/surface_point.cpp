/*
 * The light a point on a triangle emits and reflects, and the random bounce that carries a path on
 * from it. Geometry comes from the shading record, colours from the triangle. The
 * SurfacePointNextDirection overloads share one template, so each takes one real when the roulette
 * stops the path and three when it passes, with or without the colour weight. That lets a caller
 * skip the weight and get the same value later from SurfacePointColourWeight.
 */
#include "light/surface_point.h"

#include <cmath>

namespace {
constexpr double DISTANCE_SQUARED_MIN = 0.000001;
}  // namespace

Vector3f SurfacePointEmission(const SurfacePoint& surfacePoint, Vector3f toPosition,
                              Vector3f outDirection, bool isSolidAngle) {
  const Triangle& triangle = *surfacePoint.triangle;
  const Vector3f ray = toPosition - surfacePoint.position;
  const double distanceSquared = Vector3fDot(ray, ray);
  const double cosOut = Vector3fDot(outDirection, surfacePoint.shading->normal);
  double solidAngle = 1.0;
  if (isSolidAngle) {
    // The floor keeps the quotient bounded when the two points nearly coincide; it takes over at
    // distances below 0.001.
    const double divisor =
        distanceSquared >= DISTANCE_SQUARED_MIN ? distanceSquared : DISTANCE_SQUARED_MIN;
    // A cosine of 0.5, an area of 2 and a distance of 2 give 0.5 × 2 / 4 = 0.25. Behind the
    // triangle this is negative, and the return below replaces it with 0.
    solidAngle = (cosOut * surfacePoint.shading->area) / divisor;
  }
  return triangle.emitivity * (cosOut > 0.0 ? solidAngle : 0.0);
}

Vector3f SurfacePointReflection(const SurfacePoint& surfacePoint, Vector3f inDirection,
                                Vector3f inRadiance, Vector3f outDirection) {
  const Triangle& triangle = *surfacePoint.triangle;
  const Vector3f normal = surfacePoint.shading->normal;
  const double inDot = Vector3fDot(inDirection, normal);
  const double outDot = Vector3fDot(outDirection, normal);
  // A dot product of exactly 0 counts as the non-negative side.
  if ((inDot < 0.0) != (outDot < 0.0)) return ZERO;
  // The absolute value lets the back face reflect too. With inDot = -0.5 and reflectivity 0.8,
  // about 0.127 of the incoming radiance leaves, whatever the outgoing angle.
  return inRadiance * triangle.reflectivity * (std::fabs(inDot) / PI);
}

namespace {

double meanReflectivity(const Triangle& triangle) {
  const Vector3f& reflectivity = triangle.reflectivity;
  return ((reflectivity.x + reflectivity.y) + reflectivity.z) / 3.0;
}

// colourWeight may be nullptr: a caller that works it out later.
template <typename Draws>
bool nextDirection(const SurfacePoint& surfacePoint, Draws& random, Vector3f inDirection,
                   Vector3f& outDirection, Vector3f* colourWeight) {
  const Triangle& triangle = *surfacePoint.triangle;
  const double roulette = RandomReal64(random);
  // The mean is the chance of going on. The strict comparison stops a black surface even on a
  // roulette of 0, so the weight's division by the mean is not reached with a mean of zero.
  if (!(meanReflectivity(triangle) > roulette)) return false;

  const double angle = 2.0 * PI * RandomReal64(random);
  // The square root spreads points evenly over the unit disc; raising them to the hemisphere by z
  // makes the directions cosine-distributed. A real of 0.25 gives radius 0.5 and z ≈ 0.866.
  const double radius = std::sqrt(RandomReal64(random));
  const double x = std::cos(angle) * radius;
  const double y = std::sin(angle) * radius;
  const double z = std::sqrt(1.0 - radius * radius);

  const Vector3f tangent = surfacePoint.shading->tangent;
  Vector3f normal = surfacePoint.shading->normal;
  if (Vector3fDot(normal, inDirection) < 0.0) normal = -normal;  // toward where the path came from
  // The cosine over pi of the reflection cancels against this distribution's density, so the
  // bounce's weight needs no angle.
  outDirection = (tangent * x + Vector3fCross(normal, tangent) * y) + normal * z;
  if (colourWeight != nullptr) *colourWeight = SurfacePointColourWeight(triangle);
  // The weight is already written if this returns false, whereas a roulette stop leaves both
  // outputs untouched.
  return !Vector3fIsZero(outDirection);
}

}  // namespace

bool SurfacePointNextDirection(const SurfacePoint& surfacePoint, Random& random,
                               Vector3f inDirection, Vector3f& outDirection,
                               Vector3f& colourWeight) {
  return nextDirection(surfacePoint, random, inDirection, outDirection, &colourWeight);
}

bool SurfacePointNextDirection(const SurfacePoint& surfacePoint, SobolDraws& draws,
                               Vector3f inDirection, Vector3f& outDirection,
                               Vector3f& colourWeight) {
  return nextDirection(surfacePoint, draws, inDirection, outDirection, &colourWeight);
}

bool SurfacePointNextDirection(const SurfacePoint& surfacePoint, Random& random,
                               Vector3f inDirection, Vector3f& outDirection) {
  return nextDirection(surfacePoint, random, inDirection, outDirection, nullptr);
}

bool SurfacePointNextDirection(const SurfacePoint& surfacePoint, SobolDraws& draws,
                               Vector3f inDirection, Vector3f& outDirection) {
  return nextDirection(surfacePoint, draws, inDirection, outDirection, nullptr);
}

Vector3f SurfacePointColourWeight(const Triangle& triangle) {
  // Dividing by the survival chance makes up for the paths the roulette stops: reflectivity (0.9,
  // 0.6, 0.3) has mean 0.6 and weight (1.5, 1, 0.5). The mean must be above zero, as it is once
  // the roulette has passed.
  return triangle.reflectivity * (1.0 / meanReflectivity(triangle));
}
