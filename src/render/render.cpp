#include "render/render.h"

#include <cstdio>

#include "platform/platform.h"
#include "render/progress.h"
#include "render/render_threads.h"
#include "image/image_denoise.h"
#include "light/ray_tracer.h"

namespace {

void saveMean(const Image& image, double divider, const std::string& outputPath,
              FailureContext& failure) {
  PlatformSave save;
  if (!PlatformSaveBegin(outputPath, save)) FailureRaise(failure, ERROR_FILE, PlatformSaveFailure(save));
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
      RenderThreaded(failure, iterations, camera, scene, random, outputPath, image, plan)) {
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
