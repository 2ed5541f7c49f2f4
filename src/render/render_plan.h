// How a render goes: its threads and draws, its limits, and the passes it saves after.
#pragma once

#include <cstdint>

#include "geometry/sobol.h"

// How the passes are rendered.
struct RenderPlan {
  int threads = 1;        // rendering threads, at least 1
  bool isSeeded = false;  // every pixel's every iteration from its own stream, seeded from seed
  uint64_t seed = 0;
  SeededSampler sampler = SAMPLER_RANDOM;  // with a seed: streams, or scrambled Sobol' draws
  double timeLimit = -1.0;  // seconds of rendering: the pass that reaches them is the last one;
                            // negative for none
  bool isProgressShown = false;  // a progress line on standard error (a terminal) as well
  bool isQuiet = false;          // no progress lines at all (a cluster's ranks but the first)
  // On several threads: the saves are written from a copy of the sums, so that rendering goes
  // on meanwhile; false where the run's memory has no room for one.
  bool hasSnapshot = true;
  int heaps = 0;  // on several threads: the C library's heaps they may use (0: its choice)
};

// Saves follow passes 1, 2, 4, 8, ... and the last one.
inline bool RenderIsSavingPoint(int iteration, int iterations) {
  return (iteration & (iteration - 1)) == 0 || iteration == iterations;
}

// The first saving point after pass, or iterations + 1 when there is none.
inline int RenderNextSavingPoint(int pass, int iterations) {
  if (pass >= iterations) return iterations + 1;
  int64_t power = 1;
  while (power <= pass) power *= 2;
  return static_cast<int>(power < iterations ? power : iterations);
}
