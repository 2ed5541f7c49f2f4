#include "scene/spatial_bvh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "scene/spatial_bvh_parts.h"
#include "scene/spatial_index.h"
#include "scene/spatial_index_certified.h"
#include "scene/test_geometry.h"

namespace {

struct Ray {
  Vector3f origin;
  Vector3f direction;
  const Triangle* lastHit;
};

// The smallest test distance over every triangle but lastHit, and how many triangles report it.
struct Smallest {
  double distance = DBL_MAX;
  int count = 0;
};

Smallest bruteForce(const std::vector<Triangle>& triangles, const Ray& ray) {
  Smallest smallest;
  for (const Triangle& triangle : triangles) {
    if (&triangle == ray.lastHit) continue;
    double distance;
    if (!TriangleIntersection(triangle, ray.origin, ray.direction, distance) || !(distance < DBL_MAX)) continue;
    if (distance < smallest.distance) {
      smallest = {distance, 1};
    } else if (distance == smallest.distance) {
      ++smallest.count;
    }
  }
  return smallest;
}

struct Scene {
  std::string name;
  std::vector<Triangle> triangles;
  Vector3f eye;
};

Scene sceneOf(std::string name, std::vector<Triangle> triangles, Vector3f eye) {
  return Scene{std::move(name), std::move(triangles), eye};
}

// Scenes that stress the widening: huge triangles (beyond the boxed edge length and just within
// it), tiny ones below the determinant threshold, a fan whose wedges meet at one vertex, exact
// duplicates (ties), and magnitudes far from the origin.
std::vector<Scene> scenes() {
  Generator random{std::mt19937(77)};
  std::vector<Scene> all;
  std::vector<Triangle> scattered;
  for (int i = 0; i < 300; ++i) scattered.push_back(random.triangleNear({0, 0, 0}, {4, 4, 4}, 0.4f));
  all.push_back(sceneOf("scattered", scattered, {2, 2, -1}));

  // A vertex off the floats leaves the index without its compact copy: the hierarchy then tests
  // its leaves one triangle at a time, in the walk of the builds without the wide test.
  std::vector<Triangle> doubles = scattered;
  doubles.push_back(triangleOf({0.1, 0.2, 0.3}, {1.1, 0.2, 0.3}, {0.1, 1.2, 0.3}));
  all.push_back(sceneOf("a vertex beyond single precision", doubles, {2, 2, -1}));

  std::vector<Triangle> huge = scattered;
  huge.push_back(triangleOf({-5000, 0, -5000}, {5000, 0, -5000}, {0, 0, 5000}));  // tested on every ray
  huge.push_back(triangleOf({-900, 2, -900}, {900, 2.5, -900}, {0, 1.5, 900}));
  huge.push_back(triangleOf({-300, -300, 3}, {300, -300, 3.001}, {0, 300, 2.999}));
  all.push_back(sceneOf("huge and small", huge, {2, 2, -1}));

  std::vector<Triangle> tiny;
  for (int i = 0; i < 200; ++i) tiny.push_back(random.triangleNear({0, 0, 0}, {0.02f, 0.02f, 0.02f}, 0.002f));
  for (int i = 0; i < 100; ++i) tiny.push_back(random.triangleNear({0, 0, 0}, {0.02f, 0.02f, 0.02f}, 0.0004f));
  all.push_back(sceneOf("tiny", tiny, {0.01, 0.01, -0.01}));

  all.push_back(sceneOf("a fan of 40", fanOf(40, 8), {0, 1, -1}));

  std::vector<Triangle> duplicates;
  for (int i = 0; i < 60; ++i) {
    const Triangle triangle = random.triangleNear({0, 0, 0}, {2, 2, 2}, 0.5f);
    duplicates.push_back(triangle);
    duplicates.push_back(triangle);
  }
  all.push_back(sceneOf("duplicates", duplicates, {1, 1, -1}));

  std::vector<Triangle> far;
  for (int i = 0; i < 200; ++i) {
    far.push_back(random.triangleNear({100000, -200000, 50000}, {100100, -199900, 50100}, 5.0f));
  }
  all.push_back(sceneOf("far from the origin", far, {100050, -199950, 49990}));

  // Nodes spanning a million units over children a tenth wide: their bounds are read in coarse
  // steps.
  std::vector<Triangle> spread;
  for (int i = 0; i < 150; ++i) spread.push_back(random.triangleNear({0, 0, 0}, {0.05f, 0.05f, 0.05f}, 0.02f));
  for (int i = 0; i < 150; ++i) {
    spread.push_back(random.triangleNear({1000000, 1000000, -1000000}, {1000001, 1000001, -999999}, 0.3f));
  }
  all.push_back(sceneOf("tiny near and far apart", spread, {0.02, 0.02, -0.5}));
  return all;
}

double rootBoundOf(const Scene& scene, double bound[6]) {
  FailureContext failure;
  SpatialIndex index = SpatialIndexCreate(scene.eye, scene.triangles.data(),
                                          static_cast<int32_t>(scene.triangles.size()), failure);
  std::memcpy(bound, index.rootBound, sizeof(index.rootBound));
  return bound[3] - bound[0];
}

// Random rays in the root cell, rays aimed at triangles, rays leaving a triangle, rays grazing a
// triangle (in its plane or nearly), and rays along the axes with either sign of zero.
std::vector<Ray> raysFor(const Scene& scene, uint32_t seed) {
  double bound[6];
  rootBoundOf(scene, bound);
  const Vector3f lower{bound[0], bound[1], bound[2]};
  const Vector3f upper{bound[3], bound[4], bound[5]};
  const std::vector<Triangle>& triangles = scene.triangles;
  Generator random{std::mt19937(seed)};
  const auto anyTriangle = [&]() -> const Triangle& {
    return triangles[static_cast<size_t>(random.below(static_cast<int>(triangles.size())))];
  };
  std::vector<Ray> rays;
  for (int i = 0; i < 300; ++i) rays.push_back({random.pointIn(lower, upper), random.unitDirection(), nullptr});
  for (int i = 0; i < 300; ++i) {
    const Vector3f origin = random.pointIn(lower, upper);
    rays.push_back({origin, Vector3fUnitized(random.pointOn(anyTriangle()) - origin), nullptr});
  }
  for (int i = 0; i < 300; ++i) {
    const Triangle& from = anyTriangle();
    rays.push_back({random.pointOn(from), random.unitDirection(), &from});
  }
  // Rays through a vertex, where a triangle's box is tightest: from anywhere, and along an axis.
  for (int i = 0; i < 300; ++i) {
    const Vector3f vertex = anyTriangle().vertices[random.below(3)];
    const Vector3f origin = random.pointIn(lower, upper);
    if (i % 2 == 0) {
      rays.push_back({origin, Vector3fUnitized(vertex - origin), nullptr});
      continue;
    }
    const int axis = random.below(3);
    const double sign = random.below(2) == 0 ? -1.0 : 1.0;
    const Vector3f direction{axis == 0 ? sign : 0.0, axis == 1 ? sign : 0.0, axis == 2 ? sign : 0.0};
    const Vector3f start = vertex - direction * static_cast<double>(random.between(0.0f, 0.5f));
    if (start.x < lower.x || start.y < lower.y || start.z < lower.z || start.x > upper.x ||
        start.y > upper.y || start.z > upper.z) {
      continue;
    }
    rays.push_back({start, direction, nullptr});
  }
  const double tilts[] = {0.0, 1e-12, 1e-9, 1e-6, 1e-3};
  for (int i = 0; i < 600; ++i) {
    const Triangle& target = anyTriangle();
    const Vector3f normal = TriangleNormal(target);
    if (Vector3fIsZero(normal)) continue;
    const Vector3f inPlane = Vector3fUnitized(Vector3fCross(normal, random.unitDirection()));
    const double tilt = tilts[i % 5] * (random.below(2) == 0 ? -1 : 1);
    const Vector3f direction = Vector3fUnitized(inPlane + normal * tilt);
    const Vector3f origin = random.pointOn(target) - direction * static_cast<double>(random.between(0.01f, 2.0f));
    // Rays start inside the root cell.
    if (origin.x < lower.x || origin.y < lower.y || origin.z < lower.z || origin.x > upper.x ||
        origin.y > upper.y || origin.z > upper.z) {
      continue;
    }
    rays.push_back({origin, direction, nullptr});
  }
  const double zeros[] = {0.0, -0.0};
  for (int i = 0; i < 300; ++i) {
    const int axis = random.below(3);
    Vector3f direction{zeros[random.below(2)], zeros[random.below(2)], zeros[random.below(2)]};
    const double sign = random.below(2) == 0 ? -1.0 : 1.0;
    (axis == 0 ? direction.x : axis == 1 ? direction.y : direction.z) = sign;
    rays.push_back({random.pointIn(lower, upper), direction, nullptr});
  }
  return rays;
}

SpatialIndex indexOf(const Scene& scene) {
  FailureContext failure;
  return SpatialIndexCreate(scene.eye, scene.triangles.data(), static_cast<int32_t>(scene.triangles.size()),
                            failure);
}

}  // namespace

