#include "cluster/cluster.h"

#include <mpi.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "driver/platform.h"
#include "driver/render_threads.h"
#include "light/ray_tracer.h"

namespace {

using Lock = std::unique_lock<std::mutex>;

constexpr int SUMS_TAG = 1;
constexpr int TRANSFER_LOOK_MICROSECONDS = 500;
constexpr int UNSPECIFIED_FAILURE = -1;

static_assert(sizeof(Vector3f) == 3 * sizeof(double), "sums travel as three doubles a pixel");

extern "C" void endQuietly(int) { _exit(0); }

// Passes a termination request on as an interrupt, to whichever thread does not hold it off.
extern "C" void interruptSelf(int) { kill(getpid(), SIGINT); }

void install(int signalNumber, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signalNumber, &action, nullptr);
}

// The job is ending with what it has printed: a launcher that ends the other ranks (as mpirun
// does once one rank has ended with a failure) must not add an interrupt line to it.
void endInterruptHandling() {
  install(SIGINT, SIG_DFL);
  install(SIGTERM, SIG_DFL);
}

// Pixels of the tile in a pass's order: rows from the top down, each from the right.
template <typename Visit>
void forEachPixel(const Image& image, const ImageTile& tile, Visit visit) {
  for (int y = tile.yEnd - 1; y >= tile.yBegin; --y) {
    const size_t row = static_cast<size_t>(image.height - 1 - y) * static_cast<size_t>(image.width);
    for (int x = tile.xEnd - 1; x >= tile.xBegin; --x) visit(row + static_cast<size_t>(x));
  }
}

}  // namespace

// The main thread hands out one segment of passes at a time, from one saving point to the next;
// its items are (tile, pass) pairs, pass after pass, and a tile takes a pass only once its
// previous one is in. The main thread alone talks to MPI, prints and saves.
struct ClusterRenderer {
  const Camera* camera = nullptr;
  const Scene* scene = nullptr;
  Image* image = nullptr;
  uint64_t seed = 0;
  SeededSampler sampler = SAMPLER_RANDOM;
  int iterations = 0;
  ClusterJob job;
  std::vector<ImageTile> tiles;  // every tile of the image; rank r owns tiles r, r + ranks, ...
  std::vector<size_t> sharePixels;  // per rank: the pixels of its tiles
  std::vector<Vector3f> sums;  // rank 0 receives the others' sums into it, they send from it
  Image snapshot;              // rank 0: the whole image at the saving point being written

  std::mutex lock;
  std::condition_variable workReady;  // a segment opened, a tile took a pass, stop
  std::condition_variable mainWakes;  // a pass began, the segment is done, a thread failed
  int firstPass = 1;                  // the open segment: passes firstPass to lastPass
  int lastPass = 0;
  size_t items = 0;
  size_t nextItem = 0;
  size_t finishedItems = 0;
  std::vector<int> takenPass;  // per own tile: the last pass added to its pixels
  int startedPass = 0;
  bool isStopping = false;
  int failureCode = 0;
  std::vector<std::thread> threads;
};

