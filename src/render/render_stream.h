// The single stream on several threads: one thread traces every path's skeleton in stream order
// (all the draws, the camera and bounce queries) while the others shade the traced paths (the
// shadow queries, the emitted and reflected light, the sum up each path) and add them to their
// pixels, each pixel its passes in order. The image is the same to the bit as on one thread.
#pragma once

#include <cstddef>

#include "core/failure.h"
#include "geometry/random.h"
#include "image/image.h"
#include "light/camera.h"
#include "render/progress.h"
#include "render/render_board.h"
#include "scene/scene.h"

// Renders iterations passes on threads threads (at least 2), saved by writer. Returns false,
// having drawn and rendered nothing, when the threads or their storage cannot be had.
bool RenderStream(FailureContext& failure, int iterations, const Camera& camera, const Scene& scene,
                  Random& random, Image& image, int threads, const RenderSaveWriter& writer,
                  Progress& progress);

// The bytes of the batches in flight when an image of width × height renders on threads threads.
size_t RenderStreamScratchBytes(int width, int height, int threads);