// Every form of the records, whichever the model's size and the processor would choose (leaves of
// eight lanes where the processor has them).
TEST(SpatialBvh, FindsTheSmallestDistanceAndItsTiesLikeBruteForce) {
  const SpatialBvhForm forms[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const Scene& scene : scenes()) {
    for (const SpatialBvhForm form : forms) {
      SCOPED_TRACE(scene.name + (form.isPacked ? " packed" : " plain") +
                   (form.hasEightLanes ? ", eight lanes" : ", four lanes"));
      const SpatialIndex index = indexOf(scene);
      const std::unique_ptr<SpatialBvh, SpatialBvhRelease> bvh(
          SpatialBvhCreateIn(scene.triangles.data(), static_cast<int32_t>(scene.triangles.size()),
                             index.vertices.data(), index.rootBound, form));
      ASSERT_NE(bvh, nullptr);
      const bool hasEight = form.hasEightLanes && index.vertices.size() != 0 &&
                            SpatialBvhWalkWideAvailable() && SpatialBvhWalkWide8Available();
      EXPECT_EQ(bvh->lanes8.size() != 0, hasEight);
      // The leaves' records start on cache lines.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(bvh->lanesStart) % SPATIAL_BVH_LINE, 0u);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(bvh->lanes8Start) % SPATIAL_BVH_LINE, 0u);
      // A copy of a triangle is not that triangle: as a last hit it excludes nothing.
      const Triangle outside = scene.triangles[0];
      int hits = 0;
      int ties = 0;
      const std::vector<Ray> rays = raysFor(scene, 5);
      for (size_t i = 0; i < rays.size(); ++i) {
        const Ray& ray = rays[i];
        SCOPED_TRACE(testing::Message() << "ray " << i);
        const Smallest expected = bruteForce(scene.triangles, ray);
        SpatialBvhHit hit;
        ASSERT_TRUE(SpatialBvhNearest(*bvh, ray.origin, ray.direction, ray.lastHit, hit));
        EXPECT_EQ(hit.distance, expected.distance);
        EXPECT_EQ(hit.isTied, expected.count > 1);
        // Fetching ahead or not, and a last hit from elsewhere, change nothing.
        bvh->prefetches = !bvh->prefetches;
        SpatialBvhHit again;
        ASSERT_TRUE(SpatialBvhNearest(*bvh, ray.origin, ray.direction,
                                      ray.lastHit != nullptr ? ray.lastHit : &outside, again));
        bvh->prefetches = !bvh->prefetches;
        EXPECT_EQ(again.triangle, hit.triangle);
        EXPECT_EQ(again.distance, hit.distance);
        EXPECT_EQ(again.isTied, hit.isTied);
        if (expected.count == 0) {
          EXPECT_EQ(hit.triangle, nullptr);
          continue;
        }
        ++hits;
        if (expected.count > 1) ++ties;
        ASSERT_NE(hit.triangle, nullptr);
        ASSERT_NE(hit.triangle, ray.lastHit);
        double distance;
        ASSERT_TRUE(TriangleIntersection(*hit.triangle, ray.origin, ray.direction, distance));
        EXPECT_EQ(distance, expected.distance);
      }
      EXPECT_GT(hits, static_cast<int>(rays.size()) / 5);
      if (scene.name == "duplicates") {
        EXPECT_GT(ties, 0);
      }
    }
  }
}

