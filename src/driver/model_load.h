// The loading sequence: magic line, iteration count, then the image, camera and scene readers in
// file order. The caller owns the image and the scene.
#pragma once

#include "core/failure.h"
#include "image/image.h"
#include "light/camera.h"
#include "model/model_reader.h"
#include "scene/scene.h"

struct Model {
  int iterations = 0;  // never negative
  Image* image = nullptr;
  Camera camera{};
  Scene* scene = nullptr;
};

// Opens the model file, reads all of it and closes it.
Model ModelLoad(const char* path, bool isHdri, FailureContext& failure);

// Everything between opening and closing, on a stream the caller opened. On failure nothing
// read so far is kept.
Model ModelRead(ModelStream& stream, bool isHdri, FailureContext& failure);

// Releases the scene, then the image.
void ModelDestruct(Model& model);