namespace {

size_t ownTiles(const ClusterRenderer& renderer, int rank) {
  const size_t count = renderer.tiles.size();
  const size_t ranks = static_cast<size_t>(renderer.job.ranks);
  const size_t first = static_cast<size_t>(rank);
  return first < count ? (count - first + ranks - 1) / ranks : 0;
}

const ImageTile& ownTile(const ClusterRenderer& renderer, int rank, size_t own) {
  return renderer.tiles[static_cast<size_t>(rank) + own * static_cast<size_t>(renderer.job.ranks)];
}

void renderItems(ClusterRenderer& renderer) {
  RayTracer rayTracer = RayTracerCreate(*renderer.scene);
  const int rank = renderer.job.rank;
  const size_t tiles = ownTiles(renderer, rank);
  Lock lock(renderer.lock);
  for (;;) {
    renderer.workReady.wait(lock, [&] {
      return renderer.isStopping || renderer.nextItem < renderer.items;
    });
    if (renderer.isStopping) return;
    const size_t item = renderer.nextItem++;
    const size_t own = item % tiles;
    const int pass = renderer.firstPass + static_cast<int>(item / tiles);
    if (pass > renderer.startedPass) {
      renderer.startedPass = pass;
      renderer.mainWakes.notify_one();
    }
    renderer.workReady.wait(lock, [&] {
      return renderer.isStopping || renderer.takenPass[own] == pass - 1;
    });
    if (renderer.isStopping) return;
    lock.unlock();
    CameraSeededTile(*renderer.camera, rayTracer, *renderer.image, renderer.seed, pass, pass,
                     ownTile(renderer, rank, own), renderer.sampler);
    lock.lock();
    renderer.takenPass[own] = pass;
    if (++renderer.finishedItems == renderer.items) renderer.mainWakes.notify_one();
    renderer.workReady.notify_all();  // a thread may be waiting for this tile's pass
  }
}

void runThread(ClusterRenderer& renderer) {
  PlatformHoldSignalsOffThisThread();
  try {
    renderItems(renderer);
  } catch (const std::bad_alloc&) {
    const Lock lock(renderer.lock);
    renderer.failureCode = ERROR_ALLOCATION;
    renderer.mainWakes.notify_one();
  } catch (...) {
    const Lock lock(renderer.lock);
    renderer.failureCode = UNSPECIFIED_FAILURE;
    renderer.mainWakes.notify_one();
  }
}

void openSegment(ClusterRenderer& renderer, int firstPass) {
  {
    const Lock lock(renderer.lock);
    renderer.firstPass = firstPass;
    renderer.lastPass = RenderNextSavingPoint(firstPass - 1, renderer.iterations);
    renderer.items = ownTiles(renderer, renderer.job.rank) *
                     static_cast<size_t>(renderer.lastPass - firstPass + 1);
    renderer.nextItem = 0;
    renderer.finishedItems = 0;
  }
  renderer.workReady.notify_all();
}

// Waits until the open segment is rendered; on rank 0 prints each pass's progress line as its
// threads begin the pass.
void awaitSegment(FailureContext& failure, ClusterRenderer& renderer, int& printedPass) {
  const bool isReporting = renderer.job.rank == 0;
  Lock lock(renderer.lock);
  for (;;) {
    renderer.mainWakes.wait(lock, [&] {
      return renderer.failureCode != 0 || (isReporting && printedPass < renderer.startedPass) ||
             renderer.finishedItems == renderer.items;
    });
    if (renderer.failureCode != 0) {
      const int code = renderer.failureCode;
      lock.unlock();
      FailureRaise(failure, code);
    }
    while (isReporting && printedPass < renderer.startedPass) {
      ++printedPass;
      lock.unlock();
      std::printf("\riteration: %i", printedPass);
      std::fflush(stdout);
      lock.lock();
    }
    if (renderer.finishedItems == renderer.items) return;
  }
}

// Takes this rank's sums of the finished segment: rank 0 into the snapshot, the others into
// their sending buffer. The threads are idle meanwhile.
void collectOwn(ClusterRenderer& renderer) {
  const int rank = renderer.job.rank;
  const size_t tiles = ownTiles(renderer, rank);
  Vector3f* sums = renderer.sums.data();
  for (size_t own = 0; own < tiles; ++own) {
    const ImageTile& tile = ownTile(renderer, rank, own);
    if (rank == 0) {
      ImageCopyTile(*renderer.image, tile, renderer.snapshot);
    } else {
      forEachPixel(*renderer.image, tile, [&](size_t at) { *sums++ = renderer.image->pixels[at]; });
    }
  }
}

// Waits for a transfer by looking in now and then: MPI's own waiting keeps a core busy, which
// the rank's threads need.
void await(MPI_Request& request) {
  for (;;) {
    int isDone = 0;
    MPI_Test(&request, &isDone, MPI_STATUS_IGNORE);
    if (isDone) return;
    std::this_thread::sleep_for(std::chrono::microseconds(TRANSFER_LOOK_MICROSECONDS));
  }
}

// Rank 0 receives every other rank's sums, in rank order, into the snapshot; the others send
// theirs.
void gather(ClusterRenderer& renderer) {
  const int rank = renderer.job.rank;
  MPI_Request request;
  if (rank != 0) {
    MPI_Isend(renderer.sums.data(), static_cast<int>(3 * renderer.sharePixels[rank]), MPI_DOUBLE,
              0, SUMS_TAG, MPI_COMM_WORLD, &request);
    await(request);
    return;
  }
  for (int from = 1; from < renderer.job.ranks; ++from) {
    MPI_Irecv(renderer.sums.data(), static_cast<int>(3 * renderer.sharePixels[from]), MPI_DOUBLE,
              from, SUMS_TAG, MPI_COMM_WORLD, &request);
    await(request);
    const Vector3f* sums = renderer.sums.data();
    const size_t tiles = ownTiles(renderer, from);
    for (size_t own = 0; own < tiles; ++own) {
      forEachPixel(renderer.snapshot, ownTile(renderer, from, own),
                   [&](size_t at) { renderer.snapshot.pixels[at] = *sums++; });
    }
  }
}

void stopThreads(ClusterRenderer& renderer) {
  {
    const Lock lock(renderer.lock);
    renderer.isStopping = true;
  }
  renderer.workReady.notify_all();
  for (std::thread& thread : renderer.threads) thread.join();
  renderer.threads.clear();
}

void prepare(ClusterRenderer& renderer, const RenderPlan& plan, int jobThreads) {
  const Image& image = *renderer.image;
  renderer.tiles = RenderSquareTiles(image.width, image.height,
                                     RenderSquareTileSide(image.width, image.height, jobThreads));
  const int ranks = renderer.job.ranks;
  renderer.sharePixels.assign(static_cast<size_t>(ranks), 0);
  for (size_t tile = 0; tile < renderer.tiles.size(); ++tile) {
    renderer.sharePixels[tile % static_cast<size_t>(ranks)] +=
        static_cast<size_t>(ImageTilePixels(renderer.tiles[tile]));
  }
  const int rank = renderer.job.rank;
  if (rank == 0) {
    renderer.snapshot = image;  // its size and form; the sums are not yet rendered
    size_t largestShare = 0;
    for (int from = 1; from < ranks; ++from) {
      largestShare = std::max(largestShare, renderer.sharePixels[static_cast<size_t>(from)]);
    }
    renderer.sums.resize(largestShare);
  } else {
    renderer.sums.resize(renderer.sharePixels[static_cast<size_t>(rank)]);
  }
  renderer.takenPass.assign(ownTiles(renderer, rank), 0);
  for (int thread = 0; thread < plan.threads; ++thread) {
    try {
      renderer.threads.emplace_back([&renderer] { runThread(renderer); });
    } catch (const std::system_error&) {
      if (renderer.threads.empty()) throw std::bad_alloc();  // no thread at all to render on
      break;  // fewer threads render the same image
    }
  }
}

}  // namespace

