// Rendering on several threads.
//
// With the single stream, one thread traces every path's skeleton in stream order (all the
// draws, the camera and bounce queries) while the others shade the traced paths (the shadow
// queries, the emitted and reflected light, the sum up each path) and add them to their pixels.
// With a seed, every thread renders tiles, each pixel's samples from streams of their own.
//
// Either way each pixel receives its iterations in order, a save holds exactly the passes up to
// its saving point, and the main thread alone prints the progress lines and writes the saves
// (from a snapshot of the sums, so that rendering goes on meanwhile). The image is therefore the
// same to the bit whatever the number of threads and however they are scheduled.
#pragma once

#include <string>
#include <vector>

#include "core/failure.h"
#include "driver/render.h"

// Renders every pass as renderProgressively does, on plan.threads threads (at least 2).
// Returns false, having drawn and rendered nothing, when the threads or their storage cannot be
// had; the caller then renders on its own thread.
bool RenderThreaded(FailureContext& failure, int iterations, const Camera& camera,
                    const Scene& scene, Random& random, const std::string& outputPath,
                    Image& image, const RenderPlan& plan);

// What rendering an image of width × height on plan.threads threads (at least 2) takes beside
// the image and the snapshot: the threads' stacks (reserved address space, little of it used)
// and their scratch.
struct RenderThreadsMemory {
  size_t residentBytes;
  size_t addressBytes;
};
RenderThreadsMemory RenderThreadsScratch(int width, int height, const RenderPlan& plan);

// The image cut into runs of about pixelsPerTile pixels of the stream's order: whole rows, or
// pieces of one row when a row is longer; listed in the order a pass visits them.
std::vector<ImageTile> RenderStreamTiles(int width, int height, int pixelsPerTile);

// The image cut into squares of the given side (smaller at the left and bottom edges), listed
// in the order a pass visits their top-right corners.
std::vector<ImageTile> RenderSquareTiles(int width, int height, int side);

// The side of the squares for threads rendering threads: the largest of 32, 16, 8 and 4 that
// still gives each of them several squares.
int RenderSquareTileSide(int width, int height, int threads);

// The first saving point after pass, or iterations + 1 when there is none.
int RenderNextSavingPoint(int pass, int iterations);
