// SpatialIndexWalk: nearest-hit queries on the octree (scene/spatial_index.h). Most are answered
// through the hierarchy where a check proves the walk gives the same answer (scene/
// spatial_index_certified.h); the rest walk the tree from the ray's origin, cell by cell along
// the ray, testing each leaf on the way (scene/spatial_index_leaf.h) until one accepts a hit.
#pragma once

#include <cstdint>

#include "core/vector3f.h"
#include "geometry/triangle.h"
#include "scene/spatial_index_block.h"

struct SpatialIndex;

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
