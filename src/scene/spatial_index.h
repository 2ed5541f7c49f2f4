// SpatialIndex: the octree over the scene's triangles that answers nearest-hit queries.
//
// The tree's shape, the order of items in each leaf and every bound are fixed by how it is built
// (below); its memory layout is ours. Nodes are 8 bytes in one flat array; the children of a
// branch lie side by side in sub-cell order, so a walk through one branch stays in one cache
// line. Bounds are not stored: a child's cell is its parent's split at the middle, recomputed on
// the way down with the same arithmetic that built it. Triangles are named by their index.
#pragma once

#include <cstdint>

#include "core/failure.h"
#include "core/vector3f.h"
#include "geometry/triangle.h"
#include "scene/growing_array.h"

inline constexpr uint32_t SPATIAL_INDEX_BRANCH = 0x80000000u;

struct SpatialIndexNode {
  uint32_t first;  // branch: its first child in nodes; leaf: its first item in items
  uint32_t shape;  // branch: SPATIAL_INDEX_BRANCH | the mask of sub-cells with a child;
                   // leaf: the number of its triangles (may be 0)
};

struct SpatialIndex {
  GrowingArray<SpatialIndexNode> nodes;  // nodes[0] is the root
  GrowingArray<uint32_t> items;          // a leaf's triangles, in the order they were handed down
  double rootBound[6] = {0, 0, 0, 0, 0, 0};  // lower x, y, z, upper x, y, z
  const Triangle* triangles = nullptr;   // the scene's array, not owned
  // The triangles' vertices once more, nine floats each, for the leaf test to read from a third
  // of the memory. Filled only when every vertex is a float widened (as the reader makes them),
  // so the test computes from exactly the same values.
  GrowingArray<float> vertices;
};

inline bool SpatialIndexIsBranch(const SpatialIndexNode& node) {
  return (node.shape & SPATIAL_INDEX_BRANCH) != 0;
}

// A leaf's number of triangles; 8 for a branch (its sub-cells).
inline int32_t SpatialIndexEntryCount(const SpatialIndexNode& node) {
  return SpatialIndexIsBranch(node) ? 8 : static_cast<int32_t>(node.shape);
}

// How many of the 8 sub-cells below s hold a child: the child's place among its siblings.
// A table, since a population count is no baseline instruction on every target.
inline uint32_t SpatialIndexChildRank(uint32_t mask, int subCell) {
  static constexpr uint8_t BITS[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
  const uint32_t before = mask & ((1u << subCell) - 1u);
  return BITS[before & 0xFu] + BITS[before >> 4];
}

// The child of a branch for sub-cell s (bit 0: upper half in x, bit 1: y, bit 2: z), or nullptr
// when that sub-cell received no triangle.
inline const SpatialIndexNode* SpatialIndexChild(const SpatialIndex& index,
                                                 const SpatialIndexNode& branch, int subCell) {
  const uint32_t mask = branch.shape & 0xFFu;
  if (((mask >> subCell) & 1u) == 0) return nullptr;
  return &index.nodes[branch.first + SpatialIndexChildRank(mask, subCell)];
}

// The cell of sub-cell s of a node with the given cell: per axis [lower, middle] or
// [middle, upper], with middle = (upper + lower) × 0.5.
inline void SpatialIndexSubCellBound(const double bound[6], int subCell, double subBound[6]) {
  for (int axis = 0; axis < 3; ++axis) {
    const double middle = (bound[axis + 3] + bound[axis]) * 0.5;
    const bool isUpper = ((subCell >> axis) & 1) != 0;
    subBound[axis] = isUpper ? middle : bound[axis];
    subBound[axis + 3] = isUpper ? bound[axis + 3] : middle;
  }
}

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
