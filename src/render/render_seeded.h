// Seeded tiles on several threads: every thread renders whole tiles, each pixel's samples from
// streams of its own (CameraSeededTile), each tile its passes in order. The image is the same to
// the bit on any number of threads, and on any number of machines rendering a share of the tiles.
#pragma once

#include <cstdint>
#include <vector>

#include "core/failure.h"
#include "image/image.h"
#include "light/camera.h"
#include "render/progress.h"
#include "render/render_board.h"
#include "render/render_plan.h"
#include "scene/scene.h"

struct RenderTileTurn {
  int pass;
  int tile;
};

// What the seeded threads render, beside the board.
struct RenderSeededWork {
  const Camera* camera = nullptr;  // before start, as the rest but waiting and finishedTiles
  const Scene* scene = nullptr;
  Image* image = nullptr;
  uint64_t seed = 0;
  SeededSampler sampler = SAMPLER_RANDOM;
  std::vector<ImageTile> tiles;
  std::vector<RenderTileTurn> waiting;  // lock: each tile's next pass, roughly as they fell due
  int finishedTiles = 0;                // lock
};

// Readies the board and work to render iterations passes of the tiles of image, saved by writer.
// Raises std::bad_alloc when their storage cannot be had.
void RenderSeededPrepare(RenderSeededWork& work, RenderBoard& board, int iterations,
                         std::vector<ImageTile> tiles, RenderSaveWriter writer);

// Starts up to threads threads on the work, waiting for the board's start; says how many started.
int RenderSeededAddThreads(RenderBoard& board, RenderSeededWork& work, int threads);

// Renders iterations passes of image's squares on plan.threads threads (at least 2), saved by
// writer. Returns false, having rendered nothing, when the threads or their storage cannot be had.
bool RenderSeeded(FailureContext& failure, int iterations, const Camera& camera, const Scene& scene,
                  Image& image, const RenderPlan& plan, const RenderSaveWriter& writer,
                  Progress& progress);
