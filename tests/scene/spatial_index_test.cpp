#include "scene/spatial_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "scene/test_geometry.h"

namespace {

constexpr double MARGIN = 0.0009765625;
constexpr Vector3f UNTOUCHED{-777.0, -777.0, -777.0};

// Coordinates given along one axis and the two others, for cases repeated on every axis.
Vector3f alongAxis(int axis, double along, double first, double second) {
  if (axis == 0) return {along, first, second};
  if (axis == 1) return {second, along, first};
  return {first, second, along};
}

double component(Vector3f v, int axis) { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

void expectSameVector(Vector3f actual, Vector3f expected) {
  EXPECT_EQ(actual.x, expected.x);
  EXPECT_EQ(actual.y, expected.y);
  EXPECT_EQ(actual.z, expected.z);
}

void expectBound(const double bound[6], Vector3f lower, Vector3f upper) {
  expectSameVector({bound[0], bound[1], bound[2]}, lower);
  expectSameVector({bound[3], bound[4], bound[5]}, upper);
}

SpatialIndex build(const std::vector<Triangle>& triangles, Vector3f eye) {
  FailureContext failure;
  return SpatialIndexCreate(eye, triangles.data(), static_cast<int32_t>(triangles.size()), failure);
}

// A node together with its cell, which the nodes do not store: the root's is the index's, a
// child's is its parent's split at the middle.
struct Cell {
  const SpatialIndexNode* node;  // nullptr when the sub-cell received no triangle
  double bound[6];
};

Cell rootOf(const SpatialIndex& index) {
  Cell root{&index.top->nodes[0], {}};
  std::copy(index.rootBound, index.rootBound + 6, root.bound);
  return root;
}

Cell childOf(const SpatialIndex& index, const Cell& branch, int subCell) {
  Cell child{nullptr, {}};
  SpatialIndexSubCellBound(branch.bound, subCell, child.bound);
  if (branch.node == nullptr || !SpatialIndexIsBranch(*branch.node)) {
    ADD_FAILURE() << "only a branch has children";
    return child;
  }
  child.node = SpatialIndexChild(*index.top, *branch.node, subCell);
  return child;
}

std::vector<uint32_t> itemsOf(const SpatialIndex& index, const SpatialIndexNode& leaf) {
  EXPECT_FALSE(SpatialIndexIsBranch(leaf)) << "only a leaf has items";
  std::vector<uint32_t> items(static_cast<size_t>(SpatialIndexEntryCount(leaf)));
  SpatialIndexListDecode(index.top->items.data() + leaf.first, SpatialIndexIsRuns(leaf),
                         static_cast<uint32_t>(items.size()), items.data());
  return items;
}

std::vector<uint32_t> reversed(std::vector<uint32_t> items) { return {items.rbegin(), items.rend()}; }

int depthOf(const SpatialIndex& index, const SpatialIndexNode& node) {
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
void expectWellFormed(const SpatialIndex& index, size_t trianglesCount) {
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
SpatialIndex leafIndex(const std::vector<Triangle>& triangles, Vector3f lower, Vector3f upper) {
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
constexpr Vector3f BOX_EYE{0, 0, 0};
const Triangle BOX_CORNER = triangleOf({8 - MARGIN, 8 - MARGIN, 8 - MARGIN},
                                       {7.5, 8 - MARGIN, 8 - MARGIN}, {8 - MARGIN, 7.5, 8 - MARGIN});

// Small triangles around (6, 6, 6), all inside sub-cell 7 of the box, to make the root branch.
void addBoxFillers(std::vector<Triangle>& triangles, int count) {
  for (int i = 0; i < count; ++i) {
    const double z = 5.0 + 0.25 * i;
    triangles.push_back(triangleOf({5.5, 5.5, z}, {6.5, 5.5, z}, {6.0, 6.5, z}));
  }
}

// ---- brute force

struct Nearest {
  int32_t triangle;  // -1 for none
  double distance;
};

Nearest bruteNearest(const std::vector<Triangle>& triangles, Vector3f origin, Vector3f direction,
                     const Triangle* lastHit) {
  Nearest nearest{-1, DBL_MAX};
  for (size_t i = 0; i < triangles.size(); ++i) {
    if (&triangles[i] == lastHit) continue;
    double distance;
    if (TriangleIntersection(triangles[i], origin, direction, distance) &&
        distance < nearest.distance) {
      nearest = {static_cast<int32_t>(i), distance};
    }
  }
  return nearest;
}

// Exact coordinates of a failing ray, printed only when an expectation fails.
struct RayText {
  Vector3f origin;
  Vector3f direction;
};

std::ostream& operator<<(std::ostream& out, const RayText& ray) {
  return out << std::hexfloat << "origin (" << ray.origin.x << ", " << ray.origin.y << ", "
             << ray.origin.z << ") direction (" << ray.direction.x << ", " << ray.direction.y
             << ", " << ray.direction.z << ")" << std::defaultfloat;
}

struct CrossCheck {
  int rays = 0;
  int hits = 0;
};

// The octree's answer must be the brute-force nearest hit: the same triangle, or another one hit
// at exactly the same distance (which of two tied triangles wins depends on the leaf order).
//
// Why the walk cannot do worse although a leaf accepts only hits within its cell widened by
// MARGIN and the walk stops at the first child with a hit: let the nearest hit be on triangle N
// at point h. The walk visits the cells along the ray in order from the origin (inside the root
// cell, so the ray is covered from its start). h lies on N, so N's bound, and with it every cell
// whose widened box holds h, contains N: the cell containing h references N. A leaf visited
// before that cell would have to accept a farther hit h' within its widened box; the ray from
// that leaf's entry point to h' runs inside the (convex) widened box and passes h, so h is in the
// box too, N is referenced there and is accepted as the nearer one. The margin also absorbs the
// rounding of the cell positions where the walk crosses from one sub-cell to the next.
// This holds for directions without negative-zero components (see
// NegativeZeroDirectionComponentEndsTheBranchWalk).
void crossCheck(const SpatialIndex& index, const std::vector<Triangle>& triangles,
                Vector3f origin, Vector3f direction, const Triangle* lastHit, CrossCheck& tally) {
  const Nearest expected = bruteNearest(triangles, origin, direction, lastHit);
  Vector3f hitPosition = UNTOUCHED;
  const Triangle* hit = SpatialIndexIntersection(index, origin, direction, lastHit, hitPosition);
  ++tally.rays;
  const RayText ray{origin, direction};
  if (expected.triangle < 0) {
    EXPECT_EQ(hit, nullptr) << ray;
    expectSameVector(hitPosition, UNTOUCHED);
    return;
  }
  ++tally.hits;
  ASSERT_NE(hit, nullptr) << ray << " should hit triangle " << expected.triangle;
  EXPECT_NE(hit, lastHit);
  double distance;
  ASSERT_TRUE(TriangleIntersection(*hit, origin, direction, distance));
  if (hit != &triangles[static_cast<size_t>(expected.triangle)]) {
    EXPECT_EQ(distance, expected.distance)
        << ray << ": got triangle " << (hit - triangles.data()) << ", nearest is "
        << expected.triangle;
  }
  expectSameVector(hitPosition, direction * distance + origin);
}

const Triangle& randomTriangle(Generator& random, const std::vector<Triangle>& triangles) {
  return triangles[static_cast<size_t>(random.below(static_cast<int>(triangles.size())))];
}

void crossCheckRandomRays(const std::vector<Triangle>& triangles, Vector3f eye, uint32_t seed) {
  const SpatialIndex index = build(triangles, eye);
  ASSERT_GE(depthOf(index, index.top->nodes[0]), 5) << "the scene should branch several levels";
  expectWellFormed(index, triangles.size());
  const double* bound = index.rootBound;
  const Vector3f lower{bound[0], bound[1], bound[2]};
  const Vector3f upper{bound[3], bound[4], bound[5]};
  Generator random{std::mt19937(seed)};
  CrossCheck tally;
  for (int i = 0; i < 3000; ++i) {
    const Vector3f origin = random.pointIn(lower, upper);
    crossCheck(index, triangles, origin, random.unitDirection(), nullptr, tally);
  }
  // Rays aimed at a point on some triangle, so that the crowded cells are reached too.
  for (int i = 0; i < 2000; ++i) {
    const Vector3f origin = random.pointIn(lower, upper);
    const Triangle& target = randomTriangle(random, triangles);
    crossCheck(index, triangles, origin, Vector3fUnitized(random.pointOn(target) - origin), nullptr,
               tally);
  }
  // Rays leaving a triangle, as bounce and shadow rays do.
  for (int i = 0; i < 2000; ++i) {
    const Triangle& from = randomTriangle(random, triangles);
    crossCheck(index, triangles, random.pointOn(from), random.unitDirection(), &from, tally);
  }
  EXPECT_GT(tally.hits, tally.rays / 3) << "too few rays hit to show much";
}

}  // namespace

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

// ---------------------------------------------------------------- traversal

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

TEST(SpatialIndexIntersection, HitOutsideTheFirstLeafIsFoundInTheLeafThatHoldsIt) {
  // The slanted triangle reaches into sub-cell 0 but the ray meets it at x = 14/3, in sub-cell 1;
  // there the upright triangle at x = 4.25 is nearer. Were sub-cell 0 to take the slanted hit,
  // the walk would stop with the wrong triangle.
  std::vector<Triangle> triangles = {
      triangleOf({5, 0.5, 0.5}, {5, 0.5, 3.5}, {3, 3.5, 2}),
      triangleOf({4.25, 0.25, 0.5}, {4.25, 3, 2}, {4.25, 0.25, 3.5}),
      BOX_CORNER,
  };
  addBoxFillers(triangles, 6);
  const SpatialIndex index = build(triangles, BOX_EYE);
  const Cell root = rootOf(index);
  ASSERT_TRUE(SpatialIndexIsBranch(*root.node));
  const SpatialIndexNode* first = childOf(index, root, 0).node;
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(itemsOf(index, *first), (std::vector<uint32_t>{0}));

  Vector3f hitPosition = UNTOUCHED;
  EXPECT_EQ(SpatialIndexIntersection(index, {1, 1, 2}, {1, 0, 0}, nullptr, hitPosition),
            &triangles[1]);
  EXPECT_NEAR(hitPosition.x, 4.25, 1e-12);
  // Without the upright triangle in the way, the slanted one is found in sub-cell 1.
  EXPECT_EQ(SpatialIndexIntersection(index, {1, 1, 2}, {1, 0, 0}, &triangles[1], hitPosition),
            &triangles[0]);
  EXPECT_GT(hitPosition.x, 4.0 + MARGIN);
}

TEST(SpatialIndexIntersection, NegativeZeroDirectionComponentEndsTheBranchWalk) {
  // Along +z from sub-cell 0 (empty) to a wall in sub-cell 4. With +0 in x and y those steps are
  // +infinity and z stays the exit axis. A -0 is not negative, but dividing by it gives
  // -infinity: that axis becomes the exit axis and the ray "leaves" the root after the sub-cells
  // beside its first one, so the wall is not found. This is how the walk is defined, so here the
  // octree and a plain loop over the triangles legitimately disagree.
  std::vector<Triangle> triangles = {triangleOf({1, 1, 6}, {3, 1, 6}, {2, 3, 6}), BOX_CORNER};
  addBoxFillers(triangles, 7);
  const SpatialIndex index = build(triangles, BOX_EYE);
  ASSERT_TRUE(SpatialIndexIsBranch(index.top->nodes[0]));
  ASSERT_EQ(childOf(index, rootOf(index), 0).node, nullptr);

  struct AxisCase {
    Vector3f origin;
    Vector3f direction;
    bool found;
  };
  const AxisCase cases[] = {
      {{2, 1.5, 1}, {0, 0, 1}, true},
      {{2, 1.5, 1}, {-0.0, 0, 1}, false},
      {{2, 1.5, 1}, {0, -0.0, 1}, false},
      {{2, 1.5, 1}, {-0.0, -0.0, 1}, false},
      // Starting in the wall's own sub-cell, the first sub-cell is walked before anything else.
      {{2, 1.5, 4.5}, {-0.0, -0.0, 1}, true},
      {{2, 1.5, 7}, {0, 0, -1}, true},
      {{2, 1.5, 7}, {-0.0, 0, -1}, true},
  };
  for (const AxisCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "origin z " << c.origin.z << " direction ("
                                    << (std::signbit(c.direction.x) ? "-0" : "0") << ", "
                                    << (std::signbit(c.direction.y) ? "-0" : "0") << ", "
                                    << c.direction.z << ")");
    Vector3f hitPosition = UNTOUCHED;
    const Triangle* hit =
        SpatialIndexIntersection(index, c.origin, c.direction, nullptr, hitPosition);
    if (c.found) {
      EXPECT_EQ(hit, &triangles[0]);
      expectSameVector(hitPosition, {2, 1.5, 6});
    } else {
      EXPECT_EQ(hit, nullptr);
      expectSameVector(hitPosition, UNTOUCHED);
    }
  }
}

// ---------------------------------------------------------------- against brute force

TEST(SpatialIndexIntersection, AgreesWithBruteForceOnRandomScenes) {
  // Each scene: groups of random triangles, each drawn around centres in a box.
  struct Group {
    int count;
    Vector3f low;
    Vector3f high;
    float size;
  };
  const struct {
    const char* name;
    uint32_t seed;
    std::vector<Group> groups;
    Vector3f eye;
  } scenes[] = {
      {"scattered small triangles, eye outside them", 1, {{400, {0, 0, 0}, {1, 1, 1}, 0.15f}}, {0.5, 0.5, -0.5}},
      {"small and large triangles mixed",
       2,
       {{200, {0, 0, 0}, {1, 1, 1}, 0.1f}, {40, {0, 0, 0}, {1, 1, 1}, 0.5f}},
       {0.2f, 1.3f, 0.4f}},
      // Cells around the cluster fall below 1/256 and end as crowded leaves.
      {"a dense cluster of tiny triangles",
       3,
       {{150, {0.40f, 0.40f, 0.40f}, {0.42f, 0.42f, 0.42f}, 0.003f}, {150, {0, 0, 0}, {1, 1, 1}, 0.15f}},
       {0.5, 0.5, 0.5}},
  };
  for (const auto& scene : scenes) {
    SCOPED_TRACE(scene.name);
    Generator random{std::mt19937(scene.seed)};
    std::vector<Triangle> triangles;
    for (const Group& group : scene.groups) {
      for (int i = 0; i < group.count; ++i) {
        triangles.push_back(random.triangleNear(group.low, group.high, group.size));
      }
    }
    crossCheckRandomRays(triangles, scene.eye, 10 + scene.seed);
  }
}

TEST(SpatialIndexIntersection, AgreesWithBruteForceOnMiddlePlanesAndAxisRays) {
  // Triangles lying exactly on middle planes of the first four levels of the [0, 8]^3 box; rays
  // along the axes (zero components positive) and along diagonals through points where middle
  // planes cross, so that exit steps tie; origins on middle planes.
  Generator random{std::mt19937(4)};
  std::vector<Triangle> triangles = {BOX_CORNER};
  for (int i = 0; i < 600; ++i) {
    const int axis = random.below(3);
    const double plane = 0.5 * (1 + random.below(15));
    const float u = random.between(0.8f, 7.2f);
    const float v = random.between(0.8f, 7.2f);
    Vector3f vertices[3];
    for (Vector3f& vertex : vertices) {
      const float first = u + random.between(-0.7f, 0.7f);
      const float second = v + random.between(-0.7f, 0.7f);
      vertex = alongAxis(axis, plane, first, second);
    }
    triangles.push_back(triangleOf(vertices[0], vertices[1], vertices[2]));
  }
  const SpatialIndex index = build(triangles, BOX_EYE);
  expectBound(index.rootBound, {0, 0, 0}, {8, 8, 8});
  ASSERT_GE(depthOf(index, index.top->nodes[0]), 5);
  expectWellFormed(index, triangles.size());

  // A coordinate on a middle plane of levels 0 to 4 (or the lower face 0), or anywhere inside.
  // The upper faces are left out: no triangle can be hit from there along them anyway.
  const auto coordinate = [&random] {
    return random.below(2) == 0 ? 0.25 * random.below(32) : static_cast<double>(random.between(0, 8));
  };
  CrossCheck tally;
  for (int i = 0; i < 3000; ++i) {
    const Vector3f origin{coordinate(), coordinate(), coordinate()};
    const int axis = random.below(3);
    const Vector3f direction = alongAxis(axis, random.below(2) == 0 ? -1 : 1, 0, 0);
    crossCheck(index, triangles, origin, direction, nullptr, tally);
  }
  for (int i = 0; i < 3000; ++i) {
    const Vector3f corner{0.25 * (1 + random.below(31)), 0.25 * (1 + random.below(31)),
                          0.25 * (1 + random.below(31))};
    const Vector3f signs{random.below(2) == 0 ? -1.0 : 1.0, random.below(2) == 0 ? -1.0 : 1.0,
                         random.below(3) == 0 ? 0.0 : (random.below(2) == 0 ? -1.0 : 1.0)};
    const double back = 0.015625 * (1 + random.below(64));
    Vector3f origin = corner - signs * back;
    if (origin.x < 0 || origin.y < 0 || origin.z < 0 || origin.x >= 8 || origin.y >= 8 ||
        origin.z >= 8) {
      origin = corner;
    }
    crossCheck(index, triangles, origin, Vector3fUnitized(signs), nullptr, tally);
  }
  for (int i = 0; i < 1000; ++i) {
    const Triangle& from = randomTriangle(random, triangles);
    crossCheck(index, triangles, random.pointOn(from), random.unitDirection(), &from, tally);
  }
  EXPECT_GT(tally.hits, tally.rays / 4);
}

TEST(SpatialIndexIntersection, AgreesWithBruteForceOnAFanWhoseLeavesAreRuns) {
  // Around a fan's hub the leaves hold long lists of consecutive wedges, which are kept as runs
  // and read back from their ends.
  const std::vector<Triangle> fan = fanOf(40, 8);
  const SpatialIndex index = build(fan, {0, 1, -1});
  size_t runLeaves = 0;
  for (const SpatialIndexNode& node : index.top->nodes) {
    if (!SpatialIndexIsBranch(node) && SpatialIndexIsRuns(node)) ++runLeaves;
  }
  ASSERT_GT(runLeaves, 0u);
  crossCheckRandomRays(fan, {0, 1, -1}, 14);
}
