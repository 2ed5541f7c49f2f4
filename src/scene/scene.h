// Scene: the triangles, those that emit, the octree over all of them, and the uniform
// surroundings (a sky emission and a ground reflection). Built once from the model's values,
// read-only while rendering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/failure.h"
#include "geometry/random.h"
#include "geometry/sobol.h"
#include "geometry/triangle.h"
#include "model/model_values.h"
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

// The scene of the model's surroundings and triangles (taken over, not copied): collects the
// emitters and builds the index with the eye position in its root cell. The caller owns the
// scene and releases it with SceneDestruct.
Scene* SceneCreate(const ModelSurroundings& surroundings, GrowingArray<Triangle>&& triangles,
                   Vector3f eyePosition);
// Within memory, taking from it the triangle array (read within what memory had left), the
// other arrays and the index's share: storage failure (std::bad_alloc) where the triangles
// leave no room for the index. Building raises no other failure. Given indexBudget (for
// benchmarks), the index is built within it instead and takes nothing from memory.
Scene* SceneCreate(const ModelSurroundings& surroundings, GrowingArray<Triangle>&& triangles,
                   Vector3f eyePosition, MemoryBudget& memory,
                   const SpatialIndexBudget* indexBudget = nullptr);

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
