/*
 * Checks how a scene is built from model data and how it answers queries for hits, emitter samples
 * and background light. Most scenes start as model text that sceneFrom parses and hands to
 * SceneCreate; the budget test calls SceneCreate directly to control memory. Hits and emitters are
 * compared by address, so expected pointers must point into the scene's own triangles array.
 * Random sampling is checked by replaying the same draws on a copy of the generator.
 */
#include "scene/scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/model_reader.h"
#include "support/test_support.h"

namespace {

// Output positions start with this value, so a test can tell a call that left its output alone
// from one that wrote zeros.
constexpr Vector3f UNTOUCHED{-777.0, -777.0, -777.0};

struct SceneDeleter {
  // Running through unique_ptr, this also frees the scene when a failed ASSERT returns early from
  // a test.
  void operator()(Scene* scene) const { SceneDestruct(scene); }
};
using ScenePointer = std::unique_ptr<Scene, SceneDeleter>;

// The scene of the last part of a model: "(sky) (ground)" and the triangles.
ScenePointer sceneFrom(const std::string& text, Vector3f eye = {0, 0, 0}) {
  std::FILE* file = TestOpenText(text);
  ModelStream stream = ModelFromFile(file);
  FailureContext failure;
  // Both readers consume the same stream, so they must run in the order of the text: surroundings
  // first, then triangles.
  const ModelSurroundings surroundings = ModelReadSurroundings(stream, failure);
  GrowingArray<Triangle> triangles;
  ModelReadTriangles(stream, MODEL_TRIANGLES_MAX, triangles, failure);
  ScenePointer scene(SceneCreate(surroundings, std::move(triangles), eye));
  std::fclose(file);
  return scene;
}

// A triangle in the plane z = height with the given emitivity.
std::string triangleText(int height, const char* emitivity) {
  const std::string z = std::to_string(height);
  // The right angle sits at x = y = 0 with legs of length 2, so the area is 2 and a ray along z
  // through (0.5, 0.5) passes inside the triangle.
  return "(0 0 " + z + ") (2 0 " + z + ") (0 2 " + z + ") (0.5 0.5 0.5) (" + emitivity + ")\n";
}

// Compares exactly, without a tolerance, although 0.0 and -0.0 count as equal.
void expectSameVector(Vector3f actual, Vector3f expected) {
  EXPECT_EQ(actual.x, expected.x);
  EXPECT_EQ(actual.y, expected.y);
  EXPECT_EQ(actual.z, expected.z);
}

// Equal words after a call show that it took exactly as many draws as the expected generator did.
void expectSameState(const Random& actual, const Random& expected) {
  EXPECT_EQ(actual.z1, expected.z1);
  EXPECT_EQ(actual.z2, expected.z2);
  EXPECT_EQ(actual.z3, expected.z3);
  EXPECT_EQ(actual.z4, expected.z4);
}

// A state some way into the sequence, so that it differs from the seed in every word.
Random advancedRandom() {
  Random random = RandomCreate();
  for (int i = 0; i < 5; ++i) RandomReal64(random);
  return random;
}

}  // namespace

TEST(SceneCreate, EmittersAreTheEmittingTrianglesWithAreaInTriangleOrder) {
  const ScenePointer scene = sceneFrom(
      "(1 1 1) (0.5 0.5 0.5)\n" +
      triangleText(0, "0 0 0") +                                       // dark
      triangleText(1, "0 0 0.5") +                                     // emits in one channel
      "(0 0 2) (1 1 2) (2 2 2) (0.5 0.5 0.5) (1 1 1)\n" +              // emits, but a line
      triangleText(3, "-1 0 0") +                                      // read as (0, 0, 0)
      triangleText(4, "2 0 0"));
  // The counts are asserted, not just expected, because the lines below index by them.
  ASSERT_EQ(scene->trianglesCount, 5);
  ASSERT_EQ(scene->triangles.size(), 5u);
  EXPECT_EQ(TriangleArea(scene->triangles[2]), 0.0);
  ASSERT_EQ(scene->emittersCount, 2);
  ASSERT_EQ(scene->emitters.size(), 2u);
  EXPECT_EQ(scene->emitters[0], &scene->triangles[1]);
  EXPECT_EQ(scene->emitters[1], &scene->triangles[4]);

  // The index covers every triangle, the zero-area one included, over the scene's own array.
  EXPECT_EQ(scene->index.triangles, scene->triangles.data());
  // Five triangles leave the root unsplit, so its items are simply the triangle numbers in order.
  ASSERT_FALSE(SpatialIndexIsBranch(scene->index.top->nodes[0]));
  EXPECT_EQ(SpatialIndexEntryCount(scene->index.top->nodes[0]), 5);
  EXPECT_EQ(std::vector<uint32_t>(scene->index.top->items.begin(), scene->index.top->items.end()),
            (std::vector<uint32_t>{0, 1, 2, 3, 4}));
}

