// The exact mode's serial chain alone: traces the path skeletons of a model's passes on one
// thread, in the single stream's order, as the skeleton thread does, and keeps nothing else (no
// shading). Its speed bounds the exact mode's on any number of threads. Prints key=value lines:
// the best of --runs runs in seconds and million paths per second, the hits traced, and a hash of
// the stream's state and the hits (equal hashes: the same skeletons).
//   skeleton_bench model.txt [--iterations N] [--size WxH] [--runs R]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/model_load.h"
#include "light/camera.h"
#include "light/ray_tracer.h"

namespace {

uint64_t hashBytes(uint64_t hash, const void* data, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  return hash;
}

}  // namespace

int main(int argumentCount, char** arguments) {
  if (argumentCount < 2) {
    std::fprintf(stderr, "usage: skeleton_bench model.txt [--iterations N] [--size WxH] [--runs R]\n");
    return 2;
  }
  int iterations = -1;
  int width = 0;
  int height = 0;
  int runs = 3;
  for (int i = 2; i + 1 < argumentCount; i += 2) {
    if (std::strcmp(arguments[i], "--iterations") == 0) iterations = std::atoi(arguments[i + 1]);
    if (std::strcmp(arguments[i], "--size") == 0) std::sscanf(arguments[i + 1], "%dx%d", &width, &height);
    if (std::strcmp(arguments[i], "--runs") == 0) runs = std::atoi(arguments[i + 1]);
  }
  FailureContext failure;
  try {
    LoadedRun model = ModelLoad(arguments[1], false, failure, {}, LoadMemory{});
    if (width <= 0 || height <= 0) {
      width = model.image->width;
      height = model.image->height;
    }
    if (iterations < 0) iterations = model.iterations;
    const CameraPass pass = CameraPassCreate(model.camera, width, height);
    std::vector<PathHit> hits;
    hits.reserve(static_cast<size_t>(width) * 16);
    double best = 0.0;
    uint64_t hash = 0;
    uint64_t hitCount = 0;
    for (int run = 0; run < runs; ++run) {
      Random random = RandomCreate();
      hash = 1469598103934665603ull;
      hitCount = 0;
      const auto start = std::chrono::steady_clock::now();
      for (int iteration = 0; iteration < iterations; ++iteration) {
        for (int y = height - 1; y >= 0; --y) {
          hits.clear();
          for (int x = width - 1; x >= 0; --x) {
            const Vector3f direction = CameraJitteredDirection(pass, x, y, random);
            const PathEnd end = RayTracerTrace(*model.scene, model.camera.viewPosition, direction,
                                               random, nullptr, hits);
            hash = hashBytes(hash, &end.isEscaped, sizeof(end.isEscaped));
          }
          for (const PathHit& hit : hits) hash = hashBytes(hash, &hit.position, sizeof(hit.position));
          hitCount += hits.size();
        }
      }
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (run == 0 || seconds < best) best = seconds;
      hash = hashBytes(hash, &random, sizeof(random));
    }
    const double paths = static_cast<double>(width) * height * iterations;
    std::printf("size=%dx%d\niterations=%d\nruns=%d\n", width, height, iterations, runs);
    std::printf("best_seconds=%.4f\nmpaths_per_s=%.4f\nhits=%llu\nskeleton_hash=%016llx\n", best,
                paths / best / 1e6, static_cast<unsigned long long>(hitCount),
                static_cast<unsigned long long>(hash));
    ModelDestruct(model);
  } catch (const Failure& raised) {
    std::fprintf(stderr, "failed: %s\n", FailureMessage(raised.code));
    return 1;
  }
  return 0;
}