// Children's boxes as a node reads them from its steps: every reading holds its box, by the walk's
// own arithmetic, and lies within two steps of it.
TEST(SpatialBvh, QuantisedBoxesHoldTheirBoxes) {
  const float big = 17179869184.0f;  // 2^34
  const float next = std::nextafter(1.0f, 2.0f);
  struct Case {
    const char* name;
    std::vector<SpatialBvhBox> boxes;
  };
  std::vector<Case> cases = {
      {"one child", {{{1, 2, 3}, {4, 5, 6}}}},
      {"children at the node's faces",
       {{{0, 0, 0}, {1, 1, 1}}, {{0, 0.5f, 0}, {10, 1, 0.25f}}, {{9, 9, 9}, {10, 10, 10}}}},
      {"flat boxes at one value", {{{1, 2, 3}, {1, 2, 3}}, {{1, 2, 3}, {1, 2, 3}}}},
      {"flat boxes at neighbouring floats", {{{1, 1, 1}, {1, 1, 1}}, {{next, next, next}, {next, next, next}}}},
      {"straddling zero", {{{-3, -1e-30f, -0.0f}, {-1e-30f, 1e-30f, 0.0f}}, {{-1e-38f, 0, 0}, {7, 1e-38f, 2}}}},
      {"huge extents over tiny children",
       {{{-big, -big, -big}, {-big + 2048, -big + 2048, -big + 2048}},
        {{1e-20f, -1e-20f, 0.5f}, {2e-20f, 1e-20f, 0.5f}},
        {{big - 1024, big, 1}, {big, big, big}}}},
      {"far from the origin, close together",
       {{{1e9f, -1e9f, 3e8f}, {1e9f + 64, -1e9f + 64, 3e8f + 32}}, {{1e9f + 128, -1e9f, 3e8f}, {1e9f + 256, -1e9f + 1, 3e8f + 1}}}},
  };
  Generator random{std::mt19937(11)};
  for (int i = 0; i < 200; ++i) {
    Case mixed{"random magnitudes", {}};
    const int count = 1 + random.below(SPATIAL_BVH_WIDTH);
    for (int k = 0; k < count; ++k) {
      SpatialBvhBox box;
      for (int axis = 0; axis < 3; ++axis) {
        const float magnitude = std::ldexp(1.0f, random.below(70) - 35);
        const float a = random.between(-magnitude, magnitude);
        const float b = random.below(4) == 0 ? a : random.between(-magnitude, magnitude);
        box.lower[axis] = std::min(a, b);
        box.upper[axis] = std::max(a, b);
      }
      mixed.boxes.push_back(box);
    }
    cases.push_back(mixed);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpatialBvhBox boxes[SPATIAL_BVH_WIDTH] = {};
    SpatialBvhPackedNode node{};
    // The used children are spread over the slots, unused ones between them.
    for (size_t k = 0; k < c.boxes.size(); ++k) {
      const int slot = static_cast<int>((k * 5) % SPATIAL_BVH_WIDTH);
      boxes[slot] = c.boxes[k];
      node.used |= static_cast<uint8_t>(1u << slot);
    }
    SpatialBvhQuantiseBoxes(boxes, node);
    for (int slot = 0; slot < SPATIAL_BVH_WIDTH; ++slot) {
      if ((node.used >> slot & 1u) == 0) continue;
      for (int axis = 0; axis < 3; ++axis) {
        const float base = node.base[axis];
        const float step = node.step[axis];
        const float lower = SpatialBvhDecoded(base, step, node.bounds[axis][slot]);
        const float upper = SpatialBvhDecoded(base, step, node.bounds[axis + 3][slot]);
        EXPECT_LE(lower, boxes[slot].lower[axis]) << "slot " << slot << " axis " << axis;
        EXPECT_GE(upper, boxes[slot].upper[axis]) << "slot " << slot << " axis " << axis;
        EXPECT_LE(static_cast<double>(boxes[slot].lower[axis]) - lower, 2.0 * step);
        EXPECT_LE(static_cast<double>(upper) - boxes[slot].upper[axis], 2.0 * step);
      }
    }
  }
}

