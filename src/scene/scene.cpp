#include "scene/scene.h"

#include <cmath>
#include <memory>

Scene* SceneCreate(ModelStream& stream, FailureContext& failure, Vector3f eyePosition) {
  // Owned here until complete, so that a failed read releases what was read so far.
  std::unique_ptr<Scene> scene = std::make_unique<Scene>();
  const Vector3f sky = Vector3fRead(stream, failure);
  const Vector3f ground = Vector3fRead(stream, failure);
  scene->skyEmission = Vector3fClamped(sky, ZERO, sky);
  scene->groundReflection = Vector3fClamped(ground, ZERO, ONE);

  while (ModelHasMoreTriangles(stream, failure)) {
    scene->triangles.push_back(TriangleRead(stream, failure));
    if (scene->triangles.size() == static_cast<size_t>(SCENE_TRIANGLES_MAX)) break;
  }
  scene->trianglesCount = static_cast<int32_t>(scene->triangles.size());

  for (const Triangle& triangle : scene->triangles) {
    if (!Vector3fIsZero(triangle.emitivity) && TriangleArea(triangle) > 0.0) {
      scene->emitters.push_back(&triangle);
    }
  }
  scene->emittersCount = static_cast<int32_t>(scene->emitters.size());

  scene->index = SpatialIndexCreate(eyePosition, scene->triangles.data(), scene->trianglesCount,
                                    failure);
  return scene.release();
}

void SceneDestruct(Scene* scene) {
  SpatialIndexDestruct(scene->index);
  scene->emitters = {};
  scene->triangles = {};
  delete scene;
}

const Triangle* SceneEmitter(const Scene& scene, Random& random, Vector3f& position) {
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
