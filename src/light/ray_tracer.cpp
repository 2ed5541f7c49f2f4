#include "light/ray_tracer.h"

#include "light/surface_point.h"

namespace {

constexpr size_t INITIAL_HITS = 4096;
constexpr int EMITTER_REALS = 3;  // the emitter's choice, then two for the point on it

// Light from one random point on one random emitter, as seen from eyeDirection.
Vector3f sampleEmitters(const Scene& scene, Vector3f eyeDirection,
                        const SurfacePoint& surfacePoint, Random& random) {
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

// A hit's own light: direct illumination, plus its emission when a camera ray sees it.
Vector3f ownRadiance(const Scene& scene, const PathHit& hit, const Vector3f* cameraOrigin) {
  const SurfacePoint surfacePoint{hit.triangle, hit.position, &SceneShading(scene, hit.triangle)};
  const Vector3f localEmission =
      cameraOrigin != nullptr
          ? SurfacePointEmission(surfacePoint, *cameraOrigin, hit.eyeDirection, false)
          : ZERO;
  Random random = hit.emitterDraws;
  const Vector3f illumination = sampleEmitters(scene, hit.eyeDirection, surfacePoint, random);
  return illumination + localEmission;
}

}  // namespace

RayTracer RayTracerCreate(const Scene& scene) {
  RayTracer rayTracer{&scene, {}};
  rayTracer.hits.reserve(INITIAL_HITS);
  return rayTracer;
}

PathEnd RayTracerTrace(const Scene& scene, Vector3f rayOrigin, Vector3f rayDirection,
                       Random& random, const Triangle* lastHit, std::vector<PathHit>& hits) {
  PathEnd end{rayOrigin, lastHit == nullptr, false, ZERO};
  const int emitterReals = SceneEmittersCount(scene) > 0 ? EMITTER_REALS : 0;
  const size_t firstHit = hits.size();
  for (;;) {
    const Vector3f eyeDirection = -rayDirection;
    Vector3f hitPosition;
    const Triangle* hit = SceneIntersection(scene, rayOrigin, rayDirection, lastHit, hitPosition);
    if (hit == nullptr) {
      end.isEscaped = true;
      end.escapeRadiance = SceneDefaultEmission(scene, eyeDirection);
      return end;
    }
    // The emitter's draws come first at every hit; the shading replays them from here.
    hits.push_back(PathHit{hit, hitPosition, eyeDirection, random, ZERO});
    RandomSkipReals(random, emitterReals);
    if (hits.size() - firstHit > RAY_TRACER_BOUNCES_MAX) return end;  // as if the roulette stopped it

    const SurfacePoint surfacePoint{hit, hitPosition, &SceneShading(scene, hit)};
    Vector3f nextDirection;
    if (!SurfacePointNextDirection(surfacePoint, random, eyeDirection, nextDirection,
                                   hits.back().colourWeight)) {
      return end;
    }
    rayOrigin = hitPosition;
    rayDirection = nextDirection;
    lastHit = hit;
  }
}

Vector3f RayTracerShade(const Scene& scene, const PathHit* hits, size_t hitCount,
                        const PathEnd& end) {
  // The deepest level first: a stopped path adds nothing reflected to its last hit's own light,
  // but the sum still adds the zero term; an escaped one brings back the default emission.
  size_t level = hitCount;
  Vector3f radiance = end.escapeRadiance;
  if (!end.isEscaped) {
    --level;
    const Vector3f* cameraOrigin = end.isCameraRay && level == 0 ? &end.rayOrigin : nullptr;
    radiance = ownRadiance(scene, hits[level], cameraOrigin) + ZERO;
  }
  // Back up: each level adds the deeper level's whole result, times its weight, last.
  while (level-- > 0) {
    const Vector3f* cameraOrigin = end.isCameraRay && level == 0 ? &end.rayOrigin : nullptr;
    radiance = ownRadiance(scene, hits[level], cameraOrigin) + radiance * hits[level].colourWeight;
  }
  return radiance;
}

Vector3f RayTracerRadiance(RayTracer& rayTracer, Vector3f rayOrigin, Vector3f rayDirection,
                           Random& random, const Triangle* lastHit) {
  rayTracer.hits.clear();
  const PathEnd end =
      RayTracerTrace(*rayTracer.scene, rayOrigin, rayDirection, random, lastHit, rayTracer.hits);
  return RayTracerShade(*rayTracer.scene, rayTracer.hits.data(), rayTracer.hits.size(), end);
}
