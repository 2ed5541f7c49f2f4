#include "driver/model_load.h"

#include <new>
#include <utility>

#include "image/image_denoise.h"
#include "platform/platform_save.h"
#include "render/render.h"

namespace {

// Takes from memory, for a save of an image of width × height, what the save itself needs: for
// OpenEXR the file put together in memory (with the room its growing array may leave), for a
// denoised save the filter's working image.
void takeSaveMemory(MemoryBudget& memory, const LoadMemory& run, int width, int height) {
  const size_t save = (run.format == IMAGE_EXR ? 2 * ImagePixelsBytes(width, height) : 0) +
                      (run.isDenoised ? ImageDenoiseBytes(width, height, run.format) : 0);
  if (!MemoryBudgetTake(memory, save, save)) throw std::bad_alloc();
}

// The threads' stacks and scratch, of the kind of memory that is scarcer.
size_t threadsWant(const MemoryBudget& memory, const RenderPlan& plan, int width, int height) {
  const RenderThreadsMemory threads = RenderThreadsScratch(width, height, plan);
  return memory.residentBytes < memory.addressBytes ? threads.residentBytes : threads.addressBytes;
}

// Takes from memory the threads' stacks and scratch for rendering an image of width × height.
// Gives the number of threads that fit: the plan's, or fewer where memory holds no more, down to
// the calling thread alone.
int takeThreadsMemory(MemoryBudget& memory, const LoadMemory& run, int width, int height) {
  RenderPlan plan = run.plan;
  for (; plan.threads > 1; --plan.threads) {
    const RenderThreadsMemory threads = RenderThreadsScratch(width, height, plan);
    if (MemoryBudgetTake(memory, threads.residentBytes, threads.addressBytes)) break;
  }
  return plan.threads;
}

// The heaps the threads may use, taken from the address space left: the main heap and, where
// the C library gives threads heaps of their own, one for each thread as far as they fit (those
// beyond share them). 0 where address space has no limit.
int takeHeaps(MemoryBudget& memory, int threads) {
  const size_t reserve = MachineHeapReserve();
  if (threads <= 1 || reserve == 0 || memory.addressBytes == SIZE_MAX) return 0;
  int heaps = 1;
  while (heaps <= threads && MemoryBudgetTake(memory, 0, reserve)) ++heaps;
  return heaps;
}

}  // namespace

LoadedRun ModelRead(ModelStream& stream, bool isHdri, FailureContext& failure,
                    const LoadOverrides& overrides, const LoadMemory& memory) {
  LoadedRun model;
  ModelReadMagic(stream, failure);
  // A value the command line replaces is not used, so its limit goes unmentioned.
  model.iterations = ModelReadIterations(stream, failure, overrides.iterations < 0);
  if (overrides.iterations >= 0) model.iterations = overrides.iterations;
  const bool isSized = overrides.width != 0 && overrides.height != 0;
  ModelImageSize size = ModelReadImageSize(stream, failure, !isSized);
  if (isSized) size = ModelImageSize{overrides.width, overrides.height};
  MemoryBudget left = memory.budget;
  model.image = ImageCreate(size, isHdri, MemoryBudgetLeft(left));
  try {
    const int width = model.image->width;
    const int height = model.image->height;
    // A denoised run keeps features beside the sums (and the snapshot beside its own).
    const size_t features = memory.isDenoised ? ImageFeaturesBytes(width, height) : 0;
    const size_t pixels = ImagePixelsBytes(width, height) + features;
    MemoryBudgetTake(left, pixels, pixels);
    takeSaveMemory(left, memory, width, height);
    model.camera = CameraCreate(ModelReadView(stream, failure));
    // The scene may take what the threads want, the index's share only what they leave.
    left.wantedLaterBytes =
        memory.plan.threads > 1 ? threadsWant(left, memory.plan, width, height) : 0;
    const ModelSurroundings surroundings = ModelReadSurroundings(stream, failure);
    // Read straight into the array the scene keeps, within what the budget has left.
    GrowingArray<Triangle> triangles;
    ModelReadTriangles(stream, MODEL_TRIANGLES_MAX, triangles, failure, MemoryBudgetLeft(left));
    model.scene = SceneCreate(surroundings, std::move(triangles), model.camera.viewPosition, left,
                              memory.indexBudget);
    left.wantedLaterBytes = 0;
    model.threads = takeThreadsMemory(left, memory, width, height);
    model.hasSnapshotRoom = model.threads > 1 && MemoryBudgetTake(left, pixels, pixels);
    model.heaps = takeHeaps(left, model.threads);
  } catch (...) {
    // The run ends anyway; releasing keeps the reader usable where it does not (tests, fuzzing).
    ImageDestruct(model.image);
    throw;
  }
  return model;
}

void ModelDestruct(LoadedRun& model) {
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

LoadedRun ModelLoad(const char* path, bool isHdri, FailureContext& failure,
                    const LoadOverrides& overrides, const LoadMemory& memory) {
  ModelStream stream = ModelOpen(path, failure);
  LoadedRun model;
  try {
    model = ModelRead(stream, isHdri, failure, overrides, memory);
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

LoadedRun ModelLoadAsAsked(const Options& options, std::string& outputPath, FailureContext& failure,
                           bool isSaving) {
  outputPath = options.outputPath != nullptr
                   ? std::string(options.outputPath)
                   : std::string(options.modelPath) + (options.isHdri ? ".rgbe" : ".ppm");
  const LoadOverrides overrides{options.iterations, options.width, options.height};
  const LoadMemory memory{MemoryBudgetOfMachine(), options.plan, options.format,
                          options.isDenoised};
  LoadedRun model;
  try {
    model = ModelLoad(options.modelPath, options.isHdri, failure, overrides, memory);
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
    // The filter runs on the threads the run has room for.
    if (options.isDenoised) ImageEnableFeatures(*model.image, model.threads);
  } catch (...) {
    ModelDestruct(model);
    throw;
  }
  return model;
}