// The certificate's allowance scales with this: the largest corner magnitude, negative corners too.
TEST(SpatialBvh, OriginLimitIsTheRootsLargestCornerMagnitude) {
  for (const Scene& scene : scenes()) {
    FailureContext failure;
    const SpatialIndex index = SpatialIndexCreate(scene.eye, scene.triangles.data(),
                                                  static_cast<int32_t>(scene.triangles.size()), failure);
    ASSERT_NE(index.bvh, nullptr) << scene.name;
    double largest = 0.0;
    for (const double corner : index.rootBound) largest = std::max(largest, std::fabs(corner));
    EXPECT_EQ(SpatialBvhOriginLimit(*index.bvh), largest) << scene.name;
  }
}

TEST(SpatialBvh, NoHierarchyForMagnitudesBeyondItsBound) {
  const std::vector<Triangle> triangles = {triangleOf({0, 0, 0}, {1, 0, 0}, {0, 1, 0}),
                                           triangleOf({4e10, 0, 0}, {4e10, 1, 0}, {4e10, 0, 1})};
  FailureContext failure;
  const SpatialIndex index = SpatialIndexCreate({0, 0, -1}, triangles.data(), 2, failure);
  EXPECT_EQ(index.bvh, nullptr);
  // The walk answers alone.
  Vector3f position{-777, -777, -777};
  EXPECT_EQ(SpatialIndexIntersection(index, {0.25, 0.25, -1}, {0, 0, 1}, nullptr, position), &triangles[0]);
}

