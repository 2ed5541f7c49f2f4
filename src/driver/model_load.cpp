#include "driver/model_load.h"

#include <new>

#include "driver/render_threads.h"

namespace {

// Takes from memory, for an OpenEXR save of an image of width × height, the file put together
// in memory (with the room its growing array may leave).
void takeSaveMemory(MemoryBudget& memory, const ModelMemory& run, int width, int height) {
  const size_t save = run.format == IMAGE_EXR ? 2 * ImagePixelsBytes(width, height) : 0;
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
int takeThreadsMemory(MemoryBudget& memory, const ModelMemory& run, int width, int height) {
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
    const int width = model.image->width;
    const int height = model.image->height;
    const size_t pixels = ImagePixelsBytes(width, height);
    MemoryBudgetTake(left, pixels, pixels);
    takeSaveMemory(left, memory, width, height);
    model.camera = CameraCreate(stream, failure);
    // The scene may take what the threads want, the index's share only what they leave.
    left.wantedLaterBytes = memory.plan.threads > 1 ? threadsWant(left, memory.plan, width, height) : 0;
    model.scene = SceneCreate(stream, failure, model.camera.viewPosition, left);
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
