#include "driver/model_load.h"

Model ModelRead(ModelStream& stream, bool isHdri, FailureContext& failure) {
  Model model;
  ModelReadMagic(stream, failure);
  const int iterations = ModelReadInteger(stream, failure);
  model.iterations = iterations < 0 ? 0 : iterations;
  model.image = ImageCreate(stream, failure, isHdri);
  try {
    model.camera = CameraCreate(stream, failure);
    model.scene = SceneCreate(stream, failure, model.camera.viewPosition);
  } catch (...) {
    // The run ends anyway; releasing keeps the reader usable where it does not (tests, fuzzing).
    ImageDestruct(model.image);
    throw;
  }
  return model;
}

void ModelDestruct(Model& model) {
  SceneDestruct(model.scene);
  ImageDestruct(model.image);
  model.scene = nullptr;
  model.image = nullptr;
}

Model ModelLoad(const char* path, bool isHdri, FailureContext& failure) {
  ModelStream stream = ModelOpen(path, failure);
  Model model;
  try {
    model = ModelRead(stream, isHdri, failure);
  } catch (...) {
    std::fclose(stream.file);
    throw;
  }
  try {
    ModelClose(stream, failure);
  } catch (...) {
    ModelDestruct(model);
    throw;
  }
  return model;
}
