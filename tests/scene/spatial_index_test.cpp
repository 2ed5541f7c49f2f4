#include "scene/spatial_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "scene/spatial_index_fixture.h"

// ---------------------------------------------------------------- construction

TEST(SpatialIndexCreate, EmptySceneIsALeafAtTheEye) {
  const SpatialIndex index = build({}, {1.5, -2.25, 3});
  ASSERT_EQ(index.top->nodes.size(), 1u);
  const SpatialIndexNode& root = index.top->nodes[0];
  EXPECT_FALSE(SpatialIndexIsBranch(root));
  EXPECT_EQ(SpatialIndexEntryCount(root), 0);
  expectBound(index.rootBound, {1.5, -2.25, 3}, {1.5, -2.25, 3});
}

TEST(SpatialIndexCreate, UpToEightTrianglesMakeARootLeafInTriangleOrder) {
  const Vector3f eye{-5, 9, 2};
  for (int count = 1; count <= 8; ++count) {
    SCOPED_TRACE(count);
    std::vector<Triangle> triangles;
    for (int i = 0; i < count; ++i) {
      triangles.push_back(triangleOf({0.5, 0, 0}, {1, 0, 0}, {0.5, 0.5, 0}));  // all alike
    }
    const SpatialIndex index = build(triangles, eye);
    ASSERT_EQ(index.top->nodes.size(), 1u);
    const SpatialIndexNode& root = index.top->nodes[0];
    EXPECT_FALSE(SpatialIndexIsBranch(root));
    std::vector<uint32_t> inOrder;
    for (int i = 0; i < count; ++i) inOrder.push_back(static_cast<uint32_t>(i));
    EXPECT_EQ(itemsOf(index, root), inOrder);
    // The eye decides the lower x and the upper y; the cube grows from the lower corner.
    const double size = 9 - (-MARGIN);
    expectBound(index.rootBound, {-5, -MARGIN, -MARGIN}, {-5 + size, 9, -MARGIN + size});
  }
}

TEST(SpatialIndexCreate, RootBoundBecomesACubeFromItsLowerCorner) {
  // Vertices spanning (0, 0, 0) to (4, 2, 1) and the eye at (1, 1, 2): before the cube step the
  // bound is (-m, -m, -m) to (4 + m, 2 + m, 2); the x extent 4 + 2m is the size.
  const std::vector<Triangle> triangles = {
      triangleOf({0, 0, 0}, {4, 0, 0}, {0, 2, 0}),
      triangleOf({4, 2, 1}, {0, 2, 1}, {4, 0, 1}),
  };
  const SpatialIndex index = build(triangles, {1, 1, 2});
  const double size = 4 + 2 * MARGIN;
  expectBound(index.rootBound, {-MARGIN, -MARGIN, -MARGIN},
              {4 + MARGIN, -MARGIN + size, -MARGIN + size});
  EXPECT_EQ(-MARGIN + size, 4 + MARGIN);
}

