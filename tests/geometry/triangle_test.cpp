/*
 * Checks ray hits, bounding boxes, normals, tangents, areas and random surface points of triangles
 * against values worked out by hand or recomputed step by step. Most comparisons are exact, so
 * inputs are largely small integers and powers of two, and the few recomputed formulas repeat one
 * particular order of rounding. Tolerances appear only for the slanted ray and the sampling
 * statistics. A triangle is built by one helper from its three vertices, and a sentinel distance
 * reveals whether the intersection test wrote its output.
 */
#include "geometry/triangle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "support/test_support.h"

namespace {

// This is 2^-10, so adding it to small integers is exact in a double and the bounds can be
// compared with EXPECT_EQ.
constexpr double MARGIN = 0.0009765625;
// No case expects this distance, so finding it afterwards proves that the output argument was left
// alone.
constexpr double NOT_WRITTEN = 12345.0;
const double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();

// The unit right triangle in the z = 0 plane, counter-clockwise seen from +z.
constexpr Triangle UNIT{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0.5, 0.5, 0.5}, {0, 0, 0}};

Triangle triangleOf(Vector3f v0, Vector3f v1, Vector3f v2) {
  return Triangle{{v0, v1, v2}, {0.5, 0.5, 0.5}, {0, 0, 0}};
}

// Compares with ==, without tolerance: -0 matches 0, while a NaN component always fails, even
// against NaN.
void expectSameVector(Vector3f actual, Vector3f expected) {
  EXPECT_EQ(actual.x, expected.x);
  EXPECT_EQ(actual.y, expected.y);
  EXPECT_EQ(actual.z, expected.z);
}

enum class Outcome {
  HIT,     // true, with the expected distance
  MISS,    // false, from a test before the distance: nothing written
  BEHIND,  // false, from the distance itself
};

struct IntersectionCase {
  const char* name;
  Triangle triangle;
  Vector3f origin;
  Vector3f direction;
  Outcome outcome;
  double distance;
};

}  // namespace

