// The exact mode's serial chain alone: traces the path skeletons of a model's passes on one
// thread, in the single stream's order, as the skeleton thread does, and keeps each batch's
// records in a ring of slots as it does, but shades nothing. Its speed bounds the exact mode's on
// any number of threads. Prints key=value lines: the best of --runs runs in seconds and million
// paths per second, the hits and escapes traced, and a hash of the stream's state at the end
// (equal hashes and counts: the same draws, so the same skeletons).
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

constexpr size_t BATCH_PATHS = 4096;  // as the single stream's batches on the usual image sizes
constexpr size_t SLOTS = 8;

// One batch's records, as the skeleton thread leaves them for the shaders.
struct Slot {
  std::vector<PathEnd> ends;
  std::vector<size_t> hitsEnd;
  std::vector<PathHit> hits;
};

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
    std::vector<Slot> slots(SLOTS);
    for (Slot& slot : slots) {  // touched once, as the program does before it starts
      slot.ends.resize(BATCH_PATHS);
      slot.hitsEnd.resize(BATCH_PATHS);
      slot.hits.resize(4 * BATCH_PATHS);
      slot.ends.clear();
      slot.hitsEnd.clear();
      slot.hits.clear();
    }
    double best = 0.0;
    Random random{};
    uint64_t hitCount = 0;
    uint64_t escapes = 0;
    for (int run = 0; run < runs; ++run) {
      random = RandomCreate();
      hitCount = 0;
      escapes = 0;
      size_t slotIndex = 0;
      size_t batchPaths = BATCH_PATHS;
      const auto start = std::chrono::steady_clock::now();
      for (int iteration = 0; iteration < iterations; ++iteration) {
        for (int y = height - 1; y >= 0; --y) {
          for (int x = width - 1; x >= 0; --x) {
            if (batchPaths == BATCH_PATHS) {
              batchPaths = 0;
              slotIndex = (slotIndex + 1) % SLOTS;
              hitCount += slots[slotIndex].hits.size();
              slots[slotIndex].ends.clear();
              slots[slotIndex].hitsEnd.clear();
              slots[slotIndex].hits.clear();
            }
            ++batchPaths;
            Slot& slot = slots[slotIndex];
            const Vector3f direction = CameraJitteredDirection(pass, x, y, random);
            slot.ends.push_back(RayTracerTrace(*model.scene, model.camera.viewPosition, direction,
                                               random, nullptr, slot.hits));
            slot.hitsEnd.push_back(slot.hits.size());
            escapes += slot.ends.back().isEscaped ? 1 : 0;
          }
        }
      }
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (run == 0 || seconds < best) best = seconds;
      for (Slot& slot : slots) {
        hitCount += slot.hits.size();
        slot.hits.clear();
      }
    }
    const double paths = static_cast<double>(width) * height * iterations;
    const unsigned long long hash =
        (static_cast<unsigned long long>(random.z1) * 0x9E3779B97F4A7C15ull) ^
        (static_cast<unsigned long long>(random.z2) << 32 | random.z3) ^ random.z4;
    std::printf("size=%dx%d\niterations=%d\nruns=%d\n", width, height, iterations, runs);
    std::printf("best_seconds=%.4f\nmpaths_per_s=%.4f\nhits=%llu\nescapes=%llu\nstream_hash=%016llx\n",
                best, paths / best / 1e6, static_cast<unsigned long long>(hitCount),
                static_cast<unsigned long long>(escapes), hash);
    ModelDestruct(model);
  } catch (const Failure& raised) {
    std::fprintf(stderr, "failed: %s\n", FailureMessage(raised.code));
    return 1;
  }
  return 0;
}
