#include "driver/model_load.h"

#include <new>

#include "driver/render_threads.h"

namespace {

// Takes from memory what rendering an image of width × height needs beside its sums and the
// scene: for an OpenEXR save, the file put together in memory (with the room its growing array
// may leave), and the threads' stacks and scratch. Gives the number of threads that fit: the
// plan's, or fewer where memory holds no more, down to the calling thread alone.
int takeRenderingMemory(MemoryBudget& memory, const ModelMemory& run, int width, int height) {
  const size_t save = run.format == IMAGE_EXR ? 2 * ImagePixelsBytes(width, height) : 0;
  if (!MemoryBudgetTake(memory, save, save)) throw std::bad_alloc();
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

Model ModelRead(ModelStream& stream, bool isHdri, FailureContext& failure,
                const ModelOverrides& overrides, const ModelMemory& memory) {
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
  MemoryBudget left = memory.budget;
  model.image = ImageCreate(stream, failure, isHdri, overrides.width, overrides.height,
                            MemoryBudgetLeft(left));
  try {
    const size_t pixels = ImagePixelsBytes(model.image->width, model.image->height);
    MemoryBudgetTake(left, pixels, pixels);
    model.threads = takeRenderingMemory(left, memory, model.image->width, model.image->height);
    model.camera = CameraCreate(stream, failure);
    model.scene = SceneCreate(stream, failure, model.camera.viewPosition, left);
    model.hasSnapshotRoom = model.threads > 1 && MemoryBudgetTake(left, pixels, pixels);
    model.heaps = takeHeaps(left, model.threads);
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
                const ModelOverrides& overrides, const ModelMemory& memory) {
  ModelStream stream = ModelOpen(path, failure);
  Model model;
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

Model ModelLoadAsAsked(const Options& options, std::string& outputPath, FailureContext& failure) {
  outputPath = options.outputPath != nullptr
                   ? std::string(options.outputPath)
                   : std::string(options.modelPath) + (options.isHdri ? ".rgbe" : ".ppm");
  const ModelOverrides overrides{options.iterations, options.width, options.height};
  const ModelMemory memory{MemoryBudgetOfMachine(), options.plan, options.format};
  Model model = ModelLoad(options.modelPath, options.isHdri, failure, overrides, memory);
  model.image->format = options.format;
  return model;
}