TEST(SpatialIndexCertified, CertifiedAnswersAreTheWalksOnEveryScene) {
  std::vector<Scene> all = scenes();
  for (SceneFixture& deep : deepScenes()) all.push_back(sceneOf(deep.name, deep.triangles, deep.eye));
  // A closed room: the walls lie a margin inside the root's faces.
  std::vector<Triangle> room;
  for (int axis = 0; axis < 3; ++axis) {
    for (const double wall : {0.0, 6.0}) {
      const auto at = [&](double a, double b) {
        return axis == 0 ? Vector3f{wall, a, b} : axis == 1 ? Vector3f{b, wall, a} : Vector3f{a, b, wall};
      };
      room.push_back(triangleOf(at(0, 0), at(6, 0), at(6, 6)));
      room.push_back(triangleOf(at(0, 0), at(6, 6), at(0, 6)));
    }
  }
  Generator random{std::mt19937(3)};
  for (int i = 0; i < 100; ++i) room.push_back(random.triangleNear({1, 1, 1}, {5, 5, 5}, 0.3f));
  all.push_back(sceneOf("a closed room", room, {3, 3, 3}));

  size_t passing = 0;
  for (const Scene& scene : all) {
    SCOPED_TRACE(scene.name);
    const SpatialIndex certifying = indexOf(scene);
    SpatialIndex walking = indexOf(scene);
    walking.bvh.reset();
    const std::vector<Ray> rays = raysFor(scene, 9);
    size_t certified = 0;
    for (size_t i = 0; i < rays.size(); ++i) {
      const Ray& ray = rays[i];
      SCOPED_TRACE(testing::Message() << "ray " << i);
      Vector3f walkPosition{-777, -777, -777};
      const Triangle* walkHit =
          SpatialIndexIntersection(walking, ray.origin, ray.direction, ray.lastHit, walkPosition);
      const Triangle* hit = nullptr;
      Vector3f position{-777, -777, -777};
      SpatialIndexBehind behind;
      const SpatialIndexCertificate outcome =
          SpatialIndexCertifiedNearest(certifying, ray.origin, ray.direction, ray.lastHit, hit, position, behind);
      // The index answers as the walk does, certified or not.
      Vector3f indexPosition{-777, -777, -777};
      EXPECT_EQ(SpatialIndexIntersection(certifying, ray.origin, ray.direction, ray.lastHit, indexPosition),
                walkHit);
      if (!SpatialIndexIsCertified(outcome)) {
        // The index's answer above came from the walk that passes cells behind the point by.
        if (behind.isKnown) ++passing;
        continue;
      }
      ++certified;
      EXPECT_EQ(hit, walkHit) << SpatialIndexCertificateName(outcome);
      if (walkHit != nullptr) {
        EXPECT_EQ(std::memcmp(&position, &walkPosition, sizeof(Vector3f)), 0);
        EXPECT_EQ(std::memcmp(&indexPosition, &walkPosition, sizeof(Vector3f)), 0);
      }
    }
    EXPECT_GT(certified, rays.size() / 2);
  }
  EXPECT_GT(passing, 100u);
}