TEST(SpatialIndexCreate, SubCellsTouchingAFaceFromBelowTakeTheItem) {
  // On each axis in turn: A's bound ends exactly on the middle plane 4 (upper = 4), B's starts
  // exactly on it (lower = 4). The upper half's lower face is 4: A and B both go there. The lower
  // half's upper face is 4: A goes there (its upper 4 is not below the lower 0), B does not.
  for (int axis = 0; axis < 3; ++axis) {
    SCOPED_TRACE(axis);
    std::vector<Triangle> triangles = {
        triangleOf(alongAxis(axis, 1, 1, 1), alongAxis(axis, 4 - MARGIN, 1, 2),
                   alongAxis(axis, 1, 2, 1.5)),
        triangleOf(alongAxis(axis, 4 + MARGIN, 1, 1), alongAxis(axis, 5, 1, 2),
                   alongAxis(axis, 4 + MARGIN, 2, 1.5)),
        BOX_CORNER,
    };
    addBoxFillers(triangles, 6);
    const SpatialIndex index = build(triangles, BOX_EYE);
    const Cell root = rootOf(index);
    expectBound(root.bound, {0, 0, 0}, {8, 8, 8});
    ASSERT_TRUE(SpatialIndexIsBranch(*root.node));
    EXPECT_EQ(SpatialIndexEntryCount(*root.node), 8);
    EXPECT_EQ(index.top->nodes.size(), 4u);

    const int upper = 1 << axis;
    for (int s = 0; s < 8; ++s) {
      if (s != 0 && s != upper && s != 7) {
        EXPECT_EQ(childOf(index, root, s).node, nullptr) << s;
      }
    }
    const Cell lowerHalf = childOf(index, root, 0);
    const Cell upperHalf = childOf(index, root, upper);
    const Cell far = childOf(index, root, 7);
    ASSERT_TRUE(lowerHalf.node && upperHalf.node && far.node);
    // Each child's list is the parent's in reverse.
    EXPECT_EQ(itemsOf(index, *lowerHalf.node), (std::vector<uint32_t>{0}));
    EXPECT_EQ(itemsOf(index, *upperHalf.node), (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(itemsOf(index, *far.node), (std::vector<uint32_t>{8, 7, 6, 5, 4, 3, 2}));
    expectBound(lowerHalf.bound, {0, 0, 0}, {4, 4, 4});
    expectBound(upperHalf.bound, alongAxis(axis, 4, 0, 0), alongAxis(axis, 8, 4, 4));
    expectBound(far.bound, {4, 4, 4}, {8, 8, 8});
  }
}

TEST(SpatialIndexCreate, OnlyTheFirstSubCellHoldingEveryItemSubdividesFurther) {
  // Nine triangles whose bounds each hold the whole cell: every sub-cell receives all of them.
  // Sub-cell 7, the first one built, goes on with level + 1; 6 to 0 become leaves. Along
  // sub-cell 7 this stops at the first x extent below 1/256, or at level 43.
  struct ChainCase {
    const char* name;
    double size;   // the triangles span [0, size]: the root cell is [-m, size + m]^3
    int branches;  // branch nodes along sub-cell 7
  };
  const ChainCase cases[] = {
      // A root cell of 4: depth 10 has x extent exactly 1/256, which is not below it.
      {"extent exactly 1/256 still branches", 4 - 2 * MARGIN, 11},
      {"extent just below 1/256 stops", 4 - 4 * MARGIN, 10},
      {"level 43 stops", 68719476736.0 /* 2^36 */, 43},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    const double s = c.size;
    const std::vector<Triangle> triangles(9, triangleOf({0, 0, 0}, {s, s, 0}, {0, s, s}));
    const SpatialIndex index = build(triangles, {s / 2, s / 2, s / 2});
    expectBound(index.rootBound, {-MARGIN, -MARGIN, -MARGIN},
                {s + MARGIN, s + MARGIN, s + MARGIN});

    std::vector<uint32_t> items = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    Cell cell = rootOf(index);
    int branches = 0;
    while (SpatialIndexIsBranch(*cell.node)) {
      ++branches;
      items = reversed(items);
      for (int sub = 0; sub < 7; ++sub) {
        const Cell child = childOf(index, cell, sub);
        ASSERT_NE(child.node, nullptr);
        EXPECT_FALSE(SpatialIndexIsBranch(*child.node))
            << "depth " << branches << " sub-cell " << sub;
        EXPECT_EQ(itemsOf(index, *child.node), items);
      }
      cell = childOf(index, cell, 7);
      ASSERT_NE(cell.node, nullptr);
    }
    EXPECT_EQ(branches, c.branches);
    EXPECT_EQ(index.top->nodes.size(), static_cast<size_t>(1 + 8 * branches));
    EXPECT_EQ(itemsOf(index, *cell.node), items);
  }
}

TEST(SpatialIndexCreate, ASingleFullSubCellOtherThanSevenStillSubdivides) {
  // All nine triangles inside sub-cell 0: it is the only full sub-cell (fullCount 1), so its
  // child gets level + 1 and branches; the other sub-cells receive nothing and stay empty.
  std::vector<Triangle> triangles;
  for (int i = 0; i < 9; ++i) {
    const double z = 0.5 + 0.125 * i;
    triangles.push_back(triangleOf({0.5, 0.5, z}, {1.5, 0.5, z}, {0.5, 1.5, z}));
  }
  const SpatialIndex index = build(triangles, {8, 8, 8});
  const Cell root = rootOf(index);
  ASSERT_TRUE(SpatialIndexIsBranch(*root.node));
  for (int s = 1; s < 8; ++s) EXPECT_EQ(childOf(index, root, s).node, nullptr) << s;
  const Cell child = childOf(index, root, 0);
  ASSERT_NE(child.node, nullptr);
  EXPECT_TRUE(SpatialIndexIsBranch(*child.node));
}

TEST(SpatialIndexLayout, ChildrenLieSideBySideInSubCellOrder) {
  // A branch with children in sub-cells 1, 5 and 7 only, the first of them at nodes[3].
  SpatialIndexBlock block;
  const SpatialIndexNode branch{3, SPATIAL_INDEX_BRANCH | 0b10100010u};
  block.nodes.push_back(branch);
  for (uint32_t i = 0; i < 6; ++i) block.nodes.push_back(SpatialIndexNode{i, 0});
  EXPECT_TRUE(SpatialIndexIsBranch(branch));
  EXPECT_EQ(SpatialIndexEntryCount(branch), 8);
  for (int s = 0; s < 8; ++s) {
    const SpatialIndexNode* child = SpatialIndexChild(block, branch, s);
    if (s == 1) {
      EXPECT_EQ(child, &block.nodes[3]);
    } else if (s == 5) {
      EXPECT_EQ(child, &block.nodes[4]);
    } else if (s == 7) {
      EXPECT_EQ(child, &block.nodes[5]);
    } else {
      EXPECT_EQ(child, nullptr) << s;
    }
  }
  const SpatialIndexNode leaf{7, 5};
  EXPECT_FALSE(SpatialIndexIsBranch(leaf));
  EXPECT_EQ(SpatialIndexEntryCount(leaf), 5);
}

TEST(SpatialIndexLayout, SubCellBoundSplitsAtTheMiddle) {
  const double bound[6] = {-1, 2, 0.5, 3, 2.5, 8.5};
  for (int s = 0; s < 8; ++s) {
    SCOPED_TRACE(s);
    double sub[6];
    SpatialIndexSubCellBound(bound, s, sub);
    const Vector3f middle{1, 2.25, 4.5};
    const Vector3f lower{(s & 1) ? middle.x : -1, (s & 2) ? middle.y : 2, (s & 4) ? middle.z : 0.5};
    const Vector3f upper{(s & 1) ? 3 : middle.x, (s & 2) ? 2.5 : middle.y, (s & 4) ? 8.5 : middle.z};
    expectBound(sub, lower, upper);
  }
}
