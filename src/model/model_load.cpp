/*
 * Loads a model from a path: open, read, close. ModelRead calls the section readers in file order,
 * each going on where the last one stopped.
 */
#include "model/model_load.h"

Model ModelRead(ModelStream& stream, bool isHdri, FailureContext& failure) {
  Model model;
  ModelReadMagic(stream, failure);
  const int iterations = ModelReadInteger(stream, failure);
  model.iterations = iterations < 0 ? 0 : iterations;
  model.image = ImageCreate(stream, failure, isHdri);
  model.camera = CameraCreate(stream, failure);
  // Needs the eye position, so the camera comes first.
  model.scene = SceneCreate(stream, failure, model.camera.viewPosition);
  return model;
}

Model ModelLoad(const char* path, bool isHdri, FailureContext& failure) {
  ModelStream stream = ModelOpen(path, failure);
  const Model model = ModelRead(stream, isHdri, failure);
  ModelClose(stream, failure);
  return model;
}
