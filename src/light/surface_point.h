// SurfacePoint: a position on a triangle, carrying the surface model: every surface an ideal
// diffuse reflector, emitters one-sided diffuse emitters.
#pragma once

#include "core/vector3f.h"
#include "geometry/random.h"
#include "geometry/sobol.h"
#include "geometry/triangle.h"

struct SurfacePoint {
  const Triangle* triangle;  // in the scene's array; not owned
  Vector3f position;
  // The triangle's normal, tangent and area, worked out once (the scene keeps them per triangle).
  const TriangleShading* shading;
};

// The radiance emitted along outDirection toward toPosition: the emitivity from the front side
// (cosine strictly above 0), ZERO otherwise. With isSolidAngle it is scaled by the triangle's
// solid angle as seen from toPosition, cos × area / distance², the distance² floored at 1e-6.
Vector3f SurfacePointEmission(const SurfacePoint& surfacePoint, Vector3f toPosition,
                              Vector3f outDirection, bool isSolidAngle);

// Diffuse reflection of inRadiance from inDirection into outDirection (both unit, pointing away
// from the surface): ZERO when they lie on opposite sides; both faces reflect alike.
Vector3f SurfacePointReflection(const SurfacePoint& surfacePoint, Vector3f inDirection,
                                Vector3f inRadiance, Vector3f outDirection);

// Russian roulette on the mean reflectivity (one real), then a cosine-distributed direction on
// the side of inDirection (two more reals) with the colour weight reflectivity / mean. False ends
// the path: the roulette stopped it or the direction came out zero.
bool SurfacePointNextDirection(const SurfacePoint& surfacePoint, Random& random,
                               Vector3f inDirection, Vector3f& outDirection,
                               Vector3f& colourWeight);
bool SurfacePointNextDirection(const SurfacePoint& surfacePoint, SobolDraws& draws,
                               Vector3f inDirection, Vector3f& outDirection,
                               Vector3f& colourWeight);

// The same bounce without its colour weight, for a caller that works it out later.
bool SurfacePointNextDirection(const SurfacePoint& surfacePoint, Random& random,
                               Vector3f inDirection, Vector3f& outDirection);
bool SurfacePointNextDirection(const SurfacePoint& surfacePoint, SobolDraws& draws,
                               Vector3f inDirection, Vector3f& outDirection);

// The colour weight of a bounce that went on from triangle: reflectivity / mean reflectivity.
Vector3f SurfacePointColourWeight(const Triangle& triangle);
