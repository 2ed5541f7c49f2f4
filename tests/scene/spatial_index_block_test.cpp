#include "scene/spatial_index_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scene/spatial_index.h"
#include "scene/test_geometry.h"

namespace {

// A leaf as the walk meets it: the sub-cells from the root down to it, and its triangles.
struct Leaf {
  std::string path;
  std::vector<uint32_t> items;
  bool operator==(const Leaf&) const = default;
};

std::vector<double> boundsOf(const std::vector<Triangle>& triangles) {
  std::vector<double> bounds(6 * triangles.size());
  for (size_t i = 0; i < triangles.size(); ++i) TriangleBound(triangles[i], &bounds[6 * i]);
  return bounds;
}

// Every leaf below node of block in sub-cell order; a stub is replaced by the block built from
// its list with the same limit, as the cache would build it.
void collectLeaves(const SpatialIndexBlock& block, const SpatialIndexNode& node,
                   const double bound[6], const std::vector<double>& bounds, size_t limitBytes,
                   const std::string& path, std::vector<Leaf>& leaves, int& stubsSeen) {
  if (SpatialIndexIsStub(node)) {
    ++stubsSeen;
    const SpatialIndexStub& stub = block.stubs[node.first];
    std::vector<uint32_t> list(stub.count);
    SpatialIndexListDecode(block.items.data() + stub.first, stub.isRuns != 0, stub.count, list.data());
    SpatialIndexBlock below;
    SpatialIndexBlockBuild(bounds.data(), bound, stub.level, list.data(), stub.count, limitBytes, below);
    ASSERT_FALSE(SpatialIndexIsStub(below.nodes[0])) << path << ": a block starts with its top split";
    collectLeaves(below, below.nodes[0], bound, bounds, limitBytes, path, leaves, stubsSeen);
    return;
  }
  if (!SpatialIndexIsBranch(node)) {
    std::vector<uint32_t> items(static_cast<size_t>(SpatialIndexEntryCount(node)));
    SpatialIndexListDecode(block.items.data() + node.first, SpatialIndexIsRuns(node),
                           static_cast<uint32_t>(items.size()), items.data());
    leaves.push_back({path, items});
    return;
  }
  for (int subCell = 0; subCell < 8; ++subCell) {
    if (const SpatialIndexNode* child = SpatialIndexChild(block, node, subCell)) {
      double childBound[6];
      SpatialIndexSubCellBound(bound, subCell, childBound);
      collectLeaves(block, *child, childBound, bounds, limitBytes, path + char('0' + subCell),
                    leaves, stubsSeen);
    }
  }
}

}  // namespace

TEST(SpatialIndexBlockBuild, BlocksCutShortExpandToTheLeavesOfTheWholeTree) {
  // The whole tree's leaves, in walk order, against the leaves reached through the stubs of
  // blocks cut short at several limits, down to one that lets only each block's top split.
  for (const SceneFixture& scene : deepScenes()) {
    FailureContext failure;
    const std::vector<double> bounds = boundsOf(scene.triangles);
    const int32_t count = static_cast<int32_t>(scene.triangles.size());
    const SpatialIndex whole =
        SpatialIndexCreate(scene.eye, scene.triangles.data(), count, failure, SPATIAL_INDEX_BUDGET_WHOLE);
    ASSERT_EQ(whole.top->stubs.size(), 0u);
    std::vector<Leaf> expected;
    int stubsSeen = 0;
    collectLeaves(*whole.top, whole.top->nodes[0], whole.rootBound, bounds, 0, "", expected, stubsSeen);
    const size_t wholeBytes = SpatialIndexBlockBytes(*whole.top);
    for (const size_t limit : {size_t{0}, wholeBytes / 64, wholeBytes / 8, wholeBytes / 2}) {
      SCOPED_TRACE(std::string(scene.name) + ", limit " + std::to_string(limit));
      const SpatialIndex cut =
          SpatialIndexCreate(scene.eye, scene.triangles.data(), count, failure, {limit, 0, limit});
      ASSERT_GT(cut.top->stubs.size(), 0u);
      ASSERT_NE(cut.cache, nullptr);
      std::vector<Leaf> leaves;
      stubsSeen = 0;
      collectLeaves(*cut.top, cut.top->nodes[0], cut.rootBound, bounds, limit, "", leaves, stubsSeen);
      EXPECT_GT(stubsSeen, 0);
      ASSERT_EQ(leaves.size(), expected.size());
      for (size_t i = 0; i < leaves.size(); ++i) {
        ASSERT_EQ(leaves[i], expected[i]) << "leaf " << i << " at " << expected[i].path;
      }
    }
  }
}

TEST(SpatialIndexBlockBuild, EqualListsAreKeptOnce) {
  // Around a fan's hub, siblings and cousins hold the same wedges in the same order: the leaves
  // refer to many times the items the block keeps, and still read their own lists (above).
  FailureContext failure;
  const std::vector<Triangle> fan = fanOf(40, 8);
  const SpatialIndex whole = SpatialIndexCreate({0, 1, -1}, fan.data(), 40, failure, SPATIAL_INDEX_BUDGET_WHOLE);
  size_t references = 0;
  for (const SpatialIndexNode& node : whole.top->nodes) {
    if (!SpatialIndexIsBranch(node)) references += static_cast<size_t>(SpatialIndexEntryCount(node));
  }
  EXPECT_GT(references, 5 * whole.top->items.size());
}
