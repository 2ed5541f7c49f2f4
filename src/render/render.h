// The progressive render loop and its saves.
#pragma once

#include <cstddef>
#include <string>

#include "core/failure.h"
#include "geometry/random.h"
#include "image/image.h"
#include "light/camera.h"
#include "render/render_plan.h"
#include "scene/scene.h"

// Writes the mean image (the sums times divider) to a new temporary file beside outputPath (or
// the file its links name) and renames it over the output once it is complete, so the output
// always holds the last complete save; where that cannot be (a device, a directory closed to new
// files) it writes the output directly (PlatformSaveBegin). File creation, closing or renaming
// fails with ERROR_FILE, a write with ERROR_WRITE_IO, the detail naming the output and the
// system's reason; on failure the temporary file is removed. A named pipe nobody reads is
// skipped, the first time with a note on standard error. An image that keeps features is saved
// denoised (ImageDenoised).
void RenderSave(const Image& image, double divider, const std::string& outputPath,
                FailureContext& failure);

// One pass per iteration, each announced by "\riteration: %i" (flushed), each saving point
// followed by a save with the divider 1 / iteration. With a time limit, the pass that ends past
// it is the last one, saved as the last iteration would be. The progress lines: progress.h.
// Without a seed the passes draw from random in stream order, and the image is the same to the
// bit on any number of threads (render_stream.h); with one, random is not used and the image is
// the same on any number of threads too (render_seeded.h). On several threads, when the threads
// or their storage cannot be had, it renders on its own thread.
void RenderProgressively(FailureContext& failure, int iterations, const Camera& camera,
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
