// The loading sequence: the model reader's sections in file order (magic, iteration count, image
// size, view, surroundings, triangles), the image, camera and scene built from them as they
// come. The caller owns the image and the scene.
#pragma once

#include <string>

#include "core/failure.h"
#include "driver/options.h"
#include "image/image.h"
#include "light/camera.h"
#include "model/model_reader.h"
#include "platform/machine.h"
#include "scene/scene.h"

// What a run renders, as loaded, and how much of the machine it may use for it.
struct LoadedRun {
  int iterations = 0;  // never negative
  Image* image = nullptr;
  Camera camera{};
  Scene* scene = nullptr;
  // What the run's memory holds room for: threads to render on (the plan's, or fewer), and with
  // several of them a copy of the sums for the saves.
  int threads = 1;
  bool hasSnapshotRoom = false;
  int heaps = 0;  // the C library's heaps the threads may use; 0: as many as it likes
};

// The memory a run may take and how it renders, which decides what it needs beside the image and
// the scene: the threads' stacks and scratch, a save's buffers, the snapshot.
struct LoadMemory {
  MemoryBudget budget = MemoryBudgetOfMachine();
  RenderPlan plan{};
  ImageFormat format = IMAGE_PPM;
  bool isDenoised = false;  // the image keeps features, and saves run the denoiser
  // For benchmarks: the index's budget in place of its share of budget (nullptr: the share).
  const SpatialIndexBudget* indexBudget = nullptr;
};

// What the command line puts in place of the model's values, already limited as the model's are.
struct LoadOverrides {
  int iterations = -1;  // at least 0; -1 keeps the model's
  int width = 0;        // with height, 1 to IMAGE_SIZE_MAX; 0 keeps the model's size
  int height = 0;
};

// Opens the model file, reads all of it and closes it.
LoadedRun ModelLoad(const char* path, bool isHdri, FailureContext& failure,
                    const LoadOverrides& overrides = {}, const LoadMemory& memory = {});

// ModelLoad of the model the command line names, with its overrides and the output's form; gives
// the path the image is saved to: --output's, else the model path with ".ppm" or ".rgbe". When
// the caller saves (isSaving) and there is something to render, ERROR_FILE before the first
// pass for an output that is the model itself (PlatformIsSameFile), and for a --output that the
// first save could not create (PlatformSaveCheck: a missing directory, a name too long).
LoadedRun ModelLoadAsAsked(const Options& options, std::string& outputPath, FailureContext& failure,
                           bool isSaving = true);

// Everything between opening and closing, on a stream the caller opened. Every value is read and
// checked even where an override replaces it. On failure nothing read so far is kept. The image,
// what rendering it needs and the scene must fit in memory's budget, else a storage failure
// (std::bad_alloc); the threads are as many as fit, the index gets its share of what is left,
// and the snapshot room, where threads would use one, and the threads' own heaps come last.
LoadedRun ModelRead(ModelStream& stream, bool isHdri, FailureContext& failure,
                    const LoadOverrides& overrides = {}, const LoadMemory& memory = {});

// Releases the scene, then the image.
void ModelDestruct(LoadedRun& model);
