#include "cluster/cluster.h"

#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "core/splitmix.h"
#include "platform/machine.h"
#include "platform/platform_signals.h"
#include "render/progress.h"
#include "render/render.h"
#include "render/render_board.h"
#include "render/render_seeded.h"
#include "render/render_tiles.h"

namespace {

constexpr int SUMS_TAG = 1;
constexpr int FEATURES_TAG = 2;
constexpr int TRANSFER_LOOK_MICROSECONDS = 500;
constexpr int KEY_WORDS = 9;  // the words of a ClusterImageKey as it travels
constexpr int DIGEST_LANES = 4;

static_assert(sizeof(Vector3f) == 3 * sizeof(double), "sums travel as three doubles a pixel");
constexpr int FEATURE_FLOATS = static_cast<int>(sizeof(ImageFeatures) / sizeof(float));
static_assert(sizeof(ImageFeatures) == FEATURE_FLOATS * sizeof(float),
              "a denoised save's features travel as floats");

// The digest: every word through a bijective mixer (splitmix64's finalizer), so a changed value
// changes it with certainty when alone and by chance one in 2^64 otherwise.
uint64_t mixed(uint64_t digest, uint64_t word) {
  return SplitmixMixed((digest ^ word) + SPLITMIX_GAMMA);
}

uint64_t mixed(uint64_t digest, double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  return mixed(digest, bits);
}

uint64_t mixed(uint64_t digest, Vector3f value) {
  return mixed(mixed(mixed(digest, value.x), value.y), value.z);
}

// Every value of the triangles as one run of words, mixed in four independent chains so that
// one word's mixing overlaps the next ones': for millions of triangles the digest then takes a
// few percent of the loading time.
uint64_t trianglesDigest(const Scene& scene) {
  static_assert(sizeof(Triangle) == 15 * sizeof(double), "a triangle is fifteen doubles");
  const size_t words = scene.triangles.size() * 15;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(scene.triangles.data());
  uint64_t lanes[DIGEST_LANES] = {0, 1, 2, 3};
  size_t at = 0;
  for (; at + DIGEST_LANES <= words; at += DIGEST_LANES) {
    uint64_t word[DIGEST_LANES];
    std::memcpy(word, bytes + at * sizeof(uint64_t), sizeof(word));
    for (int lane = 0; lane < DIGEST_LANES; ++lane) lanes[lane] = mixed(lanes[lane], word[lane]);
  }
  for (; at < words; ++at) {
    uint64_t word = 0;
    std::memcpy(&word, bytes + at * sizeof(uint64_t), sizeof(word));
    lanes[0] = mixed(lanes[0], word);
  }
  return mixed(mixed(mixed(lanes[0], lanes[1]), lanes[2]), lanes[3]);
}

void toWords(const ClusterImageKey& key, uint64_t words[KEY_WORDS]) {
  const int small[] = {key.width,  key.height,  key.iterations, key.isHdri,
                       key.format, key.sampler, key.isDenoised};
  words[0] = key.seed;
  for (int at = 0; at < 7; ++at) {
    words[at + 1] = static_cast<uint64_t>(static_cast<int64_t>(small[at]));
  }
  words[8] = key.contents;
}

ClusterImageKey fromWords(const uint64_t words[KEY_WORDS]) {
  const auto small = [&](int at) { return static_cast<int>(static_cast<int64_t>(words[at])); };
  ClusterImageKey key;
  key.seed = words[0];
  key.width = small(1);
  key.height = small(2);
  key.iterations = small(3);
  key.isHdri = small(4);
  key.format = small(5);
  key.sampler = small(6);
  key.isDenoised = small(7);
  key.contents = words[8];
  return key;
}

// The ranks as a reader counts them: "rank 2", "ranks 1, 2 and 5", "ranks 1 to 7 and 9".
std::string rankList(const std::vector<int>& ranks) {
  std::vector<std::string> items;
  for (size_t first = 0; first < ranks.size();) {
    size_t last = first;
    while (last + 1 < ranks.size() && ranks[last + 1] == ranks[last] + 1) ++last;
    if (last - first >= 2) {
      items.push_back(std::to_string(ranks[first]) + " to " + std::to_string(ranks[last]));
    } else {
      for (size_t at = first; at <= last; ++at) items.push_back(std::to_string(ranks[at]));
    }
    first = last + 1;
  }
  std::string text = ranks.size() == 1 ? "rank " : "ranks ";
  for (size_t at = 0; at < items.size(); ++at) {
    if (at > 0) text += at + 1 == items.size() ? " and " : ", ";
    text += items[at];
  }
  return text;
}

std::string formName(const ClusterImageKey& key) {
  static const char* const NAMES[] = {"PPM", "RGBE", "PNG", "EXR"};
  const bool isKnown = key.format >= 0 && key.format < 4;
  return std::string(isKnown ? NAMES[key.format] : "?") + (key.isHdri ? " with -hdri" : "");
}

// What the rank's key has that rank 0's has not, for standard error.
std::string differenceDetail(int rank, const ClusterImageKey& key, const ClusterImageKey& zero) {
  std::vector<std::string> parts;
  const auto against = [](const std::string& its, const std::string& zeros) {
    return " (" + its + ", not " + zeros + ")";
  };
  if (key.seed != zero.seed) {
    parts.push_back("the seed" + against(std::to_string(key.seed), std::to_string(zero.seed)));
  }
  if (key.width != zero.width || key.height != zero.height) {
    const auto size = [](const ClusterImageKey& of) {
      return std::to_string(of.width) + " x " + std::to_string(of.height);
    };
    parts.push_back("the image size" + against(size(key), size(zero)));
  }
  if (key.iterations != zero.iterations) {
    parts.push_back("the iteration count" +
                    against(std::to_string(key.iterations), std::to_string(zero.iterations)));
  }
  if (key.isHdri != zero.isHdri || key.format != zero.format) {
    parts.push_back("the output form" + against(formName(key), formName(zero)));
  }
  if (key.sampler != zero.sampler) {
    const auto name = [](const ClusterImageKey& of) {
      return std::string(of.sampler == SAMPLER_SOBOL ? "sobol" : "random");
    };
    parts.push_back("the sampler" + against(name(key), name(zero)));
  }
  if (key.isDenoised != zero.isDenoised) {
    parts.push_back(key.isDenoised != 0 ? "--denoise (asked for, not on rank 0)"
                                        : "--denoise (not asked for, but on rank 0)");
  }
  if (key.contents != zero.contents) parts.push_back("the model's camera, sky or triangles");
  std::string text = "rank " + std::to_string(rank) + " differs from rank 0 in ";
  for (size_t at = 0; at < parts.size(); ++at) {
    if (at > 0) text += at + 1 == parts.size() ? " and " : ", ";
    text += parts[at];
  }
  return text;
}

}  // namespace