TEST(SpatialIndexCertified, OutcomesOfConstructedQueries) {
  // In [0, 8]^3 (corner triangles fix the root): a triangle on the middle plane x = 4, one at
  // x = 5.5, two equal ones at x = 2.
  std::vector<Triangle> triangles = {
      triangleOf({4, 1, 1}, {4, 3, 1}, {4, 1, 3}),       triangleOf({5.5, 5, 5}, {5.5, 7, 5}, {5.5, 5, 7}),
      triangleOf({2, 5, 1}, {2, 7, 1}, {2, 5, 3}),       triangleOf({2, 5, 1}, {2, 7, 1}, {2, 5, 3}),
      triangleOf({0, 0, 0}, {0.5, 0, 0}, {0, 0.5, 0}), triangleOf({8, 8, 8}, {7.5, 8, 8}, {8, 7.5, 8}),
      // Just past the middle plane x = 4, alone in its leaf [4, 6] x [0, 2] x [4, 6].
      triangleOf({4 + 0x1p-20, 1, 5}, {4 + 0x1p-20, 3, 5}, {4 + 0x1p-20, 1, 7})};
  for (int i = 0; i < 40; ++i) {
    const double at = 0.2 * i;
    triangles.push_back(triangleOf({7.5, at, 7}, {7.6, at, 7}, {7.5, at + 0.1, 7}));
  }
  FailureContext failure;
  const SpatialIndex index = SpatialIndexCreate({0.1, 0.1, 0.1}, triangles.data(),
                                                static_cast<int32_t>(triangles.size()), failure);
  ASSERT_NE(index.bvh, nullptr);
  const struct {
    const char* name;
    Vector3f origin;
    Vector3f direction;
    SpatialIndexCertificate outcome;
  } cases[] = {
      {"a hit inside its leaf", {5, 6.2, 5.7}, {1, 0, 0}, SPATIAL_INDEX_CERTIFIED_HIT},
      {"nothing on the ray", {5, 6.2, 5.7}, {-1, 0, 0}, SPATIAL_INDEX_CERTIFIED_NONE},
      {"two equal triangles", {1, 6, 2}, {1, 0, 0}, SPATIAL_INDEX_TIE},
      {"a -0 component", {5, 6.2, 5.7}, {1, -0.0, 0}, SPATIAL_INDEX_NEGATIVE_ZERO},
      {"a hit on the middle plane", {3, 2, 2}, {1, 0, 0}, SPATIAL_INDEX_NEAR_FACE},
      {"a hit just past the face the ray enters by", {3, 1.5, 5.5}, {1, 0, 0}, SPATIAL_INDEX_CERTIFIED_ACROSS},
      {"an origin beyond the root's magnitudes", {5, 6, 600}, {0, 0, -1}, SPATIAL_INDEX_OUTSIDE},
      {"a direction beyond unit length", {5, 6.2, 5.7}, {2, 0, 0}, SPATIAL_INDEX_OUTSIDE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Triangle* hit = nullptr;
    Vector3f position{-777, -777, -777};
    SpatialIndexBehind behind;
    EXPECT_EQ(SpatialIndexCertifiedNearest(index, c.origin, c.direction, nullptr, hit, position, behind), c.outcome);
  }
}

TEST(SpatialIndexCertified, BuildsOnlyBlocksTheWalkBuildsToo) {
  // Per ray, on fresh indexes whose blocks below the upper levels are built on demand (and all
  // fit in the cache): the blocks the certificate builds and those the walk then adds are
  // exactly those the walk alone builds.
  for (const SceneFixture& deep : deepScenes()) {
    SCOPED_TRACE(deep.name);
    const Scene scene = sceneOf(deep.name, deep.triangles, deep.eye);
    const auto fresh = [&scene](bool withHierarchy) {
      FailureContext failure;
      SpatialIndex index = SpatialIndexCreate(scene.eye, scene.triangles.data(),
                                              static_cast<int32_t>(scene.triangles.size()), failure,
                                              SpatialIndexBudget{1024, 1 << 24, 4096});
      if (!withHierarchy) index.bvh.reset();
      return index;
    };
    const std::vector<Ray> rays = raysFor(scene, 13);
    size_t certifiedBuilding = 0;
    for (size_t i = 0; i < rays.size(); i += 7) {
      const Ray& ray = rays[i];
      SCOPED_TRACE(testing::Message() << "ray " << i);
      SpatialIndex both = fresh(true);
      ASSERT_NE(both.cache, nullptr);
      const Triangle* hit = nullptr;
      Vector3f position{-777, -777, -777};
      SpatialIndexBehind behind;
      const SpatialIndexCertificate outcome =
          SpatialIndexCertifiedNearest(both, ray.origin, ray.direction, ray.lastHit, hit, position, behind);
      const uint64_t byCertificate = SpatialIndexCacheCountsOf(*both.cache).built;
      // The same index, walked now: it adds what the certificate did not build.
      both.bvh.reset();
      Vector3f walkPosition{-777, -777, -777};
      const Triangle* walkHit = SpatialIndexIntersection(both, ray.origin, ray.direction, ray.lastHit, walkPosition);
      const SpatialIndex walking = fresh(false);
      Vector3f alonePosition{-777, -777, -777};
      EXPECT_EQ(SpatialIndexIntersection(walking, ray.origin, ray.direction, ray.lastHit, alonePosition), walkHit);
      EXPECT_EQ(SpatialIndexCacheCountsOf(*both.cache).built, SpatialIndexCacheCountsOf(*walking.cache).built);
      if (SpatialIndexIsCertified(outcome)) {
        EXPECT_EQ(hit, walkHit);
        if (byCertificate > 0) ++certifiedBuilding;
      }
    }
    EXPECT_GT(certifiedBuilding, 0u);
  }
}

namespace {

// One certified query's whole answer.
struct CertifiedAnswer {
  SpatialIndexCertificate outcome;
  const Triangle* hit;
  Vector3f position;
  SpatialIndexBehind behind;
};

CertifiedAnswer certifiedAnswer(const SpatialIndex& index, const Ray& ray) {
  CertifiedAnswer answer{SPATIAL_INDEX_CERTIFIED_NONE, nullptr, {-777, -777, -777}, {}};
  answer.outcome =
      SpatialIndexCertifiedNearest(index, ray.origin, ray.direction, ray.lastHit, answer.hit, answer.position, answer.behind);
  return answer;
}

void expectSameAnswer(const CertifiedAnswer& remembering, const CertifiedAnswer& descending) {
  EXPECT_EQ(remembering.outcome, descending.outcome) << SpatialIndexCertificateName(remembering.outcome) << " vs "
                                                     << SpatialIndexCertificateName(descending.outcome);
  if (!SpatialIndexIsCertified(descending.outcome)) return;
  EXPECT_EQ(remembering.hit, descending.hit);
  EXPECT_EQ(std::memcmp(&remembering.position, &descending.position, sizeof(Vector3f)), 0);
}

// Leaves split at x = 4 and y = 4 (and further in) under a wide triangle at z = 6.5 crossing
// both, with rays along z hitting it at points approaching those faces from either side, at
// distances around the rounding allowance and the entry margin, some tilted across a face. An
// eye at x = -1 makes the root [-1, 8] x [0, 9] x [0, 9], with middles at x = 3.5, 5.75 and
// y = 4.5, 2.25, 6.75 instead.
Scene acrossFacesScene(Vector3f eye, std::vector<Ray>& rays) {
  std::vector<Triangle> triangles = {triangleOf({0, 0, 0}, {0.5, 0, 0}, {0, 0.5, 0}),
                                     triangleOf({8, 8, 8}, {7.5, 8, 8}, {8, 7.5, 8}),
                                     triangleOf({0.5, 0.5, 6.5}, {7.5, 0.5, 6.5}, {4, 7.5, 6.5})};
  Generator random{std::mt19937(11)};
  for (int i = 0; i < 120; ++i) triangles.push_back(random.triangleNear({3, 3, 5.5}, {5, 5, 7.5}, 0.05f));
  const double offsets[] = {-0.3, -1e-3, -0x1p-10, -1e-6, -1e-9, -1e-12, -1e-15, 0.0,
                            1e-15, 1e-12,  1e-9,     1e-6,  0x1p-10, 1e-3,  0.3};
  const double tilts[] = {0.0, 1e-3, -1e-3};
  for (const double face : {4.0, 2.0, 6.0, 5.0, 3.0, 3.5, 5.75, 4.5, 2.25, 6.75}) {
    for (const double tilt : tilts) {
      for (const double offset : offsets) {
        // Alternately on the far and the near side, so a cell found for one is tried for the next.
        for (const double side : {1.0, -1.0}) {
          const double x = face + side * offset;
          rays.push_back({{x - tilt * 2, 4.3, 4.5}, Vector3fUnitized({tilt, 0, 1}), nullptr});
          rays.push_back({{3.7, x - tilt * 2, 4.5}, Vector3fUnitized({0, tilt, 1}), nullptr});
        }
      }
    }
  }
  return sceneOf("across the faces of leaves", triangles, eye);
}

struct CertifyCase {
  Scene scene;
  std::vector<Ray> rays;
  SpatialIndexBudget budget;
};

// The scene across the faces of leaves under two roots, the same triangles numbered alike, the
// second's rays in reverse order so that they begin where the first's ended (the second index
// must not take the first's cells); then the deep scenes, whose lower blocks are built on demand
// in a cache small enough to drop them, with rays of the seed.
std::vector<CertifyCase> acrossAndDeepCases(uint32_t seed) {
  std::vector<CertifyCase> cases;
  for (const Vector3f eye : {Vector3f{0.1, 0.1, 0.1}, Vector3f{-1, 0.1, 0.1}}) {
    std::vector<Ray> rays;
    const Scene across = acrossFacesScene(eye, rays);
    if (!cases.empty()) std::reverse(rays.begin(), rays.end());
    cases.push_back({across, rays, SPATIAL_INDEX_BUDGET_WHOLE});
  }
  for (const SceneFixture& deep : deepScenes()) {
    const Scene scene = sceneOf(deep.name, deep.triangles, deep.eye);
    cases.push_back({scene, raysFor(scene, seed), SpatialIndexBudget{1024, 1 << 16, 4096}});
  }
  return cases;
}

}  // namespace

TEST(SpatialIndexCertified, RememberedLeafCellsGiveTheDescentsAnswers) {
  // Per scene, the queries answered in turn on one thread (each may find its leaf among the cells
  // earlier ones located, the first ones among cells of the previous scene's index, freed by
  // now) against each answered after forgetting every cell (descending from the root).
  std::vector<CertifyCase> cases = acrossAndDeepCases(8);
  for (const Scene& scene : scenes()) cases.push_back({scene, raysFor(scene, 5), SPATIAL_INDEX_BUDGET_WHOLE});
  for (const CertifyCase& c : cases) {
    SCOPED_TRACE(c.scene.name);
    FailureContext failure;
    const SpatialIndex index = SpatialIndexCreate(c.scene.eye, c.scene.triangles.data(),
                                                  static_cast<int32_t>(c.scene.triangles.size()), failure, c.budget);
    ASSERT_NE(index.bvh, nullptr);
    std::vector<CertifiedAnswer> remembering;
    const uint64_t before = SpatialIndexCertifiedRememberedLocations();
    // Twice: the second time every cell the first located is at hand.
    for (int pass = 0; pass < 2; ++pass) {
      for (const Ray& ray : c.rays) remembering.push_back(certifiedAnswer(index, ray));
    }
    const uint64_t remembered = SpatialIndexCertifiedRememberedLocations() - before;
    size_t certifiedHits = 0;
    for (size_t i = 0; i < remembering.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "query " << i);
      SpatialIndexCertifiedForget();
      const CertifiedAnswer descending = certifiedAnswer(index, c.rays[i % c.rays.size()]);
      expectSameAnswer(remembering[i], descending);
      if (descending.outcome == SPATIAL_INDEX_CERTIFIED_HIT) ++certifiedHits;
    }
    EXPECT_EQ(SpatialIndexCertifiedRememberedLocations() - before, remembered);
    // A good share of the points were located in remembered cells (duplicates certify none).
    if (certifiedHits > 0) {
      EXPECT_GT(remembered, certifiedHits / 8);
    }
  }
}

