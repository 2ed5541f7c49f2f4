#include "scene/scene.h"

#include <cmath>
#include <memory>
#include <new>

Scene* SceneCreate(ModelStream& stream, FailureContext& failure, Vector3f eyePosition) {
  MemoryBudget memory = MemoryBudgetOfMachine();
  return SceneCreate(stream, failure, eyePosition, memory);
}

Scene* SceneCreate(ModelStream& stream, FailureContext& failure, Vector3f eyePosition,
                   MemoryBudget& memory, const SpatialIndexBudget* indexBudget) {
  // Owned here until complete, so that a failed read releases what was read so far.
  std::unique_ptr<Scene> scene = std::make_unique<Scene>();
  // Each limited right after its read, where the stream still knows its place.
  const Vector3f sky = Vector3fRead(stream, failure);
  scene->skyEmission = Vector3fClamped(sky, ZERO, sky);
  if (!Vector3fIsSame(scene->skyEmission, sky)) {
    ModelWarnClamped(stream, 0, "sky emission", sky, scene->skyEmission);
  }
  const Vector3f ground = Vector3fRead(stream, failure);
  scene->groundReflection = Vector3fClamped(ground, ZERO, ONE);
  if (!Vector3fIsSame(scene->groundReflection, ground)) {
    ModelWarnClamped(stream, 0, "ground reflection", ground, scene->groundReflection);
  }

  SceneReadTriangles(stream, failure, MODEL_TRIANGLES_MAX, scene->triangles, MemoryBudgetLeft(memory));
  scene->trianglesCount = static_cast<int32_t>(scene->triangles.size());

  scene->shading.resize(scene->triangles.size());
  for (size_t i = 0; i < scene->triangles.size(); ++i) {
    const Triangle& triangle = scene->triangles[i];
    scene->shading[i] = TriangleShadingOf(triangle);
    if (!Vector3fIsZero(triangle.emitivity) && scene->shading[i].area > 0.0) {
      scene->emitters.push_back(&triangle);
    }
  }
  scene->emittersCount = static_cast<int32_t>(scene->emitters.size());

  const size_t arrays = scene->triangles.capacity * sizeof(Triangle) +
                        scene->shading.capacity * sizeof(TriangleShading) +
                        scene->emitters.capacity() * sizeof(const Triangle*);
  if (!MemoryBudgetTake(memory, arrays, arrays)) throw std::bad_alloc();
  scene->index = indexBudget != nullptr
                     ? SpatialIndexCreate(eyePosition, scene->triangles.data(), scene->trianglesCount,
                                          failure, *indexBudget)
                     : SpatialIndexCreate(eyePosition, scene->triangles.data(), scene->trianglesCount,
                                          failure, memory);
  return scene.release();
}

void SceneReadTriangles(ModelStream& stream, FailureContext& failure, int32_t limit,
                        GrowingArray<Triangle>& triangles, size_t bytesMax) {
  // The count is tested before the look-ahead, so the limit-th triangle is the last thing read.
  while (static_cast<int64_t>(triangles.size()) < static_cast<int64_t>(limit) &&
         ModelHasMoreTriangles(stream, failure)) {
    // A full array grows by half (to 16 records at first): refused before it takes the memory,
    // where the kernel of a memory-limited group would end the process instead of failing.
    const size_t grown = triangles.capacity < 16 ? 16 : triangles.capacity + triangles.capacity / 2;
    if (triangles.size() == triangles.capacity && grown > bytesMax / sizeof(Triangle)) {
      throw std::bad_alloc();
    }
    triangles.push_back(TriangleRead(stream, failure));
  }
}

void SceneDestruct(Scene* scene) {
  SpatialIndexDestruct(scene->index);
  scene->shading.release();
  scene->emitters = {};
  scene->triangles.release();
  delete scene;
}

namespace {

template <typename Draws>
const Triangle* emitterSampled(const Scene& scene, Draws& random, Vector3f& position) {
  if (scene.emittersCount <= 0) {
    position = ZERO;
    return nullptr;
  }
  const double choice = RandomReal64(random);
  int32_t index = static_cast<int32_t>(std::floor(choice * static_cast<double>(scene.emittersCount)));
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
