// Scene: the triangles, those that emit, the octree over all of them, and the uniform
// surroundings (a sky emission and a ground reflection). Built once while the model is read,
// read-only while rendering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/failure.h"
#include "geometry/random.h"
#include "geometry/sobol.h"
#include "geometry/triangle.h"
#include "model/model_reader.h"
#include "scene/spatial_index.h"

struct Scene {
  GrowingArray<Triangle> triangles;        // in model order; owned
  int32_t trianglesCount = 0;
  std::vector<const Triangle*> emitters;   // in triangle order: emitivity not zero, area > 0
  int32_t emittersCount = 0;
  SpatialIndex index;
  GrowingArray<TriangleShading> shading;  // per triangle, in triangle order
  Vector3f skyEmission;       // each component >= 0
  Vector3f groundReflection;  // each component in [0, 1]
};

// Reads the sky, the ground and up to MODEL_TRIANGLES_MAX triangles from the stream, collects
// the emitters and builds the index with the eye position in its root cell. The caller owns the
// scene and releases it with SceneDestruct.
Scene* SceneCreate(ModelStream& stream, FailureContext& failure, Vector3f eyePosition);
// Within memory, taking from it the arrays read and the index's share: storage failure
// (std::bad_alloc) where the triangles read leave no room for the index. Given indexBudget (for
// benchmarks), the index is built within it instead and takes nothing from memory.
Scene* SceneCreate(ModelStream& stream, FailureContext& failure, Vector3f eyePosition,
                   MemoryBudget& memory, const SpatialIndexBudget* indexBudget = nullptr);

// The triangle list: appends triangles until the end of the file or until the array holds limit
// of them. At the limit nothing more is looked at, so whatever follows is never read. An array
// that would grow past bytesMax is a storage failure (std::bad_alloc), as is its growth failing.
void SceneReadTriangles(ModelStream& stream, FailureContext& failure, int32_t limit,
                        GrowingArray<Triangle>& triangles, size_t bytesMax = SIZE_MAX);

// Releases the index, the emitter array, the triangle array and the record, in that order.
void SceneDestruct(Scene* scene);

// The nearest triangle along the ray other than lastHit (nullptr for none) and its hit position.
inline const Triangle* SceneIntersection(const Scene& scene, Vector3f rayOrigin,
                                         Vector3f rayDirection, const Triangle* lastHit,
                                         Vector3f& hitPosition) {
  return SpatialIndexIntersection(scene.index, rayOrigin, rayDirection, lastHit, hitPosition);
}

// The normal, tangent and area of a triangle of the scene.
inline const TriangleShading& SceneShading(const Scene& scene, const Triangle* triangle) {
  return scene.shading[static_cast<size_t>(triangle - scene.triangles.data())];
}

// One emitter chosen uniformly (one real) and a uniform point on it (two more reals); with no
// emitters, nullptr and ZERO, and nothing is drawn.
const Triangle* SceneEmitter(const Scene& scene, Random& random, Vector3f& position);
const Triangle* SceneEmitter(const Scene& scene, SobolDraws& draws, Vector3f& position);

inline int32_t SceneEmittersCount(const Scene& scene) { return scene.emittersCount; }

// What a ray that hits nothing brings back: the sky when it goes up (backDirection.y < 0),
// otherwise, horizontal rays of either zero included, the sky times the ground.
inline Vector3f SceneDefaultEmission(const Scene& scene, Vector3f backDirection) {
  return backDirection.y < 0.0 ? scene.skyEmission : scene.skyEmission * scene.groundReflection;
}
