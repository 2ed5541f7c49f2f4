// SpatialIndex: the octree over the scene's triangles that answers nearest-hit queries
// (scene/spatial_index_walk.h), and its build.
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
#include "scene/spatial_index_budget.h"
#include "scene/spatial_index_cache.h"
#include "scene/spatial_index_walk.h"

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

// Builds the octree over triangles[0, count) with a root cube that also holds the eye position.
// Sub-cell s has bit 0 set for the upper half in x, bit 1 in y, bit 2 in z. A node branches when
// it holds more than 8 triangles and its level is below 43. Storage failure: ERROR_ALLOCATION.
// The caller owns the result and releases it with SpatialIndexDestruct.
SpatialIndex SpatialIndexCreate(Vector3f eyePosition, const Triangle* triangles, int32_t count,
                                FailureContext& failure, const SpatialIndexBudget& budget);
// Within what memory has left, taking the index's share from it (SpatialIndexBudgetWithin).
SpatialIndex SpatialIndexCreate(Vector3f eyePosition, const Triangle* triangles, int32_t count,
                                FailureContext& failure, MemoryBudget& memory);
// Within what the whole process has left now (MemoryBudgetOfMachine).
SpatialIndex SpatialIndexCreate(Vector3f eyePosition, const Triangle* triangles, int32_t count,
                                FailureContext& failure);

// Releases everything the index owns; the triangles are untouched. No walk may be running.
void SpatialIndexDestruct(SpatialIndex& index);
