#include "render/render.h"

#include <cstdio>
#include <new>

#include "image/image_denoise.h"
#include "light/ray_tracer.h"
#include "platform/machine.h"
#include "platform/platform_save.h"
#include "render/progress.h"
#include "render/render_board.h"
#include "render/render_seeded.h"
#include "render/render_stream.h"

namespace {

void saveMean(const Image& image, double divider, const std::string& outputPath,
              FailureContext& failure) {
  PlatformSave save;
  if (!PlatformSaveBegin(outputPath, save))
    FailureRaise(failure, ERROR_FILE, PlatformSaveFailure(save));
  if (!save.note.empty()) std::fprintf(stderr, "penumbrax: %s\n", save.note.c_str());
  if (save.isSkipped) return;  // a named pipe nobody reads: the next save may find a reader
  try {
    ImageWrite(image, divider, save.file, failure);
  } catch (const Failure& raised) {
    PlatformSaveAbandon(save);
    if (raised.code == ERROR_WRITE_IO) {
      failure.detail = "cannot write '" + outputPath + "': " + failure.detail;
    }
    throw;
  } catch (...) {
    PlatformSaveAbandon(save);
    throw;
  }
  if (!PlatformSaveCommit(save)) FailureRaise(failure, ERROR_FILE, PlatformSaveFailure(save));
}

// The saves of one machine: each collected into a snapshot of the image, where there is room
// for one, and written to the output.
struct LocalSave {
  const Image& image;
  const std::string& outputPath;
  bool isSnapshotWanted;
  Image snapshot;            // collected under the board's lock, written while it is busy
  bool hasSnapshot = false;  // before start
};

RenderSaveWriter localWriter(LocalSave& save) {
  RenderSaveWriter writer;
  writer.write = [&save](int pass, FailureContext& failure) {
    RenderSave(save.hasSnapshot ? save.snapshot : save.image, 1.0 / static_cast<double>(pass),
               save.outputPath, failure);
  };
  if (!save.isSnapshotWanted) return writer;
  writer.collect = [&save](const Image& image, const ImageTile& tile, size_t) {
    ImageCopyTile(image, tile, save.snapshot);
  };
  writer.reserve = [&save] {
    Image& snapshot = save.snapshot;
    try {
      snapshot.width = save.image.width;
      snapshot.height = save.image.height;
      snapshot.isHdri = save.image.isHdri;
      snapshot.format = save.image.format;
      snapshot.pixels.resize(save.image.pixels.size());
      snapshot.features.resize(save.image.features.size());
      snapshot.denoiseThreads = save.image.denoiseThreads;
      save.hasSnapshot = true;
    } catch (const std::bad_alloc&) {
      snapshot.pixels = {};
      snapshot.features = {};
    }
    return save.hasSnapshot;
  };
  return writer;
}

// Renders every pass on plan.threads threads (at least 2); false, having drawn and rendered
// nothing, when the threads or their storage cannot be had.
bool renderThreaded(FailureContext& failure, int iterations, const Camera& camera,
                    const Scene& scene, Random& random, const std::string& outputPath, Image& image,
                    const RenderPlan& plan) {
  Progress progress = ProgressStart(iterations, image.width * image.height, plan);
  MachineLimitHeaps(plan.heaps);  // blocks built on demand give threads heaps of their own
  LocalSave save{image, outputPath, plan.hasSnapshot, {}, false};
  const RenderSaveWriter writer = localWriter(save);
  if (plan.isSeeded) {
    return RenderSeeded(failure, iterations, camera, scene, image, plan, writer, progress);
  }
  return RenderStream(failure, iterations, camera, scene, random, image, plan.threads, writer,
                      progress);
}

}  // namespace

void RenderSave(const Image& image, double divider, const std::string& outputPath,
                FailureContext& failure) {
  if (ImageHasFeatures(image)) {
    saveMean(ImageDenoised(image, divider), 1.0, outputPath, failure);
  } else {
    saveMean(image, divider, outputPath, failure);
  }
}

void RenderProgressively(FailureContext& failure, int iterations, const Camera& camera,
                         const Scene& scene, Random& random, const std::string& outputPath,
                         Image& image, const RenderPlan& plan) {
  if (iterations <= 0) return;
  if (plan.threads > 1 &&
      renderThreaded(failure, iterations, camera, scene, random, outputPath, image, plan)) {
    return;
  }
  // One thread: the passes in turn, each pixel's sample drawn where the pass reaches it.
  RayTracer rayTracer = RayTracerCreate(scene);
  const ImageTile wholeImage{0, 0, image.width, image.height};
  Progress progress = ProgressStart(iterations, image.width * image.height, plan);
  int iteration = 1;
  for (; iteration <= iterations; ++iteration) {
    ProgressIteration(progress, iteration);
    if (plan.isSeeded) {
      CameraSeededTile(camera, rayTracer, image, plan.seed, iteration, iteration, wholeImage,
                       plan.sampler);
    } else {
      CameraFrame(camera, rayTracer, image, random);
    }
    // The pass that reaches the time limit is saved as the last one would be.
    const bool isLast = iteration == iterations || ProgressIsPastLimit(progress);
    if (RenderIsSavingPoint(iteration, iterations) || isLast) {
      RenderSave(image, 1.0 / static_cast<double>(iteration), outputPath, failure);
    }
    if (isLast) break;
  }
  ProgressFinish(progress, iteration);
}

RenderThreadsMemory RenderThreadsScratch(int width, int height, const RenderPlan& plan) {
  const size_t threads = static_cast<size_t>(plan.threads);
  // Each thread's stack is reserved whole; a walk and a path use little of it. Beside it a thread
  // holds a ray tracer's levels (about 200 kB) and small records.
  constexpr size_t STACK_USED = 256 * 1024;
  constexpr size_t THREAD_RECORDS = 1024 * 1024;
  size_t resident = threads * (STACK_USED + THREAD_RECORDS);
  size_t address = threads * (MachineThreadReserve() + THREAD_RECORDS);
  if (!plan.isSeeded) {
    const size_t batches = RenderStreamScratchBytes(width, height, plan.threads);
    resident += batches;
    address += batches;
  }
  return RenderThreadsMemory{resident, address};
}
