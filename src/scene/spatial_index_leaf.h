// SpatialIndexLeaf: the test of one leaf of the octree against a query's ray, in any of the
// walk's ways (SpatialIndexWalk), every way accepting the same triangle at the same position.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "core/vector3f.h"
#include "geometry/triangle.h"
#include "scene/spatial_index_block.h"
#include "scene/spatial_index_leaf_wide.h"
#include "scene/spatial_index_walk.h"

// What one query has learned from the triangles it tested. The test depends on nothing but the
// triangle and the ray, and a triangle referenced by several leaves is often met again in the
// next leaf along the ray; its result is looked up instead. A small table of fixed size, filled
// by triangle number: a slot holds the last triangle tested whose number falls on it.
struct SpatialIndexTestMemo {
  static constexpr uint32_t SLOTS = 64;
  uint32_t items[SLOTS];    // 0xFFFFFFFF, which numbers no triangle, in a slot not used yet
  double distances[SLOTS];  // the hit distance, or NaN for no hit; read only where items says

  void clear() { std::memset(items, 0xFF, sizeof(items)); }
  bool find(uint32_t item, double& distance) const {
    const uint32_t slot = item & (SLOTS - 1);
    if (items[slot] != item) return false;
    distance = distances[slot];
    return true;
  }
  void keep(uint32_t item, double distance) {
    const uint32_t slot = item & (SLOTS - 1);
    items[slot] = item;
    distances[slot] = distance;
  }
};

// One query as its leaves see it: the ray, what it must not hit, and what the last leaf tested
// found.
struct SpatialIndexLeafQuery {
  const SpatialIndex& index;
  SpatialIndexLeafRay ray;
  const Triangle* lastHit;
  const Triangle* hitTriangle;  // the last leaf's hit, or nullptr
  Vector3f hitPosition;         // with a hit: where
  SpatialIndexWalk walk;
  SpatialIndexTestMemo& memo;  // apart, so that making the query does not fill it with zeros
};

// Tests the triangles of leaf, kept in block, whose cell is bound: hitTriangle becomes the
// nearest hit that lies within the cell widened by the bound margin (among equal distances, the
// item nearer the end of the leaf), or nullptr.
void SpatialIndexLeafIntersect(SpatialIndexLeafQuery& query, const SpatialIndexNode& leaf,
                               const SpatialIndexBlock& block, const double bound[6]);

#if PENUMBRAX_COUNT_RAYS
// What the queries so far did, for benchmarks (SpatialIndexQueryCount and its neighbours).
struct SpatialIndexCounters {
  std::atomic<uint64_t> queries{0};
  std::atomic<uint64_t> leafVisits[SPATIAL_INDEX_LEAF_LEVEL + 1];
  std::atomic<uint64_t> triangleTests{0};
  std::atomic<uint64_t> rememberedTests{0};
};
inline SpatialIndexCounters spatialIndexCounters;
#endif