TEST(SpatialIndexCertified, AnswersAcrossTheEntryFaceAreTheWalks) {
  // Points within the entry margin of one face or of several (the rays tilted across faces), on
  // two roots, also with blocks built on demand in a small cache, and on the deep scenes: every
  // certified answer is the walk's, and many are certified across the face.
  std::vector<CertifyCase> cases = acrossAndDeepCases(21);
  for (size_t i = 0; i < 2; ++i) cases.push_back({cases[i].scene, cases[i].rays, SpatialIndexBudget{1024, 1 << 14, 4096}});
  size_t across = 0;
  for (const CertifyCase& c : cases) {
    SCOPED_TRACE(c.scene.name);
    FailureContext failure;
    const SpatialIndex certifying = SpatialIndexCreate(
        c.scene.eye, c.scene.triangles.data(), static_cast<int32_t>(c.scene.triangles.size()), failure, c.budget);
    SpatialIndex walking = SpatialIndexCreate(c.scene.eye, c.scene.triangles.data(),
                                              static_cast<int32_t>(c.scene.triangles.size()), failure, c.budget);
    walking.bvh.reset();
    for (size_t i = 0; i < c.rays.size(); ++i) {
      const Ray& ray = c.rays[i];
      SCOPED_TRACE(testing::Message() << "ray " << i);
      const CertifiedAnswer answer = certifiedAnswer(certifying, ray);
      if (!SpatialIndexIsCertified(answer.outcome)) continue;
      Vector3f walkPosition{-777, -777, -777};
      const Triangle* walkHit = SpatialIndexIntersection(walking, ray.origin, ray.direction, ray.lastHit, walkPosition);
      EXPECT_EQ(answer.hit, walkHit) << SpatialIndexCertificateName(answer.outcome);
      if (walkHit != nullptr) {
        EXPECT_EQ(std::memcmp(&answer.position, &walkPosition, sizeof(Vector3f)), 0);
      }
      if (answer.outcome == SPATIAL_INDEX_CERTIFIED_ACROSS) ++across;
    }
  }
  EXPECT_GT(across, 100u);
}

