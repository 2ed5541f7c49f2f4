// SpatialIndex: the octree over the scene's triangles that answers nearest-hit queries.
//
// The tree's shape, the order of items in each leaf and every bound are fixed by how it is built
// (below); how it is held is ours. Its upper levels are built at load into one block
// (scene/spatial_index_block.h), as far down as the budget's eager share allows, which for
// ordinary models is the whole tree. Where the tree goes deeper (crowded cells keep splitting
// down to a fixed absolute size, so models in large units or with fans of triangles around one
// vertex grow trees of many gigabytes), the block ends in stubs, and the subtree below a stub is
// built when a ray first enters it and kept in a cache of bounded size (scene/
// spatial_index_cache.h). Every walk sees the same leaves, holding the same triangles in the same
// order, as in the tree built whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/failure.h"
#include "core/vector3f.h"
#include "geometry/triangle.h"
#include "platform/machine.h"
#include "scene/growing_array.h"
#include "scene/spatial_bvh.h"
#include "scene/spatial_index_block.h"
#include "scene/spatial_index_cache.h"

// How much memory the index may take, in bytes.
struct SpatialIndexBudget {
  size_t eagerBytes;  // the block built at load
  size_t cacheBytes;  // the blocks built on demand, together
  size_t blockBytes;  // about one block built on demand (0: the split of its top cell alone)
};

struct SpatialIndexCacheRelease {
  void operator()(SpatialIndexCache* cache) const { SpatialIndexCacheDestruct(cache); }
};

struct SpatialBvhRelease {
  void operator()(SpatialBvh* bvh) const { SpatialBvhDestruct(bvh); }
};

struct SpatialIndex {
  std::unique_ptr<SpatialIndexBlock> top;    // built at load; its nodes[0] is the root
  double rootBound[6] = {0, 0, 0, 0, 0, 0};  // lower x, y, z, upper x, y, z
  const Triangle* triangles = nullptr;       // the scene's array, not owned
  // The triangles' vertices once more, nine floats each, for the leaf test to read from a third
  // of the memory. Filled only when every vertex is a float widened (as the reader makes them),
  // so the test computes from exactly the same values.
  GrowingArray<float> vertices;
  // The blocks below top's stubs; null when top holds the whole tree. Walks change it, so a
  // const index still builds and drops blocks, safely from many threads at once.
  std::unique_ptr<SpatialIndexCache, SpatialIndexCacheRelease> cache;
  // Answers most queries, where a check proves the walk gives the same answer (scene/
  // spatial_index_certified.h); null when the model's magnitudes are too large for it.
  std::unique_ptr<SpatialBvh, SpatialBvhRelease> bvh;
  // A number no other index of this process has (0 for none built): what the certificate's
  // per-thread memory of located cells is kept under.
  uint64_t identity = 0;
};

// The child of a branch of block for sub-cell s (bit 0: upper half in x, bit 1: y, bit 2: z),
// or nullptr when that sub-cell received no triangle.
inline const SpatialIndexNode* SpatialIndexChild(const SpatialIndexBlock& block,
                                                 const SpatialIndexNode& branch, int subCell) {
  const uint32_t mask = branch.shape & 0xFFu;
  if (((mask >> subCell) & 1u) == 0) return nullptr;
  return &block.nodes[branch.first + SpatialIndexChildRank(mask, subCell)];
}

// The budget of an index over count triangles, taken from memory with the arrays it builds
// beside its blocks: a sixteenth of the machine's memory (8 MB at least), or less where memory
// has less left beyond what later parts want (yet 8 MB while memory has them), half of it at
// most for the block built at load, which gets no more than ordinary models need. Throws
// std::bad_alloc, memory unchanged, when not even 1 MB would be left.
SpatialIndexBudget SpatialIndexBudgetWithin(int32_t count, MemoryBudget& memory);

// SpatialIndexBudgetWithin the whole process's budget (MemoryBudgetOfMachine).
SpatialIndexBudget SpatialIndexBudgetDefault(int32_t count);

