// Fuzzes one pass over a tiny loaded model and its save, so that hostile geometry (NaN,
// infinities, huge and tiny coordinates, degenerate triangles, emitters of zero area) reaches
// the octree, the tracer and both writers.
#include <algorithm>
#include <new>

#include "driver/model_load.h"
#include "fuzz_support.h"
#include "light/camera.h"
#include "light/ray_tracer.h"

namespace {
constexpr int SIZE_MAX_PIXELS = 4;
// Paths end only through the roulette; a perfectly white enclosure never ends one. Capping the
// reflectivity keeps every path finite while the tracer still sees every kind of geometry.
constexpr double REFLECTIVITY_MAX = 0.95;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* file = FuzzOpenBytes(data, size);
  if (file == nullptr) return 0;
  ModelStream stream = ModelFromFile(file);
  FailureContext failure;
  LoadedRun model;
  bool isLoaded = false;
  try {
    model = ModelRead(stream, size % 2 == 0, failure);
    isLoaded = true;
  } catch (const Failure& raised) {
    FuzzCheckCode(raised.code);
  } catch (const std::bad_alloc&) {
  }
  std::fclose(file);
  if (!isLoaded) return 0;

  Image& image = *model.image;
  image.width = std::min(image.width, SIZE_MAX_PIXELS);
  image.height = std::min(image.height, SIZE_MAX_PIXELS);
  image.pixels.assign(static_cast<size_t>(image.width) * static_cast<size_t>(image.height), ZERO);
  for (Triangle& triangle : model.scene->triangles) {
    const Vector3f cap{REFLECTIVITY_MAX, REFLECTIVITY_MAX, REFLECTIVITY_MAX};
    triangle.reflectivity = Vector3fClamped(triangle.reflectivity, ZERO, cap);
  }
  Random random = RandomCreate();
  RayTracer rayTracer = RayTracerCreate(*model.scene);
  CameraFrame(model.camera, rayTracer, image, random);

  std::FILE* sink = std::fopen("/dev/null", "wb");
  if (sink != nullptr) {
    try {
      ImageWrite(image, 1.0, sink, failure);
    } catch (const Failure& raised) {
      std::abort();  // writing to /dev/null cannot fail
    }
    std::fclose(sink);
  }
  ModelDestruct(model);
  return 0;
}
