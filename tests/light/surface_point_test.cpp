#include "light/surface_point.h"

#include <gtest/gtest.h>

#include <cmath>

#include "geometry/random.h"

namespace {

// The unit right triangle in the z = 0 plane, front (counter-clockwise) toward +z; area 0.5.
constexpr Triangle EMITTER{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0.5, 0.25, 1}, {1, 2, 3}};
constexpr Vector3f ON_EMITTER{0.25, 0.25, 0};
// Every triangle of these tests has the emitter's vertices, so its normal, tangent and area.
const TriangleShading EMITTER_SHADING = TriangleShadingOf(EMITTER);

void expectSameVector(Vector3f actual, Vector3f expected) {
  EXPECT_EQ(actual.x, expected.x);
  EXPECT_EQ(actual.y, expected.y);
  EXPECT_EQ(actual.z, expected.z);
}

bool sameState(const Random& a, const Random& b) {
  return a.z1 == b.z1 && a.z2 == b.z2 && a.z3 == b.z3 && a.z4 == b.z4;
}

Random advancedBy(Random random, int reals) {
  for (int i = 0; i < reals; ++i) RandomReal64(random);
  return random;
}

struct EmissionCase {
  const char* name;
  Vector3f toPosition;
  Vector3f outDirection;
  bool isSolidAngle;
  Vector3f expected;
};

}  // namespace

TEST(SurfacePointEmission, FrontOnlyWithTheSolidAngleFloor) {
  const SurfacePoint point{&EMITTER, ON_EMITTER, &EMITTER_SHADING};
  const Vector3f up{0, 0, 1};
  const Vector3f above{0.25, 0.25, 2};  // distance² 4
  // 0.5 / 1e-6, computed as the code must: the distance² never divides below 1e-6.
  const double floored = 0.5 / 0.000001;
  const EmissionCase cases[] = {
      {"front, plain emitivity", above, up, false, {1, 2, 3}},
      {"front, plain emitivity ignores distance", {0.25, 0.25, 1e6}, up, false, {1, 2, 3}},
      {"front, solid angle cos × area / distance²", above, up, true, {0.125, 0.25, 0.375}},
      {"front, oblique", above, {0, 0.6, 0.8}, true, {0.1, 0.2, 0.30000000000000004}},
      {"edge-on", above, {1, 0, 0}, false, ZERO},
      {"edge-on, solid angle", above, {1, 0, 0}, true, ZERO},
      {"behind", {0.25, 0.25, -2}, {0, 0, -1}, false, ZERO},
      {"behind, solid angle", {0.25, 0.25, -2}, {0, 0, -1}, true, ZERO},
      {"at the point itself", ON_EMITTER, up, true, {floored, 2 * floored, 3 * floored}},
      {"closer than 1e-3", {0.25, 0.25, 1e-4}, up, true, {floored, 2 * floored, 3 * floored}},
  };
  for (const EmissionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Vector3f emission =
        SurfacePointEmission(point, c.toPosition, c.outDirection, c.isSolidAngle);
    EXPECT_DOUBLE_EQ(emission.x, c.expected.x);
    EXPECT_DOUBLE_EQ(emission.y, c.expected.y);
    EXPECT_DOUBLE_EQ(emission.z, c.expected.z);
  }
}

TEST(SurfacePointReflection, SameSideReflectsAlikeOppositeSidesNothing) {
  const SurfacePoint point{&EMITTER, ON_EMITTER, &EMITTER_SHADING};
  const Vector3f radiance{2, 4, 8};
  const Vector3f in{0, 0.6, 0.8};
  const Vector3f out{0.8, 0, 0.6};
  const auto mirrored = [](Vector3f v) { return Vector3f{v.x, v.y, -v.z}; };

  const Vector3f front = SurfacePointReflection(point, in, radiance, out);
  // radiance × reflectivity × |cos in| / PI
  EXPECT_DOUBLE_EQ(front.x, 2 * 0.5 * 0.8 / PI);
  EXPECT_DOUBLE_EQ(front.y, 4 * 0.25 * 0.8 / PI);
  EXPECT_DOUBLE_EQ(front.z, 8 * 1.0 * 0.8 / PI);

  expectSameVector(SurfacePointReflection(point, mirrored(in), radiance, mirrored(out)), front);
  expectSameVector(SurfacePointReflection(point, in, radiance, mirrored(out)), ZERO);
  expectSameVector(SurfacePointReflection(point, mirrored(in), radiance, out), ZERO);
  // The cosine is the incoming one, not the outgoing one.
  const Vector3f swapped = SurfacePointReflection(point, out, radiance, in);
  EXPECT_DOUBLE_EQ(swapped.x, 2 * 0.5 * 0.6 / PI);
}

