#include "driver/model_load.h"

#include "driver/platform.h"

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

// Before the first pass, what the first save would otherwise find after it. A save to the model
// would replace it with its own image: a link to it, its own name given as --output, or a hard
// link. A --output in a directory that is not there, or under a name too long, would fail.
// Beside the model the directory is there, and the first save says what else is wrong.
void checkOutput(const Options& options, const std::string& outputPath, FailureContext& failure) {
  if (PlatformIsSameFile(outputPath, options.modelPath)) {
    FailureRaise(failure, ERROR_FILE,
                 "cannot save to '" + outputPath + "': it is the model '" + options.modelPath +
                     "' itself, which the image would replace");
  }
  PlatformSave check;
  if (options.outputPath != nullptr && !PlatformSaveCheck(outputPath, check)) {
    FailureRaise(failure, ERROR_FILE, PlatformSaveFailure(check));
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

Model ModelLoadAsAsked(const Options& options, std::string& outputPath, FailureContext& failure,
                       bool isSaving) {
  outputPath = options.outputPath != nullptr
                   ? std::string(options.outputPath)
                   : std::string(options.modelPath) + (options.isHdri ? ".rgbe" : ".ppm");
  const ModelOverrides overrides{options.iterations, options.width, options.height};
  Model model;
  try {
    model = ModelLoad(options.modelPath, options.isHdri, failure, overrides);
  } catch (const Failure& raised) {
    // A misspelt option in first place is read as the model path: say so beside the reason.
    const std::string note =
        raised.code == ERROR_FILE ? OptionsNoteForMissingModel(options.modelPath) : "";
    if (!note.empty()) failure.detail += "; " + note;
    throw;
  }
  model.image->format = options.format;
  try {
    if (isSaving && model.iterations > 0) checkOutput(options, outputPath, failure);
    if (options.isDenoised) ImageEnableFeatures(*model.image, options.plan.threads);
  } catch (...) {
    ModelDestruct(model);
    throw;
  }
  return model;
}
