/*
 * Checks that the four-wide and eight-wide leaf tests give, lane by lane, the hit bit and the
 * exact distance of the one-at-a-time TriangleIntersection. A table of edge cases is moved through
 * all eight lanes beside fixed neighbours, then seeded random rays are aimed at random triangles.
 * Both parts go through one helper, which flattens each triangle to floats, passes one pointer per
 * lane and runs a width only if its Available function allows it.
 */
#include "scene/spatial_index_leaf_wide.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "scene/test_geometry.h"

namespace {

struct Case {
  const char* name;
  Triangle triangle;
  Vector3f origin;
  Vector3f direction;
};

// Vertex after vertex, x, y, z within each. The coordinates are narrowed to float here, so a table
// value must be a float already to reach the wide test unchanged.
std::vector<float> floatsOf(const Triangle& triangle) {
  std::vector<float> floats;
  for (const Vector3f& vertex : triangle.vertices) {
    for (const double coordinate : {vertex.x, vertex.y, vertex.z}) floats.push_back(static_cast<float>(coordinate));
  }
  return floats;
}

// Every lane of the wide tests against the one-at-a-time test: the same hits, the same
// distances, and NaN where a lane misses. The four-wide test takes the first four triangles.
void expectLanesLikeNarrow(const Triangle* const triangles[8], Vector3f origin, Vector3f direction) {
  // Owns the numbers that lanes points into, so it has to outlive both wide calls.
  std::vector<float> floats[8];
  const float* lanes[8];
  for (int k = 0; k < 8; ++k) {
    floats[k] = floatsOf(*triangles[k]);
    lanes[k] = floats[k].data();
  }
  const SpatialIndexLeafRay ray{{origin.x, origin.y, origin.z}, {direction.x, direction.y, direction.z}};
  for (const int width : {4, 8}) {
    double distances[8];
    uint32_t hits = 0;
    if (width == 4 && SpatialIndexLeafWideAvailable()) {
      hits = SpatialIndexLeafWideTest(ray, lanes, distances);
    } else if (width == 8 && SpatialIndexLeafWide8Available()) {
      hits = SpatialIndexLeafWide8Test(ray, lanes, distances);
    } else {
      // A width that cannot run here is passed over; the other one is still compared.
      continue;
    }
    for (int k = 0; k < width; ++k) {
      double distance = -1;
      const bool isHit = TriangleIntersection(*triangles[k], origin, direction, distance);
      // Bit k of the mask belongs to lane k. A wrong bit ends the helper, as the distance check
      // below depends on it.
      ASSERT_EQ(((hits >> k) & 1u) != 0, isHit) << width << " lanes, lane " << k;
      if (isHit) {
        // Equal to the last bit, with no tolerance.
        EXPECT_EQ(distances[k], distance) << width << " lanes, lane " << k;
      } else {
        EXPECT_TRUE(std::isnan(distances[k])) << width << " lanes, lane " << k;
      }
    }
  }
}

}  // namespace

TEST(SpatialIndexLeafWide, EveryLaneDecidesLikeTheNarrowTest) {
  if (!SpatialIndexLeafWideAvailable() && !SpatialIndexLeafWide8Available()) {
    GTEST_SKIP() << "no wide leaf test on this build or processor";
  }
  const double small = std::ldexp(1.0, -10);  // edges whose determinant is exactly 2^-20
  // The step down is taken in float: a double just under 2^-10 would round back to 2^-10 in
  // floatsOf. One float step gives 2^-10 - 2^-34, so the determinant is 2^-20 - 2^-44.
  const double justBelow = static_cast<double>(std::nextafter(static_cast<float>(small), 0.0f));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Triangle unit = triangleOf({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
  const Case cases[] = {
      {"inside", unit, {0.25, 0.25, -1}, {0, 0, 1}},
      {"on a vertex", unit, {0, 0, -1}, {0, 0, 1}},
      {"on the long edge, u + v = 1", unit, {0.5, 0.5, -1}, {0, 0, 1}},
      {"just outside the long edge", unit, {0.5, 0.5000001, -1}, {0, 0, 1}},
      {"from behind, negative determinant", unit, {0.25, 0.25, 1}, {0, 0, -1}},
      {"behind the origin", unit, {0.25, 0.25, 1}, {0, 0, 1}},
      {"from within the plane", unit, {0.25, 0.25, 0}, {0, 0, 1}},
      {"parallel to the plane", unit, {0.25, 0.25, -1}, {1, 0, 0}},
      {"zero direction", unit, {0.25, 0.25, -1}, {0, 0, 0}},
      {"determinant exactly at the threshold", triangleOf({0, 0, 0}, {small, 0, 0}, {0, small, 0}),
       {small / 4, small / 4, -1}, {0, 0, 1}},
      {"determinant just below the threshold", triangleOf({0, 0, 0}, {small, 0, 0}, {0, justBelow, 0}),
       {small / 4, small / 4, -1}, {0, 0, 1}},
      {"a NaN vertex", triangleOf({0, 0, 0}, {nan, 0, 0}, {0, 1, 0}), {0.25, 0.25, -1}, {0, 0, 1}},
      {"degenerate, all on one line", triangleOf({0, 0, 0}, {1, 0, 0}, {2, 0, 0}), {0.5, 0, -1}, {0, 0, 1}},
  };
  // Each case in every lane, beside seven others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int lane = 0; lane < 8; ++lane) {
      // All eight lanes share the case's ray. Cases 0, 3 and 4 use the unit triangle, so the
      // neighbours that differ are lane 3 (threshold), lane 4 (NaN) and lane 7 (degenerate); none
      // may disturb the lane beside it.
      const Triangle* triangles[8] = {&unit, &cases[0].triangle, &cases[4].triangle, &cases[9].triangle,
                                      &cases[11].triangle, &unit, &cases[3].triangle, &cases[12].triangle};
      triangles[lane] = &c.triangle;
      expectLanesLikeNarrow(triangles, c.origin, c.direction);
    }
  }
  // Rays aimed at random triangles, so that many hit and some graze their edges.
  Generator random{std::mt19937(17)};
  for (int i = 0; i < 2000; ++i) {
    Triangle triangles[8];
    const Triangle* lanes[8];
    for (int k = 0; k < 8; ++k) {
      triangles[k] = random.triangleNear({0, 0, 0}, {1, 1, 1}, 0.2f);
      lanes[k] = &triangles[k];
    }
    const Vector3f origin = random.pointIn({-1, -1, -1}, {2, 2, 2});
    // The aim is at one of the eight, so the other lanes mix hits and misses under the same ray.
    const Vector3f target = random.pointOn(triangles[random.below(8)]);
    expectLanesLikeNarrow(lanes, origin, Vector3fUnitized(target - origin));
  }
}