TEST(SurfacePointNextDirection, BlackSurfaceStopsAfterOneReal) {
  const Triangle black{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 0, 0}, {0, 0, 0}};
  Random random = RandomCreate();
  for (int i = 0; i < 100; ++i) {
    const Random before = random;
    Vector3f direction{9, 9, 9};
    Vector3f weight{9, 9, 9};
    ASSERT_FALSE(SurfacePointNextDirection({&black, ON_EMITTER, &EMITTER_SHADING}, random, {0, 0, 1}, direction,
                                           weight));
    ASSERT_TRUE(sameState(random, advancedBy(before, 1)));
  }
}

TEST(SurfacePointNextDirection, WhiteSurfaceAlwaysGoesOnWithWeightOne) {
  const Triangle white{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {1, 1, 1}, {0, 0, 0}};
  Random random = RandomCreate();
  for (int i = 0; i < 100; ++i) {
    const Random before = random;
    Vector3f direction;
    Vector3f weight;
    ASSERT_TRUE(
        SurfacePointNextDirection({&white, ON_EMITTER, &EMITTER_SHADING}, random, {0, 0, 1}, direction, weight));
    expectSameVector(weight, ONE);
    // Roulette, angle, radius.
    ASSERT_TRUE(sameState(random, advancedBy(before, 3)));
  }
}

TEST(SurfacePointNextDirection, WeightCompensatesTheRoulette) {
  const Triangle orange{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0.6, 0.3, 0.0}, {0, 0, 0}};
  Random random = RandomCreate();
  int goesOn = 0;
  const int draws = 20000;
  for (int i = 0; i < draws; ++i) {
    Vector3f direction;
    Vector3f weight;
    if (!SurfacePointNextDirection({&orange, ON_EMITTER, &EMITTER_SHADING}, random, {0, 0, 1}, direction, weight)) {
      continue;
    }
    ++goesOn;
    EXPECT_NEAR(weight.x, 2.0, 1e-15);
    EXPECT_NEAR(weight.y, 1.0, 1e-15);
    EXPECT_EQ(weight.z, 0.0);
  }
  // The path goes on with probability mean = 0.3: five standard deviations.
  EXPECT_NEAR(goesOn, 0.3 * draws, 5.0 * std::sqrt(draws * 0.3 * 0.7));
}

namespace {

struct BounceCase {
  const char* name;
  Triangle triangle;
  bool isFromFront;  // inDirection on the front side (along the normal) or the back
};

}  // namespace

// Whichever way a tilted triangle winds and whichever side the path comes from, every bounce
// leaves on that side, has unit length and follows the cosine law: its mean is 2/3 of the
// side's normal (a uniform hemisphere would give 1/2, an unsquared radius pi/4).
TEST(SurfacePointNextDirection, BounceIsCosineDistributedOnTheSideOfInDirection) {
  const Vector3f v0{0.3, -0.2, 0.1};
  const Vector3f v1{1.1, 0.4, -0.5};
  const Vector3f v2{-0.2, 0.9, 0.7};
  const Vector3f white{1, 1, 1};
  const BounceCase cases[] = {
      {"counter-clockwise, from the front", {{v0, v1, v2}, white, ZERO}, true},
      {"counter-clockwise, from the back", {{v0, v1, v2}, white, ZERO}, false},
      {"clockwise, from the front", {{v0, v2, v1}, white, ZERO}, true},
      {"clockwise, from the back", {{v0, v2, v1}, white, ZERO}, false},
  };
  for (const BounceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Vector3f normal = TriangleNormal(c.triangle);
    const Vector3f side = c.isFromFront ? normal : -normal;
    // Any direction on that side, not along the normal.
    const Vector3f inDirection = Vector3fUnitized(side + TriangleTangent(c.triangle) * 0.7);
    const TriangleShading shading = TriangleShadingOf(c.triangle);
    const SurfacePoint point{&c.triangle, (v0 + v1) * 0.5, &shading};
    Random random = RandomCreate();
    const int draws = 20000;
    Vector3f sum = ZERO;
    for (int i = 0; i < draws; ++i) {
      Vector3f direction;
      Vector3f weight;
      ASSERT_TRUE(SurfacePointNextDirection(point, random, inDirection, direction, weight));
      ASSERT_GT(Vector3fDot(direction, side), 0.0);
      ASSERT_NEAR(Vector3fDot(direction, direction), 1.0, 1e-14);
      sum = sum + direction;
    }
    const Vector3f mean = sum * (1.0 / draws);
    // Var(cos) = 1/2 - 4/9 = 1/18; the tangent components have variance 1/4 each.
    EXPECT_NEAR(Vector3fDot(mean, side), 2.0 / 3.0, 5.0 * std::sqrt(1.0 / 18.0 / draws));
    const Vector3f across = mean - side * Vector3fDot(mean, side);
    EXPECT_LT(std::sqrt(Vector3fDot(across, across)), 5.0 * std::sqrt(0.5 / draws));
  }
}
