#include "driver/model_load.h"

Model ModelRead(ModelStream& stream, bool isHdri, FailureContext& failure,
                const ModelOverrides& overrides) {
  Model model;
  ModelReadMagic(stream, failure);
  const int iterations = ModelReadInteger(stream, failure);
  model.iterations = iterations < 0 ? 0 : iterations;
  // A value the command line replaces is not used, so its limit goes unmentioned.
  if (overrides.iterations >= 0) {
    model.iterations = overrides.iterations;
  } else if (model.iterations != iterations) {
    ModelWarnClamped(stream, 0, "iteration count", iterations, model.iterations);
  }
  model.image = ImageCreate(stream, failure, isHdri, overrides.width, overrides.height);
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

namespace {

// One line on standard error for each kind of value that reading limited.
void printWarnings(ModelStream& stream) {
  if (stream.warnings.empty()) return;
  for (const std::string& text : ModelWarningTexts(stream)) {
    std::fprintf(stderr, "penumbrax: warning: %s\n", text.c_str());
  }
}

}  // namespace

Model ModelLoad(const char* path, bool isHdri, FailureContext& failure,
                const ModelOverrides& overrides) {
  ModelStream stream = ModelOpen(path, failure);
  Model model;
  try {
    model = ModelRead(stream, isHdri, failure, overrides);
  } catch (...) {
    printWarnings(stream);
    std::fclose(stream.file);
    throw;
  }
  printWarnings(stream);
  try {
    ModelClose(stream, failure);
  } catch (...) {
    ModelDestruct(model);
    throw;
  }
  return model;
}

Model ModelLoadAsAsked(const Options& options, std::string& outputPath, FailureContext& failure) {
  outputPath = options.outputPath != nullptr
                   ? std::string(options.outputPath)
                   : std::string(options.modelPath) + (options.isHdri ? ".rgbe" : ".ppm");
  const ModelOverrides overrides{options.iterations, options.width, options.height};
  Model model = ModelLoad(options.modelPath, options.isHdri, failure, overrides);
  model.image->format = options.format;
  if (options.isDenoised) {
    try {
      ImageEnableFeatures(*model.image, options.plan.threads);
    } catch (...) {
      ModelDestruct(model);
      throw;
    }
  }
  return model;
}
