// Renders a model the way penumbrax does, single-threaded, and prints what it cost as key=value
// lines: load (read + index build), index build alone, render time, nearest-hit queries (rays;
// counted when built with PENUMBRAX_COUNT_RAYS), rays per second, peak memory, mean radiance and a
// hash of the accumulated pixels (equal hashes: equal images), and what the index holds.
//   render_bench model.txt [--iterations N] [--size WxH] [--whole | --budget EAGER,CACHE,BLOCK]
//       [--walk default|wide-remembered|narrow-remembered|plain]
// --whole builds the whole tree at load; --budget gives the index's budget in bytes; --walk how
// the index answers (SpatialIndexWalk).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>

#include "driver/model_load.h"
#include "light/camera.h"
#include "light/ray_tracer.h"
#include "scene/spatial_index.h"
#include "scene/spatial_index_certified.h"

namespace {

// The steady clock never steps backwards, so a change of the system time during a run cannot
// distort a duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What a block holds: its nodes by kind, the references its leaves make (shared lists counted
// once per leaf) and its depth, stubs included.
struct TreeShape {
  uint64_t branches = 0;
  uint64_t leaves = 0;
  uint64_t stubs = 0;
  uint64_t leafReferences = 0;
  uint64_t runLeaves = 0;  // whose lists are kept as runs
  // The root counts as depth 0, so a block whose root is a leaf reports 0.
  int depth = 0;
};

// Adds the subtree under node to shape by recursion and resets nothing, so the caller passes a
// fresh TreeShape. The walk stays within the given block: a stub raises the depth and its own
// count, but what lies behind it is not opened.
void shapeOf(const SpatialIndexBlock& block, const SpatialIndexNode& node, int depth, TreeShape& shape) {
  if (depth > shape.depth) shape.depth = depth;
  // Tested before the branch test, so that a stub is counted as neither leaf nor branch and is
  // never asked for entries or children.
  if (SpatialIndexIsStub(node)) {
    ++shape.stubs;
  } else if (!SpatialIndexIsBranch(node)) {
    ++shape.leaves;
    shape.leafReferences += static_cast<uint64_t>(SpatialIndexEntryCount(node));
    // A run leaf is already in leaves, so this count is a part of that one and not an addition to
    // it.
    shape.runLeaves += SpatialIndexIsRuns(node) ? 1 : 0;
  } else {
    ++shape.branches;
    for (int subCell = 0; subCell < 8; ++subCell) {
      // A null child is an empty place in the branch; it adds to no count and does not deepen the
      // tree.
      if (const SpatialIndexNode* child = SpatialIndexChild(block, node, subCell)) {
        shapeOf(block, *child, depth + 1, shape);
      }
    }
  }
}

}  // namespace

