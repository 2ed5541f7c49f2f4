// Every way of walking the index against the plain one: the same triangle and the same bits of
// the hit position on every ray, on scenes made to catch a memo or a wide test that drifts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "scene/spatial_index.h"
#include "scene/test_geometry.h"

namespace {

constexpr double MARGIN = 0.0009765625;
constexpr Vector3f UNTOUCHED{-777.0, -777.0, -777.0};
// With the eye at the origin and this triangle reaching the far corner, the root cell is [0, 8]^3.
const Triangle CORNER = triangleOf({8 - MARGIN, 8 - MARGIN, 8 - MARGIN}, {7.5, 8 - MARGIN, 8 - MARGIN},
                                   {8 - MARGIN, 7.5, 8 - MARGIN});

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

SpatialIndex build(const std::vector<Triangle>& triangles, Vector3f eye) {
  FailureContext failure;
  return SpatialIndexCreate(eye, triangles.data(), static_cast<int32_t>(triangles.size()), failure);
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
  std::vector<Triangle> triangles = {CORNER};
  for (int i = 0; i < 60; ++i) triangles.push_back(random.triangleNear({1, 1, 1}, {7, 7, 7}, 2.5f));
  for (int i = 0; i < 1500; ++i) triangles.push_back(random.triangleNear({0.5f, 0.5f, 0.5f}, {7.5f, 7.5f, 7.5f}, 0.15f));
  return triangles;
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
  std::vector<Triangle> triangles = {CORNER};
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
  std::vector<Triangle> triangles = {CORNER};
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
