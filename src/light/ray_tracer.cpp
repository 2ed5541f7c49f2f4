#include "light/ray_tracer.h"

#include <algorithm>
#include <cmath>

#include "light/stream_jump.h"
#include "light/surface_point.h"

namespace {

constexpr size_t INITIAL_LEVELS = 4096;
constexpr int EMITTER_REALS = 3;  // the emitter's choice, then two for the point on it

// Light from one random point on one random emitter, as seen from eyeDirection. Draws is a
// stream (Random) or a path's Sobol' draws (SobolDraws), here and below.
template <typename Draws>
Vector3f sampleEmitters(const Scene& scene, Vector3f eyeDirection,
                        const SurfacePoint& surfacePoint, Draws& random) {
  Vector3f emitterPosition;
  const Triangle* emitter = SceneEmitter(scene, random, emitterPosition);
  if (emitter == nullptr) return ZERO;

  const Vector3f emitDirection = Vector3fUnitized(emitterPosition - surfacePoint.position);
  // A nearest-hit query with no distance limit: the emitter itself, hit anywhere, is visible.
  Vector3f shadowHit;
  const Triangle* occluder =
      SceneIntersection(scene, surfacePoint.position, emitDirection, surfacePoint.triangle, shadowHit);
  if (occluder != nullptr && occluder != emitter) return ZERO;

  const SurfacePoint emitterPoint{emitter, emitterPosition, &SceneShading(scene, emitter)};
  Vector3f emissionIn =
      SurfacePointEmission(emitterPoint, surfacePoint.position, -emitDirection, true);
  emissionIn = emissionIn * static_cast<double>(SceneEmittersCount(scene));
  return SurfacePointReflection(surfacePoint, emitDirection, emissionIn, eyeDirection);
}

// A hit's own light: direct illumination, plus its emission when a camera ray sees it from
// cameraOrigin (nullptr for a bounce ray). Draws the emitter's reals from random.
template <typename Draws>
Vector3f ownRadiance(const Scene& scene, const SurfacePoint& surfacePoint, Vector3f eyeDirection,
                     const Vector3f* cameraOrigin, Draws& random) {
  const Vector3f localEmission =
      cameraOrigin != nullptr
          ? SurfacePointEmission(surfacePoint, *cameraOrigin, eyeDirection, false)
          : ZERO;
  const Vector3f illumination = sampleEmitters(scene, eyeDirection, surfacePoint, random);
  return illumination + localEmission;
}

// Walks a path in the stream's order: at each hit atHit(surfacePoint, eyeDirection,
// cameraOrigin, random) takes the hit's emitter draws and returns where its colour weight goes
// (nullptr: nowhere, the shading works it out); then the roulette and the bounce are drawn.
// Returns how the path ended.
template <typename Draws, typename AtHit>
PathEnd walk(const Scene& scene, Vector3f rayOrigin, Vector3f rayDirection, Draws& random,
             const Triangle* lastHit, AtHit atHit) {
  PathEnd end{rayOrigin, lastHit == nullptr, false, ZERO};
  for (size_t bounces = 0;; ++bounces) {
    const Vector3f eyeDirection = -rayDirection;
    Vector3f hitPosition;
    const Triangle* hit = SceneIntersection(scene, rayOrigin, rayDirection, lastHit, hitPosition);
    if (hit == nullptr) {
      end.isEscaped = true;
      end.escapeRadiance = SceneDefaultEmission(scene, eyeDirection);
      return end;
    }
    const SurfacePoint surfacePoint{hit, hitPosition, &SceneShading(scene, hit)};
    Vector3f* colourWeight =
        atHit(surfacePoint, eyeDirection, lastHit == nullptr ? &end.rayOrigin : nullptr, random);
    if (bounces == RAY_TRACER_BOUNCES_MAX) return end;  // as if the roulette stopped it

    Vector3f nextDirection;
    if (!(colourWeight != nullptr
              ? SurfacePointNextDirection(surfacePoint, random, eyeDirection, nextDirection,
                                          *colourWeight)
              : SurfacePointNextDirection(surfacePoint, random, eyeDirection, nextDirection))) {
      return end;
    }
    rayOrigin = hitPosition;
    rayDirection = nextDirection;
    lastHit = hit;
  }
}

// The radiance of a walked path of levels hits, summed from the deepest: ownOf(level) is a hit's
// own light, weightOf(level) the weight of what comes after it. A stopped path adds nothing
// reflected to its last hit's own light, but the sum still adds the zero term; an escaped one
// brings back the default emission.
template <typename OwnOf, typename WeightOf>
Vector3f sumPath(size_t levels, const PathEnd& end, OwnOf ownOf, WeightOf weightOf) {
  size_t level = levels;
  Vector3f radiance = end.escapeRadiance;
  if (!end.isEscaped) {
    --level;
    radiance = ownOf(level) + ZERO;
  }
  // Back up: each level adds the deeper level's whole result, times its weight, last.
  while (level-- > 0) radiance = ownOf(level) + radiance * weightOf(level);
  return radiance;
}

// On one thread each hit's own light is worked out where its draws come.
template <typename Draws>
Vector3f radiance(RayTracer& rayTracer, Vector3f rayOrigin, Vector3f rayDirection, Draws& random,
                  const Triangle* lastHit) {
  const Scene& scene = *rayTracer.scene;
  std::vector<RayTracerLevel>& levels = rayTracer.levels;
  levels.clear();
  RayTracerFirstHit& firstHit = rayTracer.firstHit;
  firstHit.triangle = nullptr;
  const PathEnd end = walk(scene, rayOrigin, rayDirection, random, lastHit,
                           [&](const SurfacePoint& surfacePoint, Vector3f eyeDirection,
                               const Vector3f* cameraOrigin, Draws& stream) -> Vector3f* {
                             if (levels.empty()) {
                               firstHit.triangle = surfacePoint.triangle;
                               firstHit.position = surfacePoint.position;
                               firstHit.eyeDirection = eyeDirection;
                             }
                             levels.push_back(RayTracerLevel{
                                 ownRadiance(scene, surfacePoint, eyeDirection, cameraOrigin, stream),
                                 ZERO});
                             return &levels.back().colourWeight;
                           });
  firstHit.escapeRadiance = end.escapeRadiance;
  return sumPath(
      levels.size(), end, [&](size_t level) { return levels[level].ownRadiance; },
      [&](size_t level) { return levels[level].colourWeight; });
}

}  // namespace

