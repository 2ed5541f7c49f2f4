// The hierarchy's walk with its leaves tested by lanes, shared by spatial_bvh_walk_wide.cpp (four
// lanes, AVX2) and spatial_bvh_walk_wide8.cpp (eight, AVX-512). Included inside their unnamed
// namespaces after the lanes' operators and spatial_index_leaf_lanes.h, and after each has
// defined
//   LeafLanes, its leaves' records (with coordinates[9][n] and triangle[n]);
//   const LeafLanes* leafLanesOf(const SpatialBvhWalk&);
//   Lanes widenedRow(const float* row), a row of n floats widened exactly to doubles; and
//   void storeLanes(double* into, Lanes) and
//   uint32_t lanesNumbered(const uint32_t* numbers, uint32_t number), the lanes (as bits) whose
//   triangle has that number; so every copy is compiled for its own processor.
#pragma once

#include "scene/spatial_bvh_node_test_avx2.h"

// The ray in every lane, for the leaves' test.
using LeafRay = LaneRay;

inline LeafRay leafRayOf(const SpatialBvhWalk& walk) {
  return laneRayOf(walk.origin, walk.direction);
}

// Inlined into both forms of the walk: called, it would reload the ray's lanes on every leaf.
[[gnu::always_inline]] inline void testLeaf(const SpatialBvhWalk& walk, const LeafRay& ray,
                                            uint32_t leaf, uint32_t count, SpatialBvhHit& hit);

[[gnu::always_inline]] inline void prefetchLeaf(const SpatialBvhWalk& walk, uint32_t leaf);

#include "scene/spatial_bvh_walk.h"

inline void prefetchLeaf(const SpatialBvhWalk& walk, uint32_t leaf) {
  prefetchLines<sizeof(LeafLanes)>(&leafLanesOf(walk)[leaf]);
}

// The leaf's lanes by the test of TriangleIntersection (scene/spatial_index_leaf_lanes.h), their
// floats widened exactly to the triangles' doubles. Only the lanes that can change the answer are
// taken one by one: hits no farther than the nearest so far, other than the last hit. Which
// those are is found without a branch: whether a lane hits at all is known late and is hard to
// foretell (the last hit's own lane often does), whether the leaf holds a nearer hit far less so.
inline void testLeaf(const SpatialBvhWalk& walk, const LeafRay& ray, uint32_t leaf, uint32_t count,
                     SpatialBvhHit& hit) {
  const LeafLanes& lanes = leafLanesOf(walk)[leaf];
  Lanes coordinates[9];
  for (int k = 0; k < 9; ++k) coordinates[k] = widenedRow(lanes.coordinates[k]);
  const LaneVector vertices[3] = {{coordinates[0], coordinates[1], coordinates[2]},
                                  {coordinates[3], coordinates[4], coordinates[5]},
                                  {coordinates[6], coordinates[7], coordinates[8]}};
  Lanes distance;
  LaneMask hitMask;
  hitLanes(ray.origin, ray.direction, vertices, distance, hitMask);
  uint32_t hits = bitsOf(hitMask & (distance <= lanesOf(hit.distance))) & ((1u << count) - 1u) &
                  ~lanesNumbered(lanes.triangle, walk.lastHitNumber);
  if (hits == 0) return;
  double distances[sizeof(lanes.triangle) / sizeof(uint32_t)];
  storeLanes(distances, distance);
  while (hits != 0) {
    const int lane = __builtin_ctz(hits);
    hits &= hits - 1;
    considerHit(hit, walk.triangles + lanes.triangle[lane], distances[lane]);
  }
}
