/*
 * Renders pass after pass into one image and writes it out at chosen passes. A save is begun,
 * written and then committed, or abandoned if writing throws.
 */
#include "driver/render.h"

#include <cstdio>

#include "driver/platform.h"
#include "light/ray_tracer.h"

bool RenderIsSavingPoint(int iteration, int iterations) {
  // Clearing the lowest set bit leaves zero for a power of two: 8 & 7 is 0 but 6 & 5 is 4, so six
  // iterations save at 1, 2, 4 and 6.
  return (iteration & (iteration - 1)) == 0 || iteration == iterations;
}

void RenderSave(const Image& image, double divider, const std::string& outputPath,
                FailureContext& failure) {
  PlatformSave save;
  if (!PlatformSaveBegin(outputPath, save)) FailureRaise(failure, ERROR_FILE, PlatformSaveFailure(save));
  try {
    ImageWrite(image, divider, save.file, failure);
  } catch (const Failure& raised) {
    PlatformSaveAbandon(save);
    // Only this code gains the path; other failures pass on with their detail unchanged.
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

void renderProgressively(FailureContext& failure, int iterations, const Camera& camera,
                         const Scene& scene, Random& random, const std::string& outputPath,
                         Image& image) {
  RayTracer rayTracer = RayTracerCreate(scene);
  for (int iteration = 1; iteration <= iterations; ++iteration) {
    std::printf("\riteration: %i", iteration);
    std::fflush(stdout);
    CameraFrame(camera, rayTracer, image, random);
    if (RenderIsSavingPoint(iteration, iterations)) {
      // The factor is a reciprocal: after pass 4 it is 0.25.
      RenderSave(image, 1.0 / static_cast<double>(iteration), outputPath, failure);
    }
  }
}