TEST(TriangleIntersection, RaysAgainstOneTriangle) {
  // Exactly representable beside 0.5, so 0.5 + 2^-30 really lies outside the edge instead of
  // rounding back onto it.
  const double tiny = std::ldexp(1.0, -30);
  // At this scale the determinant of a unit ray is exactly 2^-20, the smallest that still hits.
  const double edge = std::ldexp(1.0, -10);
  // A quarter of edge, so a ray at (just, just) has u = v = 1/4 in the threshold triangle, well
  // inside it. Only the determinant can then decide the outcome.
  const double just = std::ldexp(1.0, -12);
  const Triangle threshold = triangleOf({0, 0, 0}, {edge, 0, 0}, {0, edge, 0});
  // Doubles just under 2^-10 are 2^-63 apart, so this leg is the next value below edge. The
  // determinant becomes 2^-20 - 2^-73, the largest double under the limit.
  const Triangle belowThreshold =
      triangleOf({0, 0, 0}, {edge, 0, 0}, {0, edge - std::ldexp(1.0, -63), 0});
  // Legs of 2^-11 give a determinant of 2^-22, a quarter of the limit, so even a ray through the
  // inside misses.
  const Triangle small = triangleOf({0, 0, 0}, {edge / 2, 0, 0}, {0, edge / 2, 0});

  // Distances are counted in lengths of the direction, which need not be a unit vector: from
  // height 1, a direction of length 2 arrives at 0.5. Edges and vertices belong to the triangle,
  // and both faces can be hit.
  const IntersectionCase cases[] = {
      {"inside", UNIT, {0.25, 0.25, 1}, {0, 0, -1}, Outcome::HIT, 1.0},
      {"distance in direction lengths", UNIT, {0.25, 0.25, 1}, {0, 0, -2}, Outcome::HIT, 0.5},
      {"edge u = 0", UNIT, {0, 0.5, 1}, {0, 0, -1}, Outcome::HIT, 1.0},
      {"edge v = 0", UNIT, {0.5, 0, 1}, {0, 0, -1}, Outcome::HIT, 1.0},
      {"edge u + v = 1", UNIT, {0.5, 0.5, 1}, {0, 0, -1}, Outcome::HIT, 1.0},
      {"vertex0", UNIT, {0, 0, 1}, {0, 0, -1}, Outcome::HIT, 1.0},
      {"vertex1", UNIT, {1, 0, 1}, {0, 0, -1}, Outcome::HIT, 1.0},
      {"vertex2", UNIT, {0, 1, 1}, {0, 0, -1}, Outcome::HIT, 1.0},
      {"just outside u = 0", UNIT, {-tiny, 0.5, 1}, {0, 0, -1}, Outcome::MISS, 0},
      {"just outside v = 0", UNIT, {0.5, -tiny, 1}, {0, 0, -1}, Outcome::MISS, 0},
      {"just outside u + v = 1", UNIT, {0.5, 0.5 + tiny, 1}, {0, 0, -1}, Outcome::MISS, 0},
      {"from the back", UNIT, {0.25, 0.25, -1}, {0, 0, 1}, Outcome::HIT, 1.0},
      {"parallel above", UNIT, {0.25, 0.25, 1}, {1, 0, 0}, Outcome::MISS, 0},
      {"in the plane", UNIT, {-1, 0.25, 0}, {1, 0, 0}, Outcome::MISS, 0},
      {"behind the origin", UNIT, {0.25, 0.25, 1}, {0, 0, 1}, Outcome::BEHIND, 0},
      {"origin on the front", UNIT, {0.25, 0.25, 0}, {0, 0, -1}, Outcome::HIT, 0.0},
      // Here the distance is -0, which still counts as >= 0.
      {"origin on the back", UNIT, {0.25, 0.25, 0}, {0, 0, 1}, Outcome::HIT, 0.0},
      {"coincident vertices", triangleOf({1, 2, 3}, {1, 2, 3}, {1, 2, 3}), {1, 2, 4}, {0, 0, -1},
       Outcome::MISS, 0},
      {"collinear vertices", triangleOf({0, 0, 0}, {1, 0, 0}, {2, 0, 0}), {0.5, 0, 1}, {0, 0, -1},
       Outcome::MISS, 0},
      {"determinant exactly 2^-20", threshold, {just, just, 1}, {0, 0, -1}, Outcome::HIT, 1.0},
      {"determinant exactly -2^-20", threshold, {just, just, -1}, {0, 0, 1}, Outcome::HIT, 1.0},
      {"determinant just below 2^-20", belowThreshold, {just, just, 1}, {0, 0, -1}, Outcome::MISS,
       0},
      {"tiny triangle head on", small, {just / 2, just / 2, 1}, {0, 0, -1}, Outcome::MISS, 0},
      {"not-a-number vertex", triangleOf({0, 0, 0}, {NAN_VALUE, 0, 0}, {0, 1, 0}),
       {0.25, 0.25, 1}, {0, 0, -1}, Outcome::MISS, 0},
      {"not-a-number direction", UNIT, {0.25, 0.25, 1}, {0, NAN_VALUE, -1}, Outcome::MISS, 0},
  };
  for (const IntersectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for every case; a value left by an earlier hit would hide whether a miss wrote
    // anything.
    double distance = NOT_WRITTEN;
    const bool hit = TriangleIntersection(c.triangle, c.origin, c.direction, distance);
    switch (c.outcome) {
      case Outcome::HIT:
        EXPECT_TRUE(hit);
        EXPECT_EQ(distance, c.distance);
        break;
      case Outcome::MISS:
        EXPECT_FALSE(hit);
        EXPECT_EQ(distance, NOT_WRITTEN);
        break;
      // The distance is deliberately not checked here, so the function is free to write the
      // negative value or leave the argument alone.
      case Outcome::BEHIND:
        EXPECT_FALSE(hit);
        break;
    }
  }
}

TEST(TriangleIntersection, SlantedHitLiesOnTheTriangle) {
  // The plane is x + y + z = 1. The target (0.3, 0.2, 0.5) sums to 1 with all parts positive, so
  // it lies inside the triangle.
  const Triangle slanted = triangleOf({1, 0, 0}, {0, 1, 0}, {0, 0, 1});
  const Vector3f origin{-1, -0.5, -2};
  const Vector3f direction = Vector3fUnitized(Vector3f{0.3, 0.2, 0.5} - origin);
  double distance = NOT_WRITTEN;
  ASSERT_TRUE(TriangleIntersection(slanted, origin, direction, distance));
  // The distance is measured along the same direction that was passed in, so origin + direction *
  // distance must give the target back. Decimal inputs and the square root round, hence the
  // tolerance below.
  const Vector3f point = origin + direction * distance;
  EXPECT_NEAR(point.x, 0.3, 1e-12);
  EXPECT_NEAR(point.y, 0.2, 1e-12);
  EXPECT_NEAR(point.z, 0.5, 1e-12);
}

TEST(TriangleBound, CoincidentVerticesGetTheMarginOnEverySide) {
  // Lower x, y, z come first, then upper x, y, z. Even a triangle shrunk to a point gets a box 2 *
  // MARGIN wide on each axis.
  double bound[6];
  TriangleBound(triangleOf({1, 2, 3}, {1, 2, 3}, {1, 2, 3}), bound);
  EXPECT_EQ(bound[0], 1 - MARGIN);
  EXPECT_EQ(bound[1], 2 - MARGIN);
  EXPECT_EQ(bound[2], 3 - MARGIN);
  EXPECT_EQ(bound[3], 1 + MARGIN);
  EXPECT_EQ(bound[4], 2 + MARGIN);
  EXPECT_EQ(bound[5], 3 + MARGIN);
}