RayTracer RayTracerCreate(const Scene& scene) {
  RayTracer rayTracer{&scene, {}};
  rayTracer.levels.reserve(INITIAL_LEVELS);
  return rayTracer;
}

ImageFeatureSample RayTracerFeatures(const Scene& scene, Vector3f rayOrigin,
                                     const RayTracerFirstHit& firstHit) {
  if (firstHit.triangle == nullptr) {
    // The colour of the sky or ground, so that dividing by it leaves their brightness alone.
    const Vector3f escape = firstHit.escapeRadiance;
    const double largest = std::max(std::max(escape.x, escape.y), escape.z);
    const Vector3f albedo = largest > 0.0 ? escape * (1.0 / largest) : ZERO;
    return ImageFeatureSample{albedo, ZERO, ZERO, 0.0};
  }
  const SurfacePoint surfacePoint{firstHit.triangle, firstHit.position,
                                  &SceneShading(scene, firstHit.triangle)};
  Vector3f normal = surfacePoint.shading->normal;
  if (Vector3fDot(normal, firstHit.eyeDirection) < 0.0) normal = -normal;
  const Vector3f toHit = firstHit.position - rayOrigin;
  return ImageFeatureSample{
      firstHit.triangle->reflectivity, normal,
      SurfacePointEmission(surfacePoint, rayOrigin, firstHit.eyeDirection, false),
      std::sqrt(Vector3fDot(toHit, toHit))};
}

RayTracerFirstHit RayTracerFirstHitOf(const PathHit* hits, size_t hitCount, const PathEnd& end) {
  if (hitCount == 0) return RayTracerFirstHit{nullptr, ZERO, ZERO, end.escapeRadiance};
  return RayTracerFirstHit{hits[0].triangle, hits[0].position, hits[0].eyeDirection, ZERO};
}

PathEnd RayTracerTrace(const Scene& scene, Vector3f rayOrigin, Vector3f rayDirection,
                       Random& random, const Triangle* lastHit, std::vector<PathHit>& hits) {
  static const StreamJump EMITTER_JUMP = StreamJumpCreate(RANDOM_STEPS_PER_REAL * EMITTER_REALS);
  const bool hasEmitters = SceneEmittersCount(scene) > 0;
  // The emitter's draws come first at every hit; the shading replays them from here, and works
  // out the colour weight from the triangle.
  return walk(scene, rayOrigin, rayDirection, random, lastHit,
              [&](const SurfacePoint& surfacePoint, Vector3f eyeDirection, const Vector3f*,
                  Random& stream) -> Vector3f* {
                hits.push_back(PathHit{surfacePoint.triangle, surfacePoint.position, eyeDirection, stream});
                if (hasEmitters) StreamJumpApply(EMITTER_JUMP, stream);
                return nullptr;
              });
}

Vector3f RayTracerShade(const Scene& scene, const PathHit* hits, size_t hitCount,
                        const PathEnd& end) {
  return sumPath(
      hitCount, end,
      [&](size_t level) {
        const PathHit& hit = hits[level];
        const SurfacePoint surfacePoint{hit.triangle, hit.position, &SceneShading(scene, hit.triangle)};
        const Vector3f* cameraOrigin = end.isCameraRay && level == 0 ? &end.rayOrigin : nullptr;
        Random random = hit.emitterDraws;
        return ownRadiance(scene, surfacePoint, hit.eyeDirection, cameraOrigin, random);
      },
      [&](size_t level) { return SurfacePointColourWeight(*hits[level].triangle); });
}

Vector3f RayTracerRadiance(RayTracer& rayTracer, Vector3f rayOrigin, Vector3f rayDirection,
                           Random& random, const Triangle* lastHit) {
  return radiance(rayTracer, rayOrigin, rayDirection, random, lastHit);
}

Vector3f RayTracerRadiance(RayTracer& rayTracer, Vector3f rayOrigin, Vector3f rayDirection,
                           SobolDraws& draws, const Triangle* lastHit) {
  return radiance(rayTracer, rayOrigin, rayDirection, draws, lastHit);
}
