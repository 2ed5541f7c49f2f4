// SpatialIndexBlock: one piece of the octree, held in one place. The piece at the top is built at
// load and kept; the pieces below it are built when a ray first enters them (scene/
// spatial_index_cache.h). A piece is a pure function of its top cell, that cell's level and the
// item list handed to it, so building it again gives the same nodes, leaves and order.
//
// Nodes are 8 bytes; the children of a branch lie side by side in sub-cell order. Bounds are not
// stored: a child's cell is its parent's split at the middle, recomputed on the way down with the
// same arithmetic that built it. Triangles are named by their index. A node of the tree that
// branches but whose subtree is not in this block is a stub: it keeps its item list, and the
// block built from that list hangs below it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "geometry/triangle.h"
#include "scene/growing_array.h"
#include "scene/spatial_index_list.h"

inline constexpr uint32_t SPATIAL_INDEX_BRANCH = 0x80000000u;
inline constexpr uint32_t SPATIAL_INDEX_STUB = 0x40000000u;
// A leaf whose list is kept as runs (scene/spatial_index_list.h).
inline constexpr uint32_t SPATIAL_INDEX_RUNS = 0x20000000u;
inline constexpr uint32_t SPATIAL_INDEX_COUNT_MASK = 0x1FFFFFFFu;

// Cells whose x extent falls below this end as leaves, and so do cells at this level.
inline constexpr int32_t SPATIAL_INDEX_LEAF_LEVEL = 44;
inline constexpr int32_t SPATIAL_INDEX_BRANCH_LEVEL_LIMIT = 43;
inline constexpr int32_t SPATIAL_INDEX_LEAF_CAPACITY = 8;
inline constexpr double SPATIAL_INDEX_MIN_CELL_EXTENT = 1.0 / 256.0;

struct SpatialIndexNode {
  uint32_t first;  // branch: its first child in nodes; leaf: its first item; stub: its stub number
  uint32_t shape;  // branch: SPATIAL_INDEX_BRANCH | the mask of sub-cells with a child;
                   // stub: SPATIAL_INDEX_STUB; leaf: the number of its triangles (may be 0),
                   // with SPATIAL_INDEX_RUNS when its list is kept as runs
};

// A branch of the tree whose subtree lives in a block of its own.
struct SpatialIndexStub {
  uint32_t first;  // its item list in the block's items
  uint32_t count;
  int32_t level;
  uint32_t isRuns;  // 1 when the list is kept as runs
};

struct SpatialIndexBlock {
  GrowingArray<SpatialIndexNode> nodes;  // nodes[0] is the top of the block
  GrowingArray<uint32_t> items;          // the lists of leaves and stubs; equal lists are kept once
  GrowingArray<SpatialIndexStub> stubs;
  // Per stub, the block built below it (null while there is none); written under the cache's lock.
  std::atomic<SpatialIndexBlock*>* below = nullptr;

  // Kept by the cache, for blocks built on demand.
  const SpatialIndexBlock* parent = nullptr;
  uint32_t stubInParent = 0;
  size_t clockPosition = 0;
  size_t bytes = 0;
  bool isRetired = false;
  std::atomic<bool> isRecentlyUsed{false};

  SpatialIndexBlock() = default;
  SpatialIndexBlock(const SpatialIndexBlock&) = delete;
  SpatialIndexBlock& operator=(const SpatialIndexBlock&) = delete;
  ~SpatialIndexBlock() { delete[] below; }
};

inline bool SpatialIndexIsBranch(const SpatialIndexNode& node) {
  return (node.shape & SPATIAL_INDEX_BRANCH) != 0;
}

inline bool SpatialIndexIsStub(const SpatialIndexNode& node) {
  return (node.shape & SPATIAL_INDEX_STUB) != 0;
}

inline bool SpatialIndexIsRuns(const SpatialIndexNode& node) {
  return (node.shape & SPATIAL_INDEX_RUNS) != 0;
}

// A leaf's number of triangles; 8 for a branch (its sub-cells).
inline int32_t SpatialIndexEntryCount(const SpatialIndexNode& node) {
  return SpatialIndexIsBranch(node) ? 8 : static_cast<int32_t>(node.shape & SPATIAL_INDEX_COUNT_MASK);
}

// How many of the 8 sub-cells below s hold a child: the child's place among its siblings.
// A table, since a population count is no baseline instruction on every target.
inline uint32_t SpatialIndexChildRank(uint32_t mask, int subCell) {
  static constexpr uint8_t BITS[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
  const uint32_t before = mask & ((1u << subCell) - 1u);
  return BITS[before & 0xFu] + BITS[before >> 4];
}

// The child of a branch of block for sub-cell s (bit 0: upper half in x, bit 1: y, bit 2: z),
// or nullptr when that sub-cell received no triangle.
inline const SpatialIndexNode* SpatialIndexChild(const SpatialIndexBlock& block,
                                                 const SpatialIndexNode& branch, int subCell) {
  const uint32_t mask = branch.shape & 0xFFu;
  if (((mask >> subCell) & 1u) == 0) return nullptr;
  return &block.nodes[branch.first + SpatialIndexChildRank(mask, subCell)];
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

// Builds into the empty block the subtree of a node with the given cell and level over the count
// items at list (triangle indices into bounds, six reals each). Nodes are expanded level by
// level while the block holds fewer than about limitBytes (the top always is); the nodes still
// to branch then become stubs. Storage failure throws std::bad_alloc.
void SpatialIndexBlockBuild(const double* bounds, const double bound[6], int32_t level,
                            const uint32_t* list, uint32_t count, size_t limitBytes,
                            SpatialIndexBlock& block);

// What the block's records take, in bytes.
size_t SpatialIndexBlockBytes(const SpatialIndexBlock& block);
