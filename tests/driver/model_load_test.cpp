// How loading shares out the run's memory: the image first, then what rendering needs (the
// threads, as many as fit), the scene and its index, and the snapshot last.
#include "driver/model_load.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <string>

#include "render/render.h"
#include "support/test_support.h"

namespace {

constexpr size_t MIB = 1024 * 1024;
constexpr int WIDTH = 400;
constexpr int HEIGHT = 300;
// Enough for the scene's few triangles and the index at its floor of 8 MB.
constexpr size_t SCENE_ROOM = 9 * MIB;

const char* const MODEL =
    "#Penumbrax\n4\n400 300\n(0 0 -2) (0 0 1) 45\n(1 1 1) (0.5 0.5 0.5)\n"
    "(-1 -1 0) (1 -1 0) (0 1 0) (0.7 0.7 0.7) (0 0 0)\n";

size_t threadsScratch(int threads) {
  RenderPlan plan;
  plan.threads = threads;
  return RenderThreadsScratch(WIDTH, HEIGHT, plan).addressBytes;
}

struct MemoryCase {
  const char* name;
  size_t budget;  // resident and address space alike
  int threads;    // asked for
  ImageFormat format;
  bool isFailure;
  int expectedThreads;
  bool hasSnapshotRoom;
};

TEST(ModelRead, SharesOutTheRunsMemoryImageThreadsSceneThenSnapshot) {
  const size_t pixels = ImagePixelsBytes(WIDTH, HEIGHT);
  const MemoryCase cases[] = {
      {"not even the image", pixels - 1, 4, IMAGE_PPM, true, 0, false},
      {"the image and the scene: one thread", pixels + SCENE_ROOM, 4, IMAGE_PPM, false, 1, false},
      {"an OpenEXR save's buffer besides", 3 * pixels - 1, 1, IMAGE_EXR, true, 0, false},
      {"room for that buffer", 3 * pixels + SCENE_ROOM, 1, IMAGE_EXR, false, 1, false},
      // A thread more takes its stack and a megabyte at least.
      {"two threads' scratch but not three", pixels + threadsScratch(2) + SCENE_ROOM + MIB, 4,
       IMAGE_PPM, false, 2, false},
      {"every thread, the index at its floor", pixels + threadsScratch(4) + SCENE_ROOM, 4,
       IMAGE_PPM, false, 4, false},
      // A sixteenth of the machine would be 64 MB, more than the threads leave.
      {"the index leaves the threads their room", pixels + threadsScratch(4) + 20 * MIB, 4,
       IMAGE_PPM, false, 4, false},
      {"every thread and a snapshot", 512 * MIB, 4, IMAGE_PPM, false, 4, true},
      {"one thread needs no snapshot", 512 * MIB, 1, IMAGE_PPM, false, 1, false},
  };
  for (const MemoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoadMemory memory;
    memory.budget = MemoryBudget{1024 * MIB, c.budget, c.budget};
    memory.plan.threads = c.threads;
    memory.format = c.format;
    std::FILE* file = TestOpenText(MODEL);
    ModelStream stream = ModelFromFile(file, false);
    FailureContext failure;
    bool isFailure = false;
    LoadedRun model;
    try {
      model = ModelRead(stream, false, failure, {}, memory);
    } catch (const std::bad_alloc&) {
      isFailure = true;
    }
    std::fclose(file);
    EXPECT_EQ(isFailure, c.isFailure);
    if (isFailure) continue;
    EXPECT_EQ(model.threads, c.expectedThreads);
    EXPECT_EQ(model.hasSnapshotRoom, c.hasSnapshotRoom);
    ModelDestruct(model);
  }
}

}  // namespace