ClusterJob ClusterStart(int& argumentCount, char**& arguments) {
  int provided = 0;
  if (MPI_Init_thread(&argumentCount, &arguments, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS) {
    std::exit(1);
  }
  ClusterJob job;
  MPI_Comm_rank(MPI_COMM_WORLD, &job.rank);
  MPI_Comm_size(MPI_COMM_WORLD, &job.ranks);
  MPI_Comm machine;
  MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, job.rank, MPI_INFO_NULL, &machine);
  MPI_Comm_size(machine, &job.localRanks);
  MPI_Comm_free(&machine);
  return job;
}

int ClusterDefaultThreads(const ClusterJob& job, int hardwareThreads) {
  int threads = std::max(1, hardwareThreads / job.localRanks);
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    threads = std::min(threads, std::max(1, CPU_COUNT(&allowed)));
  }
  return threads;
}

void ClusterFinish() {
  endInterruptHandling();
  MPI_Finalize();
}

void ClusterAbort(int status) {
  endInterruptHandling();
  // A process that ends with a failure status ends the job (the launcher stops the others);
  // Open MPI 4.1's mpirun now and then hangs or crashes tearing a job down after MPI_Abort.
  std::fflush(stdout);
  std::_Exit(status);
}

void ClusterInstallInterruptHandlers(const ClusterJob& job) {
  if (job.rank == 0) {
    PlatformInstallInterruptHandler();
    install(SIGTERM, interruptSelf);
  } else {
    install(SIGINT, endQuietly);
    install(SIGTERM, endQuietly);
  }
}

int ClusterAgree(int code, int& failedRank) {
  int ranks = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  std::vector<int> codes(static_cast<size_t>(ranks));
  MPI_Allgather(&code, 1, MPI_INT, codes.data(), 1, MPI_INT, MPI_COMM_WORLD);
  for (int rank = 0; rank < ranks; ++rank) {
    if (codes[static_cast<size_t>(rank)] == 0) continue;
    failedRank = rank;
    return codes[static_cast<size_t>(rank)];
  }
  return 0;
}

ClusterRenderer* ClusterRendererCreate(FailureContext& failure, ClusterJob& job, int iterations,
                                       const Camera& camera, const Scene& scene, Image& image,
                                       const RenderPlan& plan) {
  // Every rank deals the tiles alike, so they are cut for the threads of the whole job.
  int jobThreads = 0;
  MPI_Allreduce(&plan.threads, &jobThreads, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  ClusterRenderer* renderer = nullptr;
  ClusterInStep(failure, job, [&] {
    renderer = new ClusterRenderer;
    renderer->camera = &camera;
    renderer->scene = &scene;
    renderer->image = &image;
    renderer->seed = plan.seed;
    renderer->sampler = plan.sampler;
    renderer->iterations = iterations;
    renderer->job = job;
    try {
      prepare(*renderer, plan, jobThreads);
    } catch (...) {
      ClusterRendererDestruct(renderer);
      renderer = nullptr;
      throw;
    }
  });
  return renderer;
}

void ClusterRendererRun(FailureContext& failure, ClusterRenderer& renderer,
                        const std::string& outputPath) {
  if (renderer.iterations <= 0) return;
  int printedPass = 0;
  openSegment(renderer, 1);
  for (;;) {
    awaitSegment(failure, renderer, printedPass);
    const int savedPass = renderer.lastPass;
    collectOwn(renderer);
    // The threads render the next segment while the sums travel and the save is written.
    if (savedPass < renderer.iterations) openSegment(renderer, savedPass + 1);
    gather(renderer);
    if (renderer.job.rank == 0) {
      RenderSave(renderer.snapshot, 1.0 / static_cast<double>(savedPass), outputPath, failure);
    }
    if (savedPass == renderer.iterations) break;
  }
  stopThreads(renderer);
}

void ClusterRendererDestruct(ClusterRenderer* renderer) {
  if (renderer == nullptr) return;
  stopThreads(*renderer);
  delete renderer;
}
