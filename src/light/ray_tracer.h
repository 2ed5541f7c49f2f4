// RayTracer: one Monte Carlo sample of the radiance along a ray, with explicit sampling of
// emitters and Russian roulette. Paths are traced in a loop, not by recursion, so a long path
// cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <vector>

#include "core/vector3f.h"
#include "geometry/random.h"
#include "geometry/triangle.h"
#include "scene/scene.h"

// The most bounces a path takes. Where every surface reflects everything (a closed box of
// reflectivity 1 around the eye) the roulette never stops a path; this ends it. No physically
// meaningful scene comes near: a closed box reflecting 0.999 has paths of a few thousand
// bounces. The hit after the last bounce adds its own light and draws nothing for a bounce.
inline constexpr size_t RAY_TRACER_BOUNCES_MAX = 65536;  // 2^16

// What a bounce leaves for the way back: its own terms and the weight of what comes after.
struct RayTracerLevel {
  Vector3f ownRadiance;   // direct illumination + local emission
  Vector3f colourWeight;  // weight of the deeper level's radiance
};

struct RayTracer {
  const Scene* scene;                  // not owned
  std::vector<RayTracerLevel> levels;  // reused by every path; grows only for unusually long paths
};

RayTracer RayTracerCreate(const Scene& scene);

// The radiance arriving at rayOrigin from rayDirection (unit length). lastHit is the triangle the
// ray leaves from, or nullptr for a camera ray, which alone sees an emitter's own emission.
Vector3f RayTracerRadiance(RayTracer& rayTracer, Vector3f rayOrigin, Vector3f rayDirection,
                           Random& random, const Triangle* lastHit);
