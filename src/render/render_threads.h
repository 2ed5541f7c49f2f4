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
#include "render/render.h"
#include "render/render_tiles.h"

// Renders every pass as RenderProgressively does, on plan.threads threads (at least 2).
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
