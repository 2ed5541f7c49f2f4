// The index's test fixtures: nodes with their cells, a leaf as the whole tree, and the [0, 8]^3
// box whose middle planes are short binary numbers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "scene/spatial_index.h"
#include "scene/test_geometry.h"

inline constexpr double MARGIN = 0.0009765625;
inline constexpr Vector3f UNTOUCHED{-777.0, -777.0, -777.0};

// Coordinates given along one axis and the two others, for cases repeated on every axis.
inline Vector3f alongAxis(int axis, double along, double first, double second) {
  if (axis == 0) return {along, first, second};
  if (axis == 1) return {second, along, first};
  return {first, second, along};
}

inline double component(Vector3f v, int axis) { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

inline void expectSameVector(Vector3f actual, Vector3f expected) {
  EXPECT_EQ(actual.x, expected.x);
  EXPECT_EQ(actual.y, expected.y);
  EXPECT_EQ(actual.z, expected.z);
}

inline void expectBound(const double bound[6], Vector3f lower, Vector3f upper) {
  expectSameVector({bound[0], bound[1], bound[2]}, lower);
  expectSameVector({bound[3], bound[4], bound[5]}, upper);
}

inline SpatialIndex build(const std::vector<Triangle>& triangles, Vector3f eye) {
  FailureContext failure;
  return SpatialIndexCreate(eye, triangles.data(), static_cast<int32_t>(triangles.size()), failure);
}

// A node together with its cell, which the nodes do not store: the root's is the index's, a
// child's is its parent's split at the middle.
struct Cell {
  const SpatialIndexNode* node;  // nullptr when the sub-cell received no triangle
  double bound[6];
};

inline Cell rootOf(const SpatialIndex& index) {
  Cell root{&index.top->nodes[0], {}};
  std::copy(index.rootBound, index.rootBound + 6, root.bound);
  return root;
}

inline Cell childOf(const SpatialIndex& index, const Cell& branch, int subCell) {
  Cell child{nullptr, {}};
  SpatialIndexSubCellBound(branch.bound, subCell, child.bound);
  if (branch.node == nullptr || !SpatialIndexIsBranch(*branch.node)) {
    ADD_FAILURE() << "only a branch has children";
    return child;
  }
  child.node = SpatialIndexChild(*index.top, *branch.node, subCell);
  return child;
}

inline std::vector<uint32_t> itemsOf(const SpatialIndex& index, const SpatialIndexNode& leaf) {
  EXPECT_FALSE(SpatialIndexIsBranch(leaf)) << "only a leaf has items";
  std::vector<uint32_t> items(static_cast<size_t>(SpatialIndexEntryCount(leaf)));
  SpatialIndexListDecode(index.top->items.data() + leaf.first, SpatialIndexIsRuns(leaf),
                         static_cast<uint32_t>(items.size()), items.data());
  return items;
}

inline std::vector<uint32_t> reversed(std::vector<uint32_t> items) { return {items.rbegin(), items.rend()}; }

inline int depthOf(const SpatialIndex& index, const SpatialIndexNode& node) {
  if (!SpatialIndexIsBranch(node)) return 1;
  int deepest = 0;
  for (int s = 0; s < 8; ++s) {
    if (const SpatialIndexNode* child = SpatialIndexChild(*index.top, node, s)) {
      deepest = std::max(deepest, depthOf(index, *child));
    }
  }
  return deepest + 1;
}

// Every node is reached exactly once from the root, every branch's children lie side by side in
// sub-cell order, and every leaf's items name triangles of the scene.
inline void expectWellFormed(const SpatialIndex& index, size_t trianglesCount) {
  std::vector<int> reached(index.top->nodes.size(), 0);
  std::vector<size_t> pending = {0};
  reached[0] = 1;
  while (!pending.empty()) {
    const SpatialIndexNode& node = index.top->nodes[pending.back()];
    pending.pop_back();
    if (!SpatialIndexIsBranch(node)) {
      const uint32_t count = static_cast<uint32_t>(SpatialIndexEntryCount(node));
      const uint64_t words = SpatialIndexIsRuns(node) ? 1 + 2 * uint64_t{index.top->items[node.first]} : count;
      ASSERT_LE(uint64_t{node.first} + words, index.top->items.size());
      for (const uint32_t item : itemsOf(index, node)) EXPECT_LT(item, trianglesCount);
      continue;
    }
    EXPECT_EQ(node.shape & ~(SPATIAL_INDEX_BRANCH | 0xFFu), 0u);
    uint32_t next = node.first;
    for (int s = 0; s < 8; ++s) {
      const SpatialIndexNode* child = SpatialIndexChild(*index.top, node, s);
      if (child == nullptr) continue;
      ASSERT_LT(next, index.top->nodes.size());
      ASSERT_EQ(child, &index.top->nodes[next]);
      ASSERT_EQ(reached[next], 0) << "node " << next << " reached twice";
      reached[next] = 1;
      pending.push_back(next);
      ++next;
    }
  }
  EXPECT_EQ(std::count(reached.begin(), reached.end(), 0), 0) << "nodes not in the tree";
}

// One leaf as the root, with a cell of our choosing: the acceptance rules of a leaf can then be
// shown without arranging a whole tree around them.
inline SpatialIndex leafIndex(const std::vector<Triangle>& triangles, Vector3f lower, Vector3f upper) {
  SpatialIndex index;
  index.top.reset(new SpatialIndexBlock);
  index.top->nodes.push_back(SpatialIndexNode{0, static_cast<uint32_t>(triangles.size())});
  for (uint32_t i = 0; i < triangles.size(); ++i) index.top->items.push_back(i);
  const double bound[6] = {lower.x, lower.y, lower.z, upper.x, upper.y, upper.z};
  std::copy(bound, bound + 6, index.rootBound);
  index.triangles = triangles.data();
  return index;
}

// The eye at the origin, every vertex inside [MARGIN, 8 - MARGIN] and one triangle reaching the
// far corner make the root cell exactly [0, 8]^3, so every middle plane is a short binary number.
inline constexpr Vector3f BOX_EYE{0, 0, 0};
inline const Triangle BOX_CORNER = triangleOf({8 - MARGIN, 8 - MARGIN, 8 - MARGIN},
                                       {7.5, 8 - MARGIN, 8 - MARGIN}, {8 - MARGIN, 7.5, 8 - MARGIN});

// Small triangles around (6, 6, 6), all inside sub-cell 7 of the box, to make the root branch.
inline void addBoxFillers(std::vector<Triangle>& triangles, int count) {
  for (int i = 0; i < count; ++i) {
    const double z = 5.0 + 0.25 * i;
    triangles.push_back(triangleOf({5.5, 5.5, z}, {6.5, 5.5, z}, {6.0, 6.5, z}));
  }
}
