// The seeded mode across the processes (ranks) of an MPI job.
//
// Every rank loads the same model. The image's tiles are dealt out in turn, tile i to rank
// i mod ranks, so that every rank gets a share of the expensive parts, and each rank renders
// every pass of its own tiles on its own threads. At every saving point rank 0 gathers the other
// ranks' sums (and, for denoised saves, their features) and saves the whole image while all
// ranks render on. A pixel's sum depends only on
// the seed and its own iterations, added in order, so the image is the same to the bit as
// penumbrax --seed gives on one machine, for any number of ranks and threads.
//
// Only the calling thread of each rank talks to MPI.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "core/failure.h"
#include "render/render_plan.h"
#include "image/image.h"
#include "light/camera.h"
#include "scene/scene.h"

struct ClusterJob {
  int rank = 0;
  int ranks = 1;
  int localRanks = 1;            // the ranks on this rank's machine, itself included
  bool isFailureShared = false;  // the failure being raised was agreed by every rank
  int failedRank = -1;           // then: the rank whose failure it is
};

// Starts MPI (ends the process when it cannot) and says where this process stands in the job.
ClusterJob ClusterStart(int& argumentCount, char**& arguments);

// The threads a rank renders on unless told: the machine's hardware threads shared among the
// job's ranks on it, and no more than the processors the rank may run on (a launcher that binds
// each rank to one core leaves it one).
int ClusterDefaultThreads(const ClusterJob& job, int hardwareThreads);

// Ends MPI once every rank has come here.
void ClusterFinish();

// Ends this rank at once with status, which makes the launcher end the job (mpirun does so by
// default, srun with --kill-on-bad-exit).
[[noreturn]] void ClusterAbort(int status);

// Rank 0 keeps penumbrax's interrupt handler (it alone saves, so it alone has a temporary file
// to remove and the line to print) and takes a termination request, which is how mpirun passes
// on Ctrl-C, for an interrupt too. The other ranks end quietly with status 0 on either.
void ClusterInstallInterruptHandlers(const ClusterJob& job);

// Runs step on every rank, then compares the outcomes: when step failed on any rank, every rank
// raises the failure of the lowest-numbered one that failed (with job.isFailureShared set), so
// the job ends one way everywhere. Step's own allocation failures count as ERROR_ALLOCATION.
template <typename Step>
void ClusterInStep(FailureContext& failure, ClusterJob& job, Step step);

// Every rank's outcome (0 or an error code) in, the lowest-numbered rank's failure out (0 when
// none failed), and that rank in failedRank.
int ClusterAgree(int code, int& failedRank);

// What decides the image a rank renders: the options that change it, as they came out after the
// overrides, and a digest of the model's values as read (the camera, the surroundings and every
// triangle). Threads and the output's path change no byte, so they are left out.
struct ClusterImageKey {
  uint64_t seed = 0;
  int width = 0;
  int height = 0;
  int iterations = 0;
  int isHdri = 0;
  int format = 0;  // an ImageFormat
  int sampler = 0;  // a SeededSampler
  int isDenoised = 0;
  uint64_t contents = 0;
};

// The key of a loaded model: the seed and the sampler, iterations and the image's size and form
// as the overrides left them, whether saves are denoised, the digest over every value the passes
// read.
ClusterImageKey ClusterImageKeyOf(uint64_t seed, SeededSampler sampler, int iterations,
                                  const Camera& camera, const Scene& scene, const Image& image);

// The outcome of comparing the ranks' keys, the same on every rank.
struct ClusterDifference {
  std::string message;  // empty when every rank has rank 0's key; else the failure line's text
  std::string detail;   // what the lowest-numbered differing rank has that rank 0 has not
};

// Gathers every rank's count words (the same count on every rank) into everyRank, rank after
// rank, and gives the ranks whose words are not rank 0's, in order. Every rank must call it.
std::vector<int> ClusterRanksUnlike(const uint64_t* words, int count,
                                    std::vector<uint64_t>& everyRank);

// "MPI: " and the first line of the MPI library's own version text, for --version.
std::string ClusterMpiVersion();

// The failure line's text for ranks that would render another image than rank 0.
std::string ClusterUnlikeMessage(const std::vector<int>& ranks);

// ClusterRanksUnlike of every rank's key, a message of a fixed size, so it is safe whatever the
// ranks read. Every rank must call it.
ClusterDifference ClusterCompareImageKeys(const ClusterImageKey& key);

// A rank's share of the render: its tiles, the board of its threads, and the buffers of the
// gathering.
struct ClusterRenderer;

// Deals out the tiles (the same way on every rank, from the job's total of threads), makes this
// rank's buffers and starts its threads, which wait for the first pass. A failure on any rank is
// raised on every rank (ClusterInStep). The caller releases it with ClusterRendererDestruct.
ClusterRenderer* ClusterRendererCreate(FailureContext& failure, ClusterJob& job, int iterations,
                                       const Camera& camera, const Scene& scene, Image& image,
                                       const RenderPlan& plan);

// Renders every pass as penumbrax --seed does, on the board of the rank's threads with the
// gathering as its save writer. Rank 0 prints the progress lines as its own threads begin each
// pass (each after the saves before it, as on one machine) and writes every save with
// RenderSave; the other ranks print nothing. A failure here is this rank's alone.
void ClusterRendererRun(FailureContext& failure, ClusterRenderer& renderer,
                        const std::string& outputPath);

// Stops and joins the threads, then releases the renderer. Null is allowed.
void ClusterRendererDestruct(ClusterRenderer* renderer);

// ---- the template's body

template <typename Step>
void ClusterInStep(FailureContext& failure, ClusterJob& job, Step step) {
  int code = 0;
  try {
    step();
  } catch (...) {
    code = FailureCodeOfCurrentException();
  }
  const int shared = ClusterAgree(code, job.failedRank);
  if (shared == 0) return;
  job.isFailureShared = true;
  FailureRaise(failure, shared, failure.detail);  // the detail as this rank's step left it
}