// No limit: the whole tree is built at load, as one block.
inline constexpr SpatialIndexBudget SPATIAL_INDEX_BUDGET_WHOLE{static_cast<size_t>(-1), 0, 0};

// For tests and benchmarks: the budget that SpatialIndexCreate without one uses from now on
// (nullptr: the default again). Set it before building, not while indexes are being built.
void SpatialIndexSetBudget(const SpatialIndexBudget* budget);

// Builds the octree over triangles[0, count) with a root cube that also holds the eye position.
// Sub-cell s has bit 0 set for the upper half in x, bit 1 in y, bit 2 in z. A node branches when
// it holds more than 8 triangles and its level is below 43. Storage failure: ERROR_ALLOCATION.
// The caller owns the result and releases it with SpatialIndexDestruct.
SpatialIndex SpatialIndexCreate(Vector3f eyePosition, const Triangle* triangles, int32_t count,
                                FailureContext& failure);
SpatialIndex SpatialIndexCreate(Vector3f eyePosition, const Triangle* triangles, int32_t count,
                                FailureContext& failure, const SpatialIndexBudget& budget);
// Within what memory has left, taking the index's share from it (the budget SpatialIndexSetBudget
// set instead, if any, which takes nothing).
SpatialIndex SpatialIndexCreate(Vector3f eyePosition, const Triangle* triangles, int32_t count,
                                FailureContext& failure, MemoryBudget& memory);

// Releases everything the index owns; the triangles are untouched. No walk may be running.
void SpatialIndexDestruct(SpatialIndex& index);

// The nearest triangle along the ray other than lastHit, or nullptr; hitPosition is written only
// with a hit. rayOrigin must lie inside the root cell; rayDirection is unit length or zero.
// Among hits at one distance in a leaf, the item nearer the end of the leaf wins. Many threads may
// ask at once. Where a block must be built and even dropping every other one leaves no room,
// throws std::bad_alloc.
const Triangle* SpatialIndexIntersection(const SpatialIndex& index, Vector3f rayOrigin,
                                         Vector3f rayDirection, const Triangle* lastHit,
                                         Vector3f& hitPosition);

// How a query is answered; every way gives the same triangle and hit position, bit for bit.
// Remembered: a triangle is tested once per query, however many of the visited leaves hold it.
// Wide: a leaf's triangles are tested four at a time, where the processor allows.
enum SpatialIndexWalk {
  SPATIAL_INDEX_WALK_DEFAULT,  // wide where the processor allows, else remembered
  SPATIAL_INDEX_WALK_WIDE_REMEMBERED,
  SPATIAL_INDEX_WALK_NARROW_REMEMBERED,
  SPATIAL_INDEX_WALK_PLAIN,  // each triangle tested in every leaf that holds it, one at a time
};

// For benchmarks: the walk SpatialIndexIntersection takes from now on (set it before rendering).
// Any walk but the default answers every query by the octree alone, without the hierarchy.
void SpatialIndexSetWalk(SpatialIndexWalk walk);

// SpatialIndexIntersection answered by the octree alone, walked the given way.
const Triangle* SpatialIndexIntersectionBy(SpatialIndexWalk walk, const SpatialIndex& index,
                                           Vector3f rayOrigin, Vector3f rayDirection,
                                           const Triangle* lastHit, Vector3f& hitPosition);

// Nearest-hit queries answered so far, counted only in builds configured with
// PENUMBRAX_COUNT_RAYS (for benchmarks); always 0 otherwise.
uint64_t SpatialIndexQueryCount();
// Leaves tested so far, by their depth (the root is at depth 0), counted likewise.
void SpatialIndexLeafVisits(uint64_t visits[SPATIAL_INDEX_LEAF_LEVEL + 1]);
// Triangle tests made so far, and those answered from the query's memo instead, counted
// likewise.
void SpatialIndexTestCounts(uint64_t& tested, uint64_t& remembered);
