/*
 * Builds a scene, frees it, and draws random points on its emitters. Creation takes over the
 * triangles, derives each one's shading and the emitter list, charges these arrays to the memory
 * budget, and only then builds the index. Emitters are addresses within the triangle array, so
 * that array must neither grow nor move once they are collected.
 */
#include "scene/scene.h"

#include <cmath>
#include <memory>
#include <new>
#include <utility>

Scene* SceneCreate(const ModelSurroundings& surroundings, GrowingArray<Triangle>&& triangles,
                   Vector3f eyePosition) {
  MemoryBudget memory = MemoryBudgetOfMachine();
  return SceneCreate(surroundings, std::move(triangles), eyePosition, memory);
}

Scene* SceneCreate(const ModelSurroundings& surroundings, GrowingArray<Triangle>&& triangles,
                   Vector3f eyePosition, MemoryBudget& memory, const SpatialIndexBudget* indexBudget) {
  // Owned here until complete, so that a failure releases the triangles too.
  std::unique_ptr<Scene> scene = std::make_unique<Scene>();
  scene->skyEmission = surroundings.skyEmission;
  scene->groundReflection = surroundings.groundReflection;
  // Moved in before any address is taken; SceneShading also finds a triangle's number by
  // subtracting this array's start.
  scene->triangles = std::move(triangles);
  scene->trianglesCount = static_cast<int32_t>(scene->triangles.size());

  scene->shading.resize(scene->triangles.size());
  for (size_t i = 0; i < scene->triangles.size(); ++i) {
    const Triangle& triangle = scene->triangles[i];
    scene->shading[i] = TriangleShadingOf(triangle);
    // A triangle without area offers no surface to sample, so it is left out even if it emits.
    if (!Vector3fIsZero(triangle.emitivity) && scene->shading[i].area > 0.0) {
      scene->emitters.push_back(&triangle);
    }
  }
  scene->emittersCount = static_cast<int32_t>(scene->emitters.size());

  // Capacities rather than sizes, since spare room is allocated too. Taken before the index is
  // built, so that the index is sized by what remains.
  const size_t arrays = scene->triangles.capacity * sizeof(Triangle) +
                        scene->shading.capacity * sizeof(TriangleShading) +
                        scene->emitters.capacity() * sizeof(const Triangle*);
  if (!MemoryBudgetTake(memory, arrays, arrays)) throw std::bad_alloc();
  FailureContext unused;  // the index's storage failures arrive as std::bad_alloc, nothing else
  scene->index = indexBudget != nullptr
                     ? SpatialIndexCreate(eyePosition, scene->triangles.data(), scene->trianglesCount,
                                          unused, *indexBudget)
                     : SpatialIndexCreate(eyePosition, scene->triangles.data(), scene->trianglesCount,
                                          unused, memory);
  return scene.release();
}

void SceneDestruct(Scene* scene) {
  // First, because the index was built over the triangle array released below.
  SpatialIndexDestruct(scene->index);
  scene->shading.release();
  scene->emitters = {};
  scene->triangles.release();
  delete scene;
}

namespace {

// One body for both kinds of draws, so that they are consumed in the same order: the choice, then
// the point.
template <typename Draws>
const Triangle* emitterSampled(const Scene& scene, Draws& random, Vector3f& position) {
  if (scene.emittersCount <= 0) {
    position = ZERO;
    return nullptr;
  }
  const double choice = RandomReal64(random);
  int32_t index = static_cast<int32_t>(std::floor(choice * static_cast<double>(scene.emittersCount)));
  // With 5 emitters a choice of 0.5 gives 2.5, so emitter 2; the clamp covers a product that
  // reaches the count itself.
  if (index >= scene.emittersCount) index = scene.emittersCount - 1;
  const Triangle* emitter = scene.emitters[static_cast<size_t>(index)];
  position = TriangleSamplePoint(*emitter, random);
  return emitter;
}

}  // namespace

const Triangle* SceneEmitter(const Scene& scene, Random& random, Vector3f& position) {
  return emitterSampled(scene, random, position);
}

const Triangle* SceneEmitter(const Scene& scene, SobolDraws& draws, Vector3f& position) {
  return emitterSampled(scene, draws, position);
}