TEST(TriangleBound, ExtremesComeFromAnyVertex) {
  // Each vertex supplies at least one lower and one upper extreme.
  double bound[6];
  TriangleBound(triangleOf({0, 5, -1}, {3, -2, 4}, {1, 1, 7}), bound);
  EXPECT_EQ(bound[0], 0 - MARGIN);
  EXPECT_EQ(bound[1], -2 - MARGIN);
  EXPECT_EQ(bound[2], -1 - MARGIN);
  EXPECT_EQ(bound[3], 3 + MARGIN);
  EXPECT_EQ(bound[4], 5 + MARGIN);
  EXPECT_EQ(bound[5], 7 + MARGIN);
}

TEST(TriangleBound, MarginIsAbsoluteOnHugeCoordinates) {
  const double big = std::ldexp(1.0, 40);  // its spacing, 2^-12, still resolves the margin
  double bound[6];
  TriangleBound(triangleOf({big, -big, 0}, {big + 2, -big, 1}, {big + 1, -big + 4, 2}), bound);
  EXPECT_EQ(bound[0], big - MARGIN);
  EXPECT_EQ(bound[1], -big - MARGIN);
  EXPECT_EQ(bound[2], 0 - MARGIN);
  EXPECT_EQ(bound[3], big + 2 + MARGIN);
  EXPECT_EQ(bound[4], -big + 4 + MARGIN);
  EXPECT_EQ(bound[5], 2 + MARGIN);

  // Far enough out the margin is lost in rounding; it is not scaled up to survive.
  TriangleBound(triangleOf({1e20, 1e20, 1e20}, {1e20, 1e20, 1e20}, {1e20, 1e20, 1e20}), bound);
  // Near 1e20 neighbouring doubles are 16384 apart, so adding or subtracting 2^-10 rounds back to
  // 1e20.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(bound[i], 1e20) << i;
}

TEST(TriangleBound, NotANumberFollowsTheComparisonsAsWritten) {
  // The upper value is replaced unless the current one is greater, so a NaN candidate from
  // vertex1 wipes out vertex0's larger x, and vertex2's candidate then replaces the NaN.
  double bound[6];
  TriangleBound(triangleOf({5, 0, 0}, {NAN_VALUE, 1, 1}, {1, 2, 2}), bound);
  EXPECT_EQ(bound[0], 1 - MARGIN);
  // If the NaN were skipped, vertex0's 5 would survive and this would be 5 + MARGIN. Swapping the
  // operands of the comparison is enough to cause that.
  EXPECT_EQ(bound[3], 1 + MARGIN);
  EXPECT_EQ(bound[1], 0 - MARGIN);
  EXPECT_EQ(bound[4], 2 + MARGIN);
}

TEST(TriangleNormal, FacesTheCounterClockwiseSide) {
  expectSameVector(TriangleNormal(UNIT), {0, 0, 1});
  expectSameVector(TriangleNormal(triangleOf({0, 0, 0}, {0, 1, 0}, {1, 0, 0})), {0, 0, -1});
  // The edges from vertex0 are (0, 0, 1) and (0, 2, 0); their cross product (-2, 0, 0) has length
  // 2 and is scaled to (-1, 0, 0).
  expectSameVector(TriangleNormal(triangleOf({0, 0, 5}, {0, 0, 6}, {0, 2, 5})), {-1, 0, 0});
}

TEST(TriangleNormal, TangentAndAreaOfDegenerateTriangles) {
  const Triangle coincident = triangleOf({1, 2, 3}, {1, 2, 3}, {1, 2, 3});
  // A zero cross product must yield the zero vector; dividing by its length would give NaN, which
  // fails the comparison.
  expectSameVector(TriangleNormal(coincident), ZERO);
  expectSameVector(TriangleTangent(coincident), ZERO);
  EXPECT_EQ(TriangleArea(coincident), 0.0);

  const Triangle collinear = triangleOf({0, 0, 0}, {3, 0, 0}, {7, 0, 0});
  expectSameVector(TriangleNormal(collinear), ZERO);
  // The tangent follows the edge from vertex0 to vertex1, here (3, 0, 0), so it still exists when
  // the normal does not.
  expectSameVector(TriangleTangent(collinear), {1, 0, 0});
  EXPECT_EQ(TriangleArea(collinear), 0.0);
}

