#include "driver/render.h"

#include <cstdio>

#include "driver/platform.h"
#include "light/ray_tracer.h"

bool RenderIsSavingPoint(int iteration, int iterations) {
  return (iteration & (iteration - 1)) == 0 || iteration == iterations;
}

void RenderSave(const Image& image, double divider, const std::string& outputPath,
                FailureContext& failure) {
  std::string temporaryPath;
  std::FILE* file = PlatformCreateTemporary(outputPath, temporaryPath);
  if (file == nullptr) FailureRaise(failure, ERROR_FILE);
  try {
    ImageWrite(image, divider, file, failure);
  } catch (...) {
    PlatformDiscardTemporary(file, temporaryPath);
    throw;
  }
  if (!PlatformCloseTemporary(file)) {
    PlatformDiscardTemporary(nullptr, temporaryPath);
    FailureRaise(failure, ERROR_FILE);
  }
  if (!PlatformReplace(temporaryPath, outputPath)) FailureRaise(failure, ERROR_FILE);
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
      RenderSave(image, 1.0 / static_cast<double>(iteration), outputPath, failure);
    }
  }
}
