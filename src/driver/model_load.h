// The loading sequence: magic line, iteration count, then the image, camera and scene readers in
// file order. The caller owns the image and the scene.
#pragma once

#include <string>

#include "core/failure.h"
#include "driver/options.h"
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

// What the command line puts in place of the model's values, already limited as the model's are.
struct ModelOverrides {
  int iterations = -1;  // at least 0; -1 keeps the model's
  int width = 0;        // with height, 1 to IMAGE_SIZE_MAX; 0 keeps the model's size
  int height = 0;
};

// Opens the model file, reads all of it and closes it.
Model ModelLoad(const char* path, bool isHdri, FailureContext& failure,
                const ModelOverrides& overrides = {});

// ModelLoad of the model the command line names, with its overrides and the output's form; gives
// the path the image is saved to: --output's, else the model path with ".ppm" or ".rgbe". When
// the caller saves (isSaving) and there is something to render, ERROR_FILE before the first
// pass for an output that is the model itself (PlatformIsSameFile), and for a --output that the
// first save could not create (PlatformSaveCheck: a missing directory, a name too long).
Model ModelLoadAsAsked(const Options& options, std::string& outputPath, FailureContext& failure,
                       bool isSaving = true);

// Everything between opening and closing, on a stream the caller opened. Every value is read and
// checked even where an override replaces it. On failure nothing read so far is kept.
Model ModelRead(ModelStream& stream, bool isHdri, FailureContext& failure,
                const ModelOverrides& overrides = {});

// Releases the scene, then the image.
void ModelDestruct(Model& model);