// Loads the model, builds its index a second time for a separate timing, renders, then prints.
// Returns 2 without a model path, 1 when a Failure is raised and 0 otherwise.
int main(int argumentCount, char** arguments) {
  if (argumentCount < 2) {
    std::fprintf(stderr, "usage: render_bench model.txt [--iterations N] [--size WxH]\n");
    return 2;
  }
  // Negative means not given, and the model's own count is used; an explicit 0 is kept and renders
  // no pass.
  int iterations = -1;
  int width = 0;
  int height = 0;
  SpatialIndexBudget budget{0, 0, 0};
  bool hasBudget = false;
  for (int i = 2; i + 1 < argumentCount; i += 2) {
    if (std::strcmp(arguments[i], "--iterations") == 0) iterations = std::atoi(arguments[i + 1]);
    if (std::strcmp(arguments[i], "--size") == 0) std::sscanf(arguments[i + 1], "%dx%d", &width, &height);
    if (std::strcmp(arguments[i], "--budget") == 0) {
      // The scan needs these exact types for %llu. Numbers left out stay 0: "1000000" alone gives
      // an eager budget of 1000000 and 0 for the other two.
      unsigned long long eager = 0, cache = 0, block = 0;
      std::sscanf(arguments[i + 1], "%llu,%llu,%llu", &eager, &cache, &block);
      budget = SpatialIndexBudget{static_cast<size_t>(eager), static_cast<size_t>(cache),
                                  static_cast<size_t>(block)};
      hasBudget = true;
    }
  }
  for (int i = 2; i + 1 < argumentCount; ++i) {
    if (std::strcmp(arguments[i], "--walk") != 0) continue;
    // The position of a name is cast to SpatialIndexWalk, so this order must follow the
    // enumerators: "narrow-remembered" selects value 2. An unknown name leaves the walk as it was.
    const char* names[] = {"default", "wide-remembered", "narrow-remembered", "plain"};
    for (int walk = 0; walk < 4; ++walk) {
      if (std::strcmp(arguments[i + 1], names[walk]) == 0) SpatialIndexSetWalk(static_cast<SpatialIndexWalk>(walk));
    }
  }
  // Runs after the other options are read, so --whole wins over --budget in whichever order they
  // come. It takes no value, so the last argument is looked at too.
  for (int i = 2; i < argumentCount; ++i) {
    if (std::strcmp(arguments[i], "--whole") == 0) {
      budget = SPATIAL_INDEX_BUDGET_WHOLE;
      hasBudget = true;
    }
  }
  LoadMemory memory;
  // Points at the local budget, which therefore has to outlive the load.
  memory.indexBudget = hasBudget ? &budget : nullptr;
  FailureContext failure;
  try {
    const auto loadStart = std::chrono::steady_clock::now();
    LoadedRun model = ModelLoad(arguments[1], false, failure, {}, memory);
    const double loadSeconds = secondsSince(loadStart);
    // Read before the second build and the render, because ru_maxrss never falls and would
    // otherwise include them.
    const rusage afterLoad = [] { rusage usage{}; getrusage(RUSAGE_SELF, &usage); return usage; }();

    // The index once more, alone, in place of the one loading built (so the peak is not raised).
    SpatialIndexDestruct(model.scene->index);
    // Started once the old index is gone, so freeing it is not part of the build time.
    const auto buildStart = std::chrono::steady_clock::now();
    model.scene->index =
        hasBudget ? SpatialIndexCreate(model.camera.viewPosition, model.scene->triangles.data(),
                                       model.scene->trianglesCount, failure, budget)
                  : SpatialIndexCreate(model.camera.viewPosition, model.scene->triangles.data(),
                                       model.scene->trianglesCount, failure);
    const double buildSeconds = secondsSince(buildStart);

    Image& image = *model.image;
    // Both sides must be positive, or the model's own size stays. The pixels are reallocated with
    // the size, since their number has to equal width times height.
    if (width > 0 && height > 0) {
      image.width = width;
      image.height = height;
      image.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height), ZERO);
    }
    if (iterations < 0) iterations = model.iterations;
    Random random = RandomCreate();
    // Made after the index has been replaced, so it cannot take the destroyed one from the scene.
    RayTracer rayTracer = RayTracerCreate(*model.scene);
    // Subtracting this leaves queries made before the render out of the rays.
    const uint64_t queriesBefore = SpatialIndexQueryCount();
    const auto renderStart = std::chrono::steady_clock::now();
    for (int iteration = 0; iteration < iterations; ++iteration) {
      CameraFrame(model.camera, rayTracer, image, random);
    }
    const double renderSeconds = secondsSince(renderStart);
    const uint64_t rays = SpatialIndexQueryCount() - queriesBefore;

    Vector3f mean = ZERO;
    for (const Vector3f& pixel : image.pixels) mean = mean + pixel;
    // Pixels hold sums over the passes, hence the division by both counts: 320 x 240 at 16
    // iterations scales by 1/1228800. With no iterations the divisor uses 1 instead of 0.
    mean = mean * (1.0 / (static_cast<double>(image.pixels.size()) * (iterations > 0 ? iterations : 1)));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("triangles=%d\n", model.scene->trianglesCount);
    std::printf("size=%dx%d\niterations=%d\n", image.width, image.height, iterations);
    std::printf("load_seconds=%.4f\nbuild_seconds=%.4f\n", loadSeconds, buildSeconds);
    std::printf("load_peak_kb=%ld\n", afterLoad.ru_maxrss);
    std::printf("render_seconds=%.4f\nrays=%llu\nmrays_per_s=%.4f\n", renderSeconds,
                static_cast<unsigned long long>(rays), rays / renderSeconds / 1e6);
    std::printf("peak_kb=%ld\n", usage.ru_maxrss);
    std::printf("mean_rgb=%.6f %.6f %.6f\n", mean.x, mean.y, mean.z);
    uint64_t hash = 1469598103934665603ull;
    // The result depends on the order of the bytes and on every bit, so even 0.0 against -0.0
    // gives another hash. The unsigned product wraps modulo 2^64 by definition.
    for (const Vector3f& pixel : image.pixels) {
      unsigned char bytes[sizeof(Vector3f)];
      std::memcpy(bytes, &pixel, sizeof(bytes));
      for (unsigned char byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
    }
    std::printf("pixels_hash=%016llx\n", static_cast<unsigned long long>(hash));
    const SpatialIndex& index = model.scene->index;
    // An index without a hierarchy prints 0. Sizes in KiB are rounded down: 2047 bytes print as 1.
    std::printf("bvh_kb=%zu\n", index.bvh != nullptr ? SpatialBvhBytes(*index.bvh) / 1024 : 0);
    std::printf("top_kb=%zu\nstubs=%zu\n", SpatialIndexBlockBytes(*index.top) / 1024,
                index.top->stubs.size());
    TreeShape shape;
    // The walk starts at the root, node 0 of the top block, and covers that block alone.
    shapeOf(*index.top, index.top->nodes[0], 0, shape);
    std::printf("top_branches=%llu\ntop_leaves=%llu\ntop_run_leaves=%llu\ntop_leaf_references=%llu\n"
                "top_items_kept=%zu\ntop_depth=%d\n",
                static_cast<unsigned long long>(shape.branches), static_cast<unsigned long long>(shape.leaves),
                static_cast<unsigned long long>(shape.runLeaves),
                static_cast<unsigned long long>(shape.leafReferences), index.top->items.size(), shape.depth);
    // One slot for each depth from 0 to SPATIAL_INDEX_LEAF_LEVEL inclusive, hence the + 1; the
    // printing loop below uses the same bound.
    uint64_t visits[SPATIAL_INDEX_LEAF_LEVEL + 1];
    SpatialIndexLeafVisits(visits);
    uint64_t tested = 0, remembered = 0;
    SpatialIndexTestCounts(tested, remembered);
    std::printf("triangle_tests=%llu\nremembered_tests=%llu\n", static_cast<unsigned long long>(tested),
                static_cast<unsigned long long>(remembered));
    std::printf("remembered_locations=%llu\n",
                static_cast<unsigned long long>(SpatialIndexCertifiedRememberedLocations()));
    std::printf("leaf_visits_by_depth=");
    for (int depth = 0; depth <= SPATIAL_INDEX_LEAF_LEVEL; ++depth) {
      // Depths without visits are skipped, so the line may read "3:120 7:45 " or hold no pairs.
      if (visits[depth] > 0) std::printf("%d:%llu ", depth, static_cast<unsigned long long>(visits[depth]));
    }
    std::printf("\n");
    // These three keys appear only when the index has a cache, so a reader of the output must not
    // count on them.
    if (index.cache != nullptr) {
      const SpatialIndexCacheCounts counts = SpatialIndexCacheCountsOf(*index.cache);
      std::printf("blocks_built=%llu\nblocks_dropped=%llu\ncache_peak_kb=%zu\n",
                  static_cast<unsigned long long>(counts.built),
                  static_cast<unsigned long long>(counts.dropped), counts.peakBytes / 1024);
    }
    // Has to stay after the printing, since image and index refer to what the model holds.
    ModelDestruct(model);
  } catch (const Failure& raised) {
    std::fprintf(stderr, "failed: %s\n", FailureMessage(raised.code));
    return 1;
  }
  return 0;
}
