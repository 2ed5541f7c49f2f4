// A leaf's acceptance (scene/spatial_index_leaf.h): the last hit, ties in the leaf's order, and
// its cell widened by the margin.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scene/spatial_index_fixture.h"

TEST(SpatialIndexIntersection, EmptyRootLeafFindsNothing) {
  const SpatialIndex index = build({}, {0, 0, 0});
  Vector3f hitPosition = UNTOUCHED;
  EXPECT_EQ(SpatialIndexIntersection(index, {0, 0, 0}, {0, 0, 1}, nullptr, hitPosition), nullptr);
  expectSameVector(hitPosition, UNTOUCHED);
}

TEST(SpatialIndexIntersection, LastHitIsNeverReported) {
  // The same geometry twice: exclusion goes by record, not by place.
  const Triangle wall = triangleOf({-1, -1, 2}, {3, -1, 2}, {-1, 3, 2});
  const std::vector<Triangle> one = {wall};
  const std::vector<Triangle> twins = {wall, wall};
  const SpatialIndex alone = build(one, {0, 0, 0});
  const SpatialIndex pair = build(twins, {0, 0, 0});
  const Vector3f origin{0.5, 0.5, 0};
  const Vector3f up{0, 0, 1};

  Vector3f hitPosition = UNTOUCHED;
  EXPECT_EQ(SpatialIndexIntersection(alone, origin, up, nullptr, hitPosition), &one[0]);
  expectSameVector(hitPosition, {0.5, 0.5, 2});
  hitPosition = UNTOUCHED;
  EXPECT_EQ(SpatialIndexIntersection(alone, origin, up, &one[0], hitPosition), nullptr);
  expectSameVector(hitPosition, UNTOUCHED);
  EXPECT_EQ(SpatialIndexIntersection(pair, origin, up, &twins[1], hitPosition), &twins[0]);
  EXPECT_EQ(SpatialIndexIntersection(pair, origin, up, &twins[0], hitPosition), &twins[1]);
}

TEST(SpatialIndexIntersection, EqualDistancesInALeafGoToTheHigherEntry) {
  // The root leaf keeps triangle order, so the last of the coincident triangles wins. A child
  // leaf holds its items reversed, so there the first triangle wins.
  {
    const Triangle wall = triangleOf({-1, -1, 2}, {3, -1, 2}, {-1, 3, 2});
    const std::vector<Triangle> triangles = {wall, wall, wall};
    const SpatialIndex index = build(triangles, {0, 0, 0});
    ASSERT_FALSE(SpatialIndexIsBranch(index.top->nodes[0]));
    Vector3f hitPosition = UNTOUCHED;
    EXPECT_EQ(SpatialIndexIntersection(index, {0.5, 0.5, 0}, {0, 0, 1}, nullptr, hitPosition),
              &triangles[2]);
  }
  {
    const Triangle wall = triangleOf({1, 1, 2}, {3, 1, 2}, {1, 3, 2});  // inside sub-cell 0
    std::vector<Triangle> triangles = {wall, wall, BOX_CORNER};
    addBoxFillers(triangles, 6);
    const SpatialIndex index = build(triangles, BOX_EYE);
    ASSERT_TRUE(SpatialIndexIsBranch(index.top->nodes[0]));
    const SpatialIndexNode* leaf = childOf(index, rootOf(index), 0).node;
    ASSERT_NE(leaf, nullptr);
    ASSERT_EQ(itemsOf(index, *leaf), (std::vector<uint32_t>{1, 0}));
    Vector3f hitPosition = UNTOUCHED;
    EXPECT_EQ(SpatialIndexIntersection(index, {1.5, 1.5, 0.5}, {0, 0, 1}, nullptr, hitPosition),
              &triangles[0]);
  }
}

TEST(SpatialIndexIntersection, LeafAcceptsHitsWithinItsCellWidenedByTheMargin) {
  // A leaf with the cell [0, 1]^3 and one wall across the ray from the centre, on every face: a
  // hit on the face or up to the margin beyond it counts, a hit further out does not.
  struct MarginCase {
    const char* name;
    double beyond;  // how far outside the face the hit lies
    bool accepted;
  };
  const MarginCase cases[] = {
      {"on the face", 0, true},
      {"one margin out", MARGIN, true},
      {"just beyond the margin", MARGIN + 0x1p-20, false},
  };
  for (const MarginCase& c : cases) {
    for (int axis = 0; axis < 3; ++axis) {
      for (int side = 0; side < 2; ++side) {
        SCOPED_TRACE(std::string(c.name) + " axis " + std::to_string(axis) +
                     (side == 0 ? " lower" : " upper"));
        const double wall = side == 0 ? -c.beyond : 1 + c.beyond;
        const std::vector<Triangle> triangles = {triangleOf(
            alongAxis(axis, wall, -1, -1), alongAxis(axis, wall, 3, -1), alongAxis(axis, wall, -1, 3))};
        const SpatialIndex index = leafIndex(triangles, {0, 0, 0}, {1, 1, 1});
        const Vector3f origin{0.5, 0.5, 0.5};
        const Vector3f direction = alongAxis(axis, side == 0 ? -1 : 1, 0, 0);
        double distance;
        ASSERT_TRUE(TriangleIntersection(triangles[0], origin, direction, distance));
        ASSERT_EQ(component(direction * distance + origin, axis), wall);

        Vector3f hitPosition = UNTOUCHED;
        const Triangle* hit =
            SpatialIndexIntersection(index, origin, direction, nullptr, hitPosition);
        if (c.accepted) {
          EXPECT_EQ(hit, &triangles[0]);
          expectSameVector(hitPosition, alongAxis(axis, wall, 0.5, 0.5));
        } else {
          EXPECT_EQ(hit, nullptr);
          expectSameVector(hitPosition, UNTOUCHED);
        }
      }
    }
  }
}

TEST(SpatialIndexIntersection, HitRejectedByTheCellLeavesTheNearestDistanceAlone) {
  // Tested first (last entry): a nearer hit outside the cell. It must not block the farther hit
  // inside the cell, which is then no longer "nearer" than anything accepted.
  const std::vector<Triangle> triangles = {
      triangleOf({0.5, -1, -1}, {0.5, 3, -1}, {0.5, -1, 3}),
      triangleOf({-0.5, -1, -1}, {-0.5, 3, -1}, {-0.5, -1, 3}),
  };
  const SpatialIndex index = leafIndex(triangles, {0, 0, 0}, {1, 1, 1});
  Vector3f hitPosition = UNTOUCHED;
  EXPECT_EQ(SpatialIndexIntersection(index, {-1, 0.5, 0.5}, {1, 0, 0}, nullptr, hitPosition),
            &triangles[0]);
  expectSameVector(hitPosition, {0.5, 0.5, 0.5});
}