TEST(TriangleNormal, TangentAndArea) {
  const Triangle legs = triangleOf({1, 1, 1}, {1, 4, 1}, {1, 1, 5});
  expectSameVector(TriangleTangent(legs), {0, 1, 0});
  expectSameVector(TriangleNormal(legs), {1, 0, 0});
  // The legs are 3 and 4 long, so the cross product is (12, 0, 0) and half its length is 6.
  EXPECT_EQ(TriangleArea(legs), 6.0);
}

TEST(TriangleNormal, NormalAndAreaUseTheEdgeFromVertex1ToVertex2) {
  const Vector3f v0{0.3, 0.9, 0.2}, v1{1.3, 0.2, 0.4}, v2{0.4, 0.4, 2.5};
  const Triangle triangle = triangleOf(v0, v1, v2);
  const Vector3f e1 = v1 - v0, e2 = v2 - v0, e3 = v2 - v1;
  // On paper both products are equal, since e3 = e2 - e1 and e1 × e1 is zero. In floating point
  // they can differ in the last bits.
  const Vector3f fromE3 = Vector3fCross(e1, e3);
  const Vector3f fromE2 = Vector3fCross(e1, e2);
  const double lengthE3 = std::sqrt((fromE3.x * fromE3.x + fromE3.y * fromE3.y) + fromE3.z * fromE3.z);
  const double lengthE2 = std::sqrt((fromE2.x * fromE2.x + fromE2.y * fromE2.y) + fromE2.z * fromE2.z);
  // These vertices round differently along the two edges, so the test tells them apart.
  ASSERT_NE(0.5 * lengthE3, 0.5 * lengthE2);

  EXPECT_EQ(TriangleArea(triangle), 0.5 * lengthE3);
  // Scaling by the reciprocal rounds twice, so dividing each component by lengthE3 could give
  // other bits and fail here.
  expectSameVector(TriangleNormal(triangle), fromE3 * (1.0 / lengthE3));
}

TEST(TriangleSamplePoint, DrawsTwoRealsAndAppliesTheirWeights) {
  const Vector3f v0{0.3, 0.9, 0.2}, v1{1.3, 0.2, 0.4}, v2{0.4, 0.4, 2.5};
  const Triangle triangle = triangleOf(v0, v1, v2);
  Random random = RandomCreate();
  Random reference = RandomCreate();
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    // A copy, so peeking at the two reals leaves the reference generator where it was.
    Random reals = reference;
    const double r1 = RandomReal64(reals);
    const double r2 = RandomReal64(reals);
    // Two reals must use up four 32-bit draws; the state checks below fail if the sampler takes
    // more or fewer.
    for (int step = 0; step < 4; ++step) RandomInt32(reference);

    // The square root offsets the triangle's narrowing towards vertex1, making points uniform by
    // area. With r1 = 0.25 and r2 = 0.5, s is 0.5, a is 0.5 and b is 0.25, which leaves a weight
    // of 0.25 for vertex0.
    const double s = std::sqrt(r1);
    const double a = 1.0 - s;
    const double b = (1.0 - r2) * s;
    const Vector3f e1 = v1 - v0, e2 = v2 - v0;
    const Vector3f expected{(e1.x * a + e2.x * b) + v0.x, (e1.y * a + e2.y * b) + v0.y,
                            (e1.z * a + e2.z * b) + v0.z};

    expectSameVector(TriangleSamplePoint(triangle, random), expected);
    EXPECT_EQ(random.z1, reference.z1);
    EXPECT_EQ(random.z2, reference.z2);
    EXPECT_EQ(random.z3, reference.z3);
    EXPECT_EQ(random.z4, reference.z4);
  }
}

TEST(TriangleSamplePoint, PointsAreUniformOverTheTriangle) {
  Random random = RandomCreate();
  // For uniform points the mean of x has a standard error of about 0.0037 and the corner share
  // about 0.007, so the tolerances below are over four standard errors wide.
  const int count = 4000;
  double sumX = 0, sumY = 0;
  int nearVertex1 = 0;
  for (int i = 0; i < count; ++i) {
    const Vector3f point = TriangleSamplePoint(UNIT, random);
    ASSERT_GE(point.x, 0.0);
    ASSERT_GE(point.y, 0.0);
    // The slack covers rounding when a point falls on or next to the slanted edge.
    ASSERT_LE(point.x + point.y, 1.0 + 1e-15);
    ASSERT_EQ(point.z, 0.0);
    sumX += point.x;
    sumY += point.y;
    if (point.x >= 0.5) ++nearVertex1;  // a corner triangle with a quarter of the area
  }
  // The centroid of the unit right triangle is at (1/3, 1/3).
  EXPECT_NEAR(sumX / count, 1.0 / 3.0, 0.02);
  EXPECT_NEAR(sumY / count, 1.0 / 3.0, 0.02);
  EXPECT_NEAR(static_cast<double>(nearVertex1) / count, 0.25, 0.03);
}
