#include "light/ray_tracer.h"

#include "light/surface_point.h"

namespace {

constexpr size_t INITIAL_LEVELS = 4096;

// Light from one random point on one random emitter, as seen from eyeDirection.
Vector3f sampleEmitters(const RayTracer& rayTracer, Vector3f eyeDirection,
                        const SurfacePoint& surfacePoint, Random& random) {
  const Scene& scene = *rayTracer.scene;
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

}  // namespace

RayTracer RayTracerCreate(const Scene& scene) {
  RayTracer rayTracer{&scene, {}};
  rayTracer.levels.reserve(INITIAL_LEVELS);
  return rayTracer;
}

Vector3f RayTracerRadiance(RayTracer& rayTracer, Vector3f rayOrigin, Vector3f rayDirection,
                           Random& random, const Triangle* lastHit) {
  const Scene& scene = *rayTracer.scene;
  std::vector<RayTracerLevel>& levels = rayTracer.levels;
  levels.clear();

  // Down the path: each hit's own terms are kept until the deeper radiance is known.
  Vector3f radiance;
  for (;;) {
    const Vector3f eyeDirection = -rayDirection;
    Vector3f hitPosition;
    const Triangle* hit = SceneIntersection(scene, rayOrigin, rayDirection, lastHit, hitPosition);
    if (hit == nullptr) {
      radiance = SceneDefaultEmission(scene, eyeDirection);
      break;
    }
    const SurfacePoint surfacePoint{hit, hitPosition, &SceneShading(scene, hit)};
    const Vector3f localEmission =
        lastHit == nullptr ? SurfacePointEmission(surfacePoint, rayOrigin, eyeDirection, false)
                           : ZERO;
    const Vector3f illumination = sampleEmitters(rayTracer, eyeDirection, surfacePoint, random);
    const Vector3f ownRadiance = illumination + localEmission;
    if (levels.size() == RAY_TRACER_BOUNCES_MAX) {
      radiance = ownRadiance + ZERO;  // as a path that the roulette stops
      break;
    }

    Vector3f nextDirection;
    Vector3f colourWeight;
    if (!SurfacePointNextDirection(surfacePoint, random, eyeDirection, nextDirection,
                                   colourWeight)) {
      radiance = ownRadiance + ZERO;  // no reflection: the sum still adds a zero term
      break;
    }
    levels.push_back(RayTracerLevel{ownRadiance, colourWeight});
    rayOrigin = hitPosition;
    rayDirection = nextDirection;
    lastHit = hit;
  }

  // Back up: each level adds the deeper level's whole result, times its weight, last.
  for (size_t level = levels.size(); level-- > 0;) {
    radiance = levels[level].ownRadiance + radiance * levels[level].colourWeight;
  }
  return radiance;
}
