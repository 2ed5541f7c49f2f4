// SpatialIndex: the octree over the scene's triangles that answers nearest-hit queries.
//
// The tree's shape, the order of items in each leaf and every bound are fixed by how it is built
// (below); its memory layout is ours: nodes live in one flat array, child slots and leaf items in
// two more, and triangles are named by their index in the scene's triangle array.
#pragma once

#include <cstdint>

#include "driver/failure.h"
#include "geometry/triangle.h"
#include "geometry/vector3f.h"
#include "scene/growing_array.h"

// A branch has 8 child slots; a leaf refers to entryCount triangles.
struct SpatialIndexNode {
  double bound[6];      // lower x, y, z, upper x, y, z
  int32_t hasChildren;  // 1 for a branch, 0 for a leaf
  int32_t entryCount;   // 8 in a branch; the number of triangles in a leaf (may be 0)
  uint32_t first;       // branch: first of its 8 slots in childSlots; leaf: first of its items
};

inline constexpr int32_t SPATIAL_INDEX_EMPTY_SLOT = -1;

struct SpatialIndex {
  GrowingArray<SpatialIndexNode> nodes;  // nodes[0] is the root
  GrowingArray<int32_t> childSlots;      // sub-cell s of a branch at childSlots[first + s]
  GrowingArray<uint32_t> items;          // a leaf's triangles, in the order they were handed down
  const Triangle* triangles = nullptr;  // the scene's array, not owned
};

// Builds the octree over triangles[0, count) with a root cube that also holds the eye position.
// Sub-cell s has bit 0 set for the upper half in x, bit 1 in y, bit 2 in z. A node branches when
// it holds more than 8 triangles and its level is below 43. Storage failure: ERROR_ALLOCATION.
// The caller owns the result and releases it with SpatialIndexDestruct.
SpatialIndex SpatialIndexCreate(Vector3f eyePosition, const Triangle* triangles, int32_t count,
                                FailureContext& failure);

// Releases everything the index owns; the triangles are untouched.
void SpatialIndexDestruct(SpatialIndex& index);

// The nearest triangle along the ray other than lastHit, or nullptr; hitPosition is written only
// with a hit. rayOrigin must lie inside the root cell; rayDirection is unit length or zero.
// Among hits at one distance in a leaf, the item nearer the end of the leaf wins.
const Triangle* SpatialIndexIntersection(const SpatialIndex& index, Vector3f rayOrigin,
                                         Vector3f rayDirection, const Triangle* lastHit,
                                         Vector3f& hitPosition);

// Nearest-hit queries answered so far, counted only in builds configured with
// PENUMBRAX_COUNT_RAYS (for benchmarks); always 0 otherwise.
uint64_t SpatialIndexQueryCount();
