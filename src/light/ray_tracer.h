// RayTracer: one Monte Carlo sample of the radiance along a ray, with explicit sampling of
// emitters and Russian roulette. Paths are traced in a loop, not by recursion, so a long path
// cannot exhaust the stack.
//
// A path is traced in two halves that can run on different threads. The skeleton takes every
// draw of the stream and every query that decides what is drawn next (the ray's own nearest hit,
// the roulette, the bounce). The shading takes none: the shadow query, the emitted and reflected
// light and the sum up the path, replaying each hit's emitter draws from the stream position
// the skeleton kept for it. RayTracerRadiance does the same on one thread, each hit's own light
// where its draws come.
#pragma once

#include <cstddef>
#include <vector>

#include "core/vector3f.h"
#include "geometry/random.h"
#include "geometry/sobol.h"
#include "geometry/triangle.h"
#include "image/image.h"
#include "scene/scene.h"

// The most bounces a path takes. Where every surface reflects everything (a closed box of
// reflectivity 1 around the eye) the roulette never stops a path; this ends it. No physically
// meaningful scene comes near: a closed box reflecting 0.999 has paths of a few thousand
// bounces. The hit after the last bounce adds its own light and draws nothing for a bounce.
inline constexpr size_t RAY_TRACER_BOUNCES_MAX = 65536;  // 2^16

// One hit of a path, as its shading needs it.
struct PathHit {
  const Triangle* triangle;
  Vector3f position;
  Vector3f eyeDirection;   // back toward where the ray came from
  Random emitterDraws;     // the stream where this hit's emitter choice begins
};

// How a path ended and what the shading needs besides its hits.
struct PathEnd {
  Vector3f rayOrigin;       // where the path began: a camera ray's hit sees its emitter from there
  bool isCameraRay;         // the path began with no last hit, so its first hit's emission counts
  bool isEscaped;           // the last ray hit nothing (else the last hit stopped the path)
  Vector3f escapeRadiance;  // the default emission the escaped ray brings back
};

// A hit of a path traced on one thread: its own terms and the weight of what comes after.
struct RayTracerLevel {
  Vector3f ownRadiance;   // direct illumination + local emission
  Vector3f colourWeight;  // weight of the deeper level's radiance; ZERO on a path's last hit
};

// Where the last path traced on one thread met the scene first, for the denoiser's features.
struct RayTracerFirstHit {
  const Triangle* triangle = nullptr;  // nullptr: the ray hit nothing
  Vector3f position{};
  Vector3f eyeDirection{};
  Vector3f escapeRadiance{};  // for a miss: what the ray brought back
};

struct RayTracer {
  const Scene* scene;                  // not owned
  std::vector<RayTracerLevel> levels;  // the last path's hits, reused by every path; grows only
                                       // for unusually long paths
  RayTracerFirstHit firstHit{};        // the last path's
};

RayTracer RayTracerCreate(const Scene& scene);

// The radiance arriving at rayOrigin from rayDirection (unit length). lastHit is the triangle the
// ray leaves from, or nullptr for a camera ray, which alone sees an emitter's own emission.
Vector3f RayTracerRadiance(RayTracer& rayTracer, Vector3f rayOrigin, Vector3f rayDirection,
                           Random& random, const Triangle* lastHit);
// The same estimate from a path's Sobol' draws, taken in the same order (geometry/sobol.h).
Vector3f RayTracerRadiance(RayTracer& rayTracer, Vector3f rayOrigin, Vector3f rayDirection,
                           SobolDraws& draws, const Triangle* lastHit);

// The features of a path's first hit (ImageFeatureSample) seen from rayOrigin. Reads the scene
// only and draws nothing.
ImageFeatureSample RayTracerFeatures(const Scene& scene, Vector3f rayOrigin,
                                     const RayTracerFirstHit& firstHit);

// The first hit of a path traced as a skeleton: hitCount hits, ending as end says.
RayTracerFirstHit RayTracerFirstHitOf(const PathHit* hits, size_t hitCount, const PathEnd& end);

// The skeleton: appends the path's hits to hits, in path order, and returns how it ended.
// Draws from random exactly what RayTracerRadiance draws; reads the scene only.
PathEnd RayTracerTrace(const Scene& scene, Vector3f rayOrigin, Vector3f rayDirection,
                       Random& random, const Triangle* lastHit, std::vector<PathHit>& hits);

// The shading of a traced path of hitCount hits: the radiance RayTracerRadiance returns, to the
// bit. Reads the scene only and draws nothing from the run's stream.
Vector3f RayTracerShade(const Scene& scene, const PathHit* hits, size_t hitCount,
                        const PathEnd& end);