TEST(SpatialIndexCertified, QueriesTakingTurnsOnTwoIndexesGiveTheDescentsAnswers) {
  // The same triangles, numbered alike, under two roots whose cells differ, queried in turn on
  // one thread: each query of one index follows one of the other, and neither may answer from
  // the other's cells. Every answer against the one after forgetting every cell.
  std::vector<Ray> rays;
  const Scene first = acrossFacesScene({0.1, 0.1, 0.1}, rays);
  std::vector<Ray> unused;
  const Scene second = acrossFacesScene({-1, 0.1, 0.1}, unused);
  FailureContext failure;
  const SpatialIndex indexes[2] = {
      SpatialIndexCreate(first.eye, first.triangles.data(), static_cast<int32_t>(first.triangles.size()), failure),
      SpatialIndexCreate(second.eye, second.triangles.data(), static_cast<int32_t>(second.triangles.size()),
                         failure)};
  std::vector<CertifiedAnswer> answers[2];
  for (int pass = 0; pass < 2; ++pass) {
    for (const Ray& ray : rays) {
      for (int which = 0; which < 2; ++which) answers[which].push_back(certifiedAnswer(indexes[which], ray));
    }
  }
  size_t certifiedHits = 0;
  for (size_t i = 0; i < answers[0].size(); ++i) {
    for (int which = 0; which < 2; ++which) {
      SCOPED_TRACE(testing::Message() << "index " << which << " query " << i);
      SpatialIndexCertifiedForget();
      const CertifiedAnswer descending = certifiedAnswer(indexes[which], rays[i % rays.size()]);
      expectSameAnswer(answers[which][i], descending);
      if (descending.outcome == SPATIAL_INDEX_CERTIFIED_HIT) ++certifiedHits;
    }
  }
  EXPECT_GT(certifiedHits, rays.size());
}
