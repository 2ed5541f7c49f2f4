// The walk: cells in order along the ray, against a loop over every triangle, and every way of
// walking the index against the plain one (the same triangle and the same bits of the hit
// position on every ray, on scenes made to catch a memo or a wide test that drifts).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

#include "scene/spatial_index.h"
#include "scene/spatial_index_fixture.h"
#include "scene/test_geometry.h"

namespace {

const SpatialIndexWalk OTHER_WALKS[] = {SPATIAL_INDEX_WALK_DEFAULT, SPATIAL_INDEX_WALK_WIDE_REMEMBERED,
                                        SPATIAL_INDEX_WALK_NARROW_REMEMBERED};

struct Tally {
  int rays = 0;
  int hits = 0;
};

bool isSameBits(Vector3f a, Vector3f b) {
  return std::bit_cast<uint64_t>(a.x) == std::bit_cast<uint64_t>(b.x) &&
         std::bit_cast<uint64_t>(a.y) == std::bit_cast<uint64_t>(b.y) &&
         std::bit_cast<uint64_t>(a.z) == std::bit_cast<uint64_t>(b.z);
}

void expectSameAnswers(const SpatialIndex& index, const std::vector<Triangle>& triangles, Vector3f origin,
                       Vector3f direction, const Triangle* lastHit, Tally& tally) {
  Vector3f plainPosition = UNTOUCHED;
  const Triangle* plain =
      SpatialIndexIntersectionBy(SPATIAL_INDEX_WALK_PLAIN, index, origin, direction, lastHit, plainPosition);
  ++tally.rays;
  tally.hits += plain != nullptr ? 1 : 0;
  for (const SpatialIndexWalk walk : OTHER_WALKS) {
    Vector3f position = UNTOUCHED;
    const Triangle* hit = SpatialIndexIntersectionBy(walk, index, origin, direction, lastHit, position);
    ASSERT_EQ(hit, plain) << "walk " << walk << ": triangle " << (hit != nullptr ? hit - triangles.data() : -1)
                          << " instead of " << (plain != nullptr ? plain - triangles.data() : -1)
                          << std::hexfloat << ", origin (" << origin.x << ", " << origin.y << ", "
                          << origin.z << ") direction (" << direction.x << ", " << direction.y << ", "
                          << direction.z << ")";
    ASSERT_TRUE(isSameBits(position, plainPosition)) << "walk " << walk;
  }
}

// How many leaf entries the tree holds in all: above the triangle count when triangles are
// referenced by several leaves.
size_t leafReferences(const SpatialIndex& index) {
  size_t references = 0;
  for (const SpatialIndexNode& node : index.top->nodes) {
    if (!SpatialIndexIsBranch(node) && !SpatialIndexIsStub(node)) {
      references += static_cast<size_t>(SpatialIndexEntryCount(node));
    }
  }
  return references;
}

// Rays from anywhere in the box, rays aimed at points on triangles and rays leaving triangles.
void crossCheckRays(const std::vector<Triangle>& triangles, uint32_t seed, int count) {
  const SpatialIndex index = build(triangles, {0, 0, 0});
  ASSERT_GT(leafReferences(index), 3 * triangles.size()) << "triangles should lie in several leaves";
  Generator random{std::mt19937(seed)};
  Tally tally;
  for (int i = 0; i < count; ++i) {
    const Vector3f origin = random.pointIn({0, 0, 0}, {8, 8, 8});
    const Triangle& target = triangles[static_cast<size_t>(random.below(static_cast<int>(triangles.size())))];
    const Vector3f direction = i % 3 == 0 ? random.unitDirection() : Vector3fUnitized(random.pointOn(target) - origin);
    expectSameAnswers(index, triangles, origin, direction, nullptr, tally);
    const Triangle& from = triangles[static_cast<size_t>(random.below(static_cast<int>(triangles.size())))];
    expectSameAnswers(index, triangles, random.pointOn(from), random.unitDirection(), &from, tally);
  }
  EXPECT_GT(tally.hits, tally.rays / 3);
}

std::vector<Triangle> largeAndSmall(Generator& random) {
  std::vector<Triangle> triangles = {BOX_CORNER};
  for (int i = 0; i < 60; ++i) triangles.push_back(random.triangleNear({1, 1, 1}, {7, 7, 7}, 2.5f));
  for (int i = 0; i < 1500; ++i) triangles.push_back(random.triangleNear({0.5f, 0.5f, 0.5f}, {7.5f, 7.5f, 7.5f}, 0.15f));
  return triangles;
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
                Vector3f origin, Vector3f direction, const Triangle* lastHit, Tally& tally) {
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
  Tally tally;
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

TEST(SpatialIndexWalk, LargeTrianglesInManyLeavesGiveThePlainAnswer) {
  // Large triangles cross many cells among small ones: a ray meets them again in leaf after leaf,
  // and a query tests far more triangles than the memo holds, so its slots are reused.
  Generator random{std::mt19937(41)};
  crossCheckRays(largeAndSmall(random), 42, 2500);
}

TEST(SpatialIndexWalk, TiesAtEqualDistanceGoTheSameWay) {
  // Equal distances in one leaf and across leaves. Each shape comes twice, as two records, and
  // once more doubled about its first vertex: on short binary coordinates every step of the test
  // scales by a power of two, so wherever the ray hits the shape it hits the double at the same
  // distance, and the double reaches into leaves the shape does not (where it is remembered first).
  Generator random{std::mt19937(43)};
  std::vector<Triangle> triangles = {BOX_CORNER};
  std::vector<size_t> shapes;
  const auto shortBinary = [&random](int low, int high, double unit) {
    return unit * (low + random.below(high - low));
  };
  for (int i = 0; i < 300; ++i) {
    const Vector3f v0{shortBinary(16, 112, 1.0 / 16), shortBinary(16, 112, 1.0 / 16), shortBinary(16, 112, 1.0 / 16)};
    const Vector3f e1{shortBinary(-64, 64, 1.0 / 64), shortBinary(-64, 64, 1.0 / 64), shortBinary(-64, 64, 1.0 / 64)};
    const Vector3f e2{shortBinary(-64, 64, 1.0 / 64), shortBinary(-64, 64, 1.0 / 64), shortBinary(-64, 64, 1.0 / 64)};
    const Triangle shape = triangleOf(v0, v0 + e1, v0 + e2);
    const Triangle doubled = triangleOf(v0, v0 + e1 * 2.0, v0 + e2 * 2.0);
    // The double before or after the shape, so that either comes first in the leaves.
    if (i % 2 == 0) triangles.push_back(doubled);
    shapes.push_back(triangles.size());
    triangles.push_back(shape);
    triangles.push_back(shape);
    if (i % 2 == 1) triangles.push_back(doubled);
  }
  const SpatialIndex index = build(triangles, {0, 0, 0});
  Tally tally;
  for (int i = 0; i < 4000; ++i) {
    const Triangle& target = triangles[shapes[static_cast<size_t>(random.below(static_cast<int>(shapes.size())))]];
    const Vector3f origin = random.pointIn({0, 0, 0}, {8, 8, 8});
    expectSameAnswers(index, triangles, origin, Vector3fUnitized(random.pointOn(target) - origin), nullptr, tally);
  }
  EXPECT_GT(tally.hits, tally.rays / 2);
}

TEST(SpatialIndexWalk, HitsJustOutsideAWidenedCellGiveThePlainAnswer) {
  // Walls across the middle planes z = 2, 4 and 6 are referenced on both sides of them. Rays
  // climbing in z hit them within a few units in the last place of z = middle + margin, the
  // widened face of the cell below: the hit there is accepted or left to the cell above.
  const double walls[] = {1.5, 3.25, 5.0, 6.75};
  std::vector<Triangle> triangles = {BOX_CORNER};
  Generator random{std::mt19937(44)};
  for (int i = 0; i < 120; ++i) triangles.push_back(random.triangleNear({0.5f, 0.5f, 0.5f}, {7.5f, 7.5f, 7.5f}, 0.2f));
  for (const double x : walls) {
    for (const double middle : {2.0, 4.0, 6.0}) {
      triangles.push_back(triangleOf({x, 0.5, middle - 1.5}, {x, 7.5, middle - 1.5}, {x, 4.0, middle + 1.5}));
    }
  }
  const SpatialIndex index = build(triangles, {0, 0, 0});
  Tally tally;
  for (int i = 0; i < 4000; ++i) {
    const double x = walls[random.below(4)];
    const double middle = 2.0 * (1 + random.below(3));
    const double side = random.below(2) == 0 ? MARGIN : -MARGIN;
    double z = middle + side;
    for (int step = random.below(9) - 4; step != 0; step += step > 0 ? -1 : 1) {
      z = std::nextafter(z, step > 0 ? 9.0 : -1.0);
    }
    const Vector3f aim{x, static_cast<double>(random.between(2.0f, 6.0f)), z};
    const Vector3f direction = Vector3fUnitized({random.between(-0.3f, 0.3f), random.between(-0.3f, 0.3f), 1.0});
    const Vector3f origin = aim - direction * static_cast<double>(random.between(0.1f, 1.2f));
    expectSameAnswers(index, triangles, origin, direction, nullptr, tally);
  }
  EXPECT_GT(tally.hits, tally.rays / 2);
}

TEST(SpatialIndexWalk, NegativeZeroDirectionsGiveThePlainAnswer) {
  // A -0 component steers the walk into sub-cells the ray never enters; every walk must do the
  // same there.
  Generator random{std::mt19937(45)};
  const std::vector<Triangle> triangles = largeAndSmall(random);
  const SpatialIndex index = build(triangles, {0, 0, 0});
  Tally tally;
  for (int i = 0; i < 3000; ++i) {
    const Vector3f origin = random.pointIn({0, 0, 0}, {8, 8, 8});
    Vector3f direction = random.unitDirection();
    const int zeros = 1 + random.below(2);
    const int first = random.below(3);
    for (int k = 0; k < zeros; ++k) {
      const int axis = (first + k) % 3;
      const double zero = random.below(2) == 0 ? -0.0 : 0.0;
      (axis == 0 ? direction.x : axis == 1 ? direction.y : direction.z) = zero;
    }
    expectSameAnswers(index, triangles, origin, Vector3fUnitized(direction), nullptr, tally);
  }
  EXPECT_GT(tally.hits, tally.rays / 6);
}

TEST(SpatialIndexWalk, DeepTreesAndLongLeavesGiveThePlainAnswer) {
  // Fans and clusters: leaves of many entries (kept as runs, too) at the bottom of deep trees.
  for (const SceneFixture& scene : deepScenes()) {
    SCOPED_TRACE(scene.name);
    const SpatialIndex index = build(scene.triangles, scene.eye);
    const double* bound = index.rootBound;
    Generator random{std::mt19937(46)};
    Tally tally;
    for (int i = 0; i < 2000; ++i) {
      const Vector3f origin = random.pointIn({bound[0], bound[1], bound[2]}, {bound[3], bound[4], bound[5]});
      const Triangle& target =
          scene.triangles[static_cast<size_t>(random.below(static_cast<int>(scene.triangles.size())))];
      expectSameAnswers(index, scene.triangles, origin, Vector3fUnitized(random.pointOn(target) - origin), nullptr,
                        tally);
      expectSameAnswers(index, scene.triangles, random.pointOn(target), random.unitDirection(), &target, tally);
    }
    EXPECT_GT(tally.hits, tally.rays / 3);
  }
}

// ---------------------------------------------------------------- cells along the ray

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
  Tally tally;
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