// A rank's share: its own tiles (tile i of the image is rank i mod ranks's) rendered as seeded
// work on the board of its threads, and the save writer that gathers the ranks' sums at every
// saving point. The main thread alone talks to MPI and saves.
struct ClusterRenderer {
  ClusterJob job;
  int iterations = 0;
  RenderPlan plan;
  const Image* image = nullptr;
  std::string outputPath;
  std::vector<ImageTile> tiles;     // every tile of the image; rank r owns tiles r, r + ranks, ...
  std::vector<size_t> sharePixels;  // per rank: the pixels of its tiles
  std::vector<size_t> ownStart;     // per own tile: where its pixels begin in sums
  // Filled as the board collects (under its lock) and read by the gathering while the board
  // holds the save busy.
  std::vector<Vector3f> sums;  // rank 0 receives the others' sums into it, they send from it
  std::vector<ImageFeatures> features;  // the same for the features of denoised saves
  Image snapshot;              // rank 0: the whole image at the saving point being written
  RenderSeededWork work;
  RenderBoard board;  // after the work, which its threads use until they are joined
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

// Takes an own tile's sums at a saving point as its thread finishes the pass: rank 0 into the
// snapshot, the others into their sending buffer, each tile at its place there.
void collectOwn(ClusterRenderer& renderer, const Image& image, const ImageTile& tile, size_t own) {
  if (renderer.job.rank == 0) {
    ImageCopyTile(image, tile, renderer.snapshot);
    return;
  }
  Vector3f* sums = renderer.sums.data() + renderer.ownStart[own];
  ImageTileForEachPixel(tile, [&](int x, int y) { *sums++ = image.pixels[ImagePixelIndex(image, x, y)]; });
  if (!ImageHasFeatures(image)) return;
  ImageFeatures* features = renderer.features.data() + renderer.ownStart[own];
  ImageTileForEachPixel(tile, [&](int x, int y) {
    *features++ = image.features[ImagePixelIndex(image, x, y)];
  });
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

// Rank 0 receives every other rank's sums, in rank order, into the snapshot; the others send
// theirs.
void gather(ClusterRenderer& renderer) {
  const int rank = renderer.job.rank;
  const bool hasFeatures = ImageHasFeatures(*renderer.image);
  MPI_Request request;
  if (rank != 0) {
    MPI_Isend(renderer.sums.data(), static_cast<int>(3 * renderer.sharePixels[rank]), MPI_DOUBLE,
              0, SUMS_TAG, MPI_COMM_WORLD, &request);
    await(request);
    if (hasFeatures) {
      MPI_Isend(renderer.features.data(),
                static_cast<int>(FEATURE_FLOATS * renderer.sharePixels[rank]), MPI_FLOAT, 0,
                FEATURES_TAG, MPI_COMM_WORLD, &request);
      await(request);
    }
    return;
  }
  Image& snapshot = renderer.snapshot;
  for (int from = 1; from < renderer.job.ranks; ++from) {
    MPI_Irecv(renderer.sums.data(), static_cast<int>(3 * renderer.sharePixels[from]), MPI_DOUBLE,
              from, SUMS_TAG, MPI_COMM_WORLD, &request);
    await(request);
    const Vector3f* sums = renderer.sums.data();
    const size_t tiles = ownTiles(renderer, from);
    for (size_t own = 0; own < tiles; ++own) {
      ImageTileForEachPixel(ownTile(renderer, from, own), [&](int x, int y) {
        snapshot.pixels[ImagePixelIndex(snapshot, x, y)] = *sums++;
      });
    }
    if (!hasFeatures) continue;
    MPI_Irecv(renderer.features.data(),
              static_cast<int>(FEATURE_FLOATS * renderer.sharePixels[from]), MPI_FLOAT, from,
              FEATURES_TAG, MPI_COMM_WORLD, &request);
    await(request);
    const ImageFeatures* features = renderer.features.data();
    for (size_t own = 0; own < tiles; ++own) {
      ImageTileForEachPixel(ownTile(renderer, from, own), [&](int x, int y) {
        snapshot.features[ImagePixelIndex(snapshot, x, y)] = *features++;
      });
    }
  }
}

// The board's save writer on a cluster: every rank's sums gathered on rank 0, which saves them.
RenderSaveWriter gatheringWriter(ClusterRenderer& renderer) {
  RenderSaveWriter writer;
  writer.collect = [&renderer](const Image& image, const ImageTile& tile, size_t own) {
    collectOwn(renderer, image, tile, own);
  };
  writer.write = [&renderer](int pass, FailureContext& failure) {
    gather(renderer);
    if (renderer.job.rank == 0) {
      RenderSave(renderer.snapshot, 1.0 / static_cast<double>(pass), renderer.outputPath, failure);
    }
  };
  return writer;
}

void prepare(ClusterRenderer& renderer, Image& image, int jobThreads) {
  renderer.tiles = RenderSquareTiles(image.width, image.height,
                                     RenderSquareTileSide(image.width, image.height, jobThreads));
  const int ranks = renderer.job.ranks;
  renderer.sharePixels.assign(static_cast<size_t>(ranks), 0);
  for (size_t tile = 0; tile < renderer.tiles.size(); ++tile) {
    renderer.sharePixels[tile % static_cast<size_t>(ranks)] +=
        static_cast<size_t>(ImageTilePixels(renderer.tiles[tile]));
  }
  const int rank = renderer.job.rank;
  std::vector<ImageTile> own;
  for (size_t tile = 0; tile < ownTiles(renderer, rank); ++tile) {
    renderer.ownStart.push_back(own.empty() ? 0
                                            : renderer.ownStart.back() +
                                                  static_cast<size_t>(ImageTilePixels(own.back())));
    own.push_back(ownTile(renderer, rank, tile));
  }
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
  if (ImageHasFeatures(image)) renderer.features.resize(renderer.sums.size());
  RenderSeededPrepare(renderer.work, renderer.board, renderer.iterations, std::move(own),
                      gatheringWriter(renderer));
  // Fewer threads render the same image; none at all cannot.
  if (RenderSeededAddThreads(renderer.board, renderer.work, renderer.plan.threads) == 0) {
    throw std::bad_alloc();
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
  const int allowed = MachineAllowedCores();
  if (allowed > 0) threads = std::min(threads, allowed);
  return threads;
}

void ClusterFinish() {
  PlatformRestoreInterruptDefaults();
  MPI_Finalize();
}

void ClusterAbort(int status) {
  PlatformRestoreInterruptDefaults();
  // A process that ends with a failure status ends the job (the launcher stops the others);
  // Open MPI 4.1's mpirun now and then hangs or crashes tearing a job down after MPI_Abort.
  std::fflush(stdout);
  std::_Exit(status);
}

void ClusterInstallInterruptHandlers(const ClusterJob& job) {
  PlatformInstallRankHandlers(job.rank == 0);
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

ClusterImageKey ClusterImageKeyOf(uint64_t seed, SeededSampler sampler, int iterations,
                                  const Camera& camera, const Scene& scene, const Image& image) {
  ClusterImageKey key;
  key.seed = seed;
  key.sampler = sampler;
  key.isDenoised = ImageHasFeatures(image) ? 1 : 0;
  key.width = image.width;
  key.height = image.height;
  key.iterations = iterations;
  key.isHdri = image.isHdri;
  key.format = image.format;
  // The basis too, though it follows from the direction: it is what the passes use.
  uint64_t digest = mixed(0, camera.viewPosition);
  for (const Vector3f value : {camera.viewDirection, camera.right, camera.up}) {
    digest = mixed(digest, value);
  }
  digest = mixed(mixed(digest, camera.viewAngle), scene.skyEmission);
  digest = mixed(mixed(digest, scene.groundReflection),
                 static_cast<uint64_t>(scene.trianglesCount));
  key.contents = mixed(digest, trianglesDigest(scene));
  return key;
}

std::vector<int> ClusterRanksUnlike(const uint64_t* words, int count,
                                    std::vector<uint64_t>& everyRank) {
  int ranks = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  everyRank.assign(static_cast<size_t>(ranks) * static_cast<size_t>(count), 0);
  MPI_Allgather(words, count, MPI_UINT64_T, everyRank.data(), count, MPI_UINT64_T,
                MPI_COMM_WORLD);
  std::vector<int> unlike;
  const uint64_t* zero = everyRank.data();
  for (int rank = 1; rank < ranks; ++rank) {
    const uint64_t* its = zero + static_cast<size_t>(rank) * static_cast<size_t>(count);
    if (!std::equal(zero, zero + count, its)) unlike.push_back(rank);
  }
  return unlike;
}

std::string ClusterMpiVersion() {
  char version[MPI_MAX_LIBRARY_VERSION_STRING] = {};
  int length = 0;
  if (MPI_Get_library_version(version, &length) != MPI_SUCCESS) return "MPI: yes\n";
  std::string text(version, static_cast<size_t>(std::max(length, 0)));
  text = text.substr(0, text.find_first_of("\r\n,"));
  return "MPI: " + text + "\n";
}

std::string ClusterUnlikeMessage(const std::vector<int>& ranks) {
  return "penumbrax-mpi " + rankList(ranks) + (ranks.size() == 1 ? " has" : " have") +
         " another model or options than rank 0: every rank must render the same image";
}

ClusterDifference ClusterCompareImageKeys(const ClusterImageKey& key) {
  uint64_t own[KEY_WORDS];
  toWords(key, own);
  std::vector<uint64_t> everyRank;
  const std::vector<int> unlike = ClusterRanksUnlike(own, KEY_WORDS, everyRank);
  ClusterDifference difference;
  if (unlike.empty()) return difference;
  const int first = unlike.front();
  difference.message = ClusterUnlikeMessage(unlike);
  const ClusterImageKey its = fromWords(&everyRank[static_cast<size_t>(first) * KEY_WORDS]);
  difference.detail = differenceDetail(first, its, fromWords(everyRank.data()));
  return difference;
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
    renderer->job = job;
    renderer->iterations = iterations;
    renderer->plan = plan;
    renderer->plan.isQuiet = job.rank != 0;  // rank 0 alone prints the progress lines
    renderer->image = &image;
    renderer->work.camera = &camera;
    renderer->work.scene = &scene;
    renderer->work.image = &image;
    renderer->work.seed = plan.seed;
    renderer->work.sampler = plan.sampler;
    try {
      prepare(*renderer, image, jobThreads);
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
  renderer.outputPath = outputPath;
  Progress progress = ProgressStart(renderer.iterations,
                                    renderer.image->width * renderer.image->height, renderer.plan);
  RenderBoardStart(renderer.board);
  RenderBoardSupervise(renderer.board, failure, progress);
  RenderBoardStop(renderer.board);
}

void ClusterRendererDestruct(ClusterRenderer* renderer) {
  if (renderer == nullptr) return;
  RenderBoardStop(renderer->board);
  delete renderer;
}