TEST(SceneCreate, TheIndexIsBuiltWithinTheBudgetPassedInOrItsShareOfMemory) {
  // Ten small triangles near one corner keep splitting the one sub-cell that holds them, so a
  // small budget for the block built at load leaves stubs below its top split.
  const Triangle small{{{1, 1, 1}, {1.001, 1, 1}, {1, 1.001, 1}}, {0.5, 0.5, 0.5}, {0, 0, 0}};
  constexpr size_t MIB = 1024 * 1024;
  const SpatialIndexBudget cut{1, MIB, 0};
  const struct {
    const char* name;
    const SpatialIndexBudget* budget;
    bool hasStubs;
    bool takesShare;  // the index's share (at least 8 MB) taken from memory, beside the arrays
  } cases[] = {
      {"its share of memory", nullptr, false, true},
      {"a budget that cuts the tree", &cut, true, false},
      {"the whole tree", &SPATIAL_INDEX_BUDGET_WHOLE, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GrowingArray<Triangle> triangles;
    // The list is refilled for each case because SceneCreate takes it by move.
    for (int i = 0; i < 10; ++i) triangles.push_back(small);
    // A fresh budget per case makes the amount taken below belong to this one scene.
    MemoryBudget memory{1024 * MIB, 1024 * MIB, 1024 * MIB};
    const ScenePointer scene(
        SceneCreate(ModelSurroundings{ONE, ZERO}, std::move(triangles), {0, 0, 0}, memory, c.budget));
    ASSERT_EQ(scene->trianglesCount, 10);
    EXPECT_EQ(scene->index.top->stubs.size() > 0, c.hasStubs);
    EXPECT_EQ(scene->index.cache != nullptr, c.hasStubs);
    const size_t taken = 1024 * MIB - MemoryBudgetLeft(memory);
    // The comparison works both ways: a case that passes its own budget must take less than 8 MB
    // here.
    EXPECT_EQ(taken >= 8 * MIB, c.takesShare) << taken << " bytes taken";
    EXPECT_GT(taken, 0u) << "the triangle arrays are taken in any case";
  }
}

TEST(SceneCreate, WithoutTrianglesTheIndexHoldsOnlyTheEye) {
  const ScenePointer scene = sceneFrom("(-1 2 3) (1.5 -0.5 0.5)\n", {1, 2, 3});
  // Negative channels become 0, but sky values above 1 are kept.
  expectSameVector(scene->skyEmission, {0, 2, 3});
  // Ground reflection is held to 0 to 1 at both ends: 1.5 becomes 1 and -0.5 becomes 0.
  expectSameVector(scene->groundReflection, {1, 0, 0.5});
  EXPECT_EQ(scene->trianglesCount, 0);
  EXPECT_EQ(scene->emittersCount, 0);
  EXPECT_TRUE(scene->emitters.empty());
  const SpatialIndexNode& root = scene->index.top->nodes[0];
  EXPECT_FALSE(SpatialIndexIsBranch(root));
  EXPECT_EQ(SpatialIndexEntryCount(root), 0);
  // The bound lists three lower and then three upper coordinates, and both corners equal the eye.
  // For i = 4, 4 % 3 + 1 gives 2, the eye's y.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(scene->index.rootBound[i], (i % 3) + 1.0) << i;

  Vector3f hitPosition = UNTOUCHED;
  EXPECT_EQ(SceneIntersection(*scene, {1, 2, 3}, {0, 1, 0}, nullptr, hitPosition), nullptr);
  expectSameVector(hitPosition, UNTOUCHED);
}

TEST(SceneIntersection, FindsTheNearestTriangleOtherThanTheLastHit) {
  // The farther triangle comes first in the text, so returning the first one hit would fail.
  const ScenePointer scene =
      sceneFrom("(1 1 1) (0.5 0.5 0.5)\n" + triangleText(2, "0 0 0") + triangleText(1, "0 0 0"));
  Vector3f hitPosition = UNTOUCHED;
  EXPECT_EQ(SceneIntersection(*scene, {0.5, 0.5, 0}, {0, 0, 1}, nullptr, hitPosition),
            &scene->triangles[1]);
  expectSameVector(hitPosition, {0.5, 0.5, 1});
  // The ray now starts on triangle 1 itself; naming it as the last hit excludes it, and the search
  // goes on to z = 2.
  EXPECT_EQ(SceneIntersection(*scene, {0.5, 0.5, 1}, {0, 0, 1}, &scene->triangles[1], hitPosition),
            &scene->triangles[0]);
  expectSameVector(hitPosition, {0.5, 0.5, 2});
}

TEST(SceneEmitter, WithoutEmittersDrawsNothing) {
  const ScenePointer scene = sceneFrom("(1 1 1) (0.5 0.5 0.5)\n" + triangleText(0, "0 0 0"));
  ASSERT_EQ(SceneEmittersCount(*scene), 0);
  Random random = advancedRandom();
  const Random before = random;
  Vector3f position = UNTOUCHED;
  EXPECT_EQ(SceneEmitter(*scene, random, position), nullptr);
  // Unlike a missed intersection, which keeps the caller's position, this call overwrites it with
  // zero.
  expectSameVector(position, ZERO);
  expectSameState(random, before);
}

TEST(SceneEmitter, DrawsTheChoiceThenAPointOnTheChosenEmitter) {
  // Dark triangles between the emitters: the choice indexes the emitters, not the triangles.
  struct EmitterCase {
    const char* name;
    std::string triangles;
    // Positions in the triangle list of the expected emitters, in emitter order.
    std::vector<int> emitterTriangles;
  };
  const EmitterCase cases[] = {
      {"one emitter", triangleText(0, "0 0 0") + triangleText(1, "1 1 1"), {1}},
      {"three emitters",
       triangleText(0, "1 0 0") + triangleText(1, "0 0 0") + triangleText(2, "0 1 0") +
           triangleText(3, "0 0 0") + triangleText(4, "0 0 1"),
       {0, 2, 4}},
  };
  for (const EmitterCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ScenePointer scene = sceneFrom("(1 1 1) (0.5 0.5 0.5)\n" + c.triangles);
    const int count = static_cast<int>(c.emitterTriangles.size());
    ASSERT_EQ(SceneEmittersCount(*scene), count);
    Random random = advancedRandom();
    std::vector<int> picks(static_cast<size_t>(count), 0);
    for (int call = 0; call < 300; ++call) {
      // One real for the choice, then exactly the two of the point.
      Random expected = random;
      // With three emitters, a draw of 0.7 gives floor(2.1) = 2, which is triangle 4 in the second
      // case.
      int chosen = static_cast<int>(std::floor(RandomReal64(expected) * count));
      // Keeps the index in range should the product reach count.
      if (chosen >= count) chosen = count - 1;
      const Triangle& emitter =
          scene->triangles[static_cast<size_t>(c.emitterTriangles[static_cast<size_t>(chosen)])];
      // Must come after the choice, since it advances the same generator.
      const Vector3f expectedPosition = TriangleSamplePoint(emitter, expected);

      Vector3f position = UNTOUCHED;
      ASSERT_EQ(SceneEmitter(*scene, random, position), &emitter) << "call " << call;
      expectSameVector(position, expectedPosition);
      // The generator is not reset, so the 300 calls walk along one sequence.
      expectSameState(random, expected);
      ++picks[static_cast<size_t>(chosen)];
    }
    // Shows that the draws reached each emitter, so no entry of the mapping went untested.
    for (int i = 0; i < count; ++i) EXPECT_GT(picks[static_cast<size_t>(i)], 0) << "emitter " << i;
  }
}

TEST(SceneDefaultEmission, SkyUpwardsAndSkyTimesGroundOtherwise) {
  const ScenePointer scene = sceneFrom("(1 2 3) (0.5 0.25 0.125)\n");
  const Vector3f sky{1, 2, 3};
  // Channel by channel: 1 * 0.5, 2 * 0.25 and 3 * 0.125, all exact in binary, so exact comparison
  // holds.
  const Vector3f skyTimesGround{0.5, 0.5, 0.375};
  struct EmissionCase {
    double y;  // of the back direction: negative means the ray goes up
    Vector3f expected;
  };
  // The tiny -1e-300 rules out a tolerance around the horizon, and -0.0 counts as not upward
  // because it is not less than zero.
  const EmissionCase cases[] = {
      {-0.5, sky}, {-1e-300, sky}, {0.0, skyTimesGround}, {-0.0, skyTimesGround},
      {0.5, skyTimesGround},
  };
  for (const EmissionCase& c : cases) {
    // signbit is needed to label -0.0 apart from 0.0, which compare equal.
    SCOPED_TRACE(testing::Message() << "y " << (std::signbit(c.y) ? "-" : "") << std::abs(c.y));
    expectSameVector(SceneDefaultEmission(*scene, {0.6, c.y, 0.8}), c.expected);
  }
}
