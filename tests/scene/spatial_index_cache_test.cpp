#include "scene/spatial_index_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "scene/spatial_index.h"
#include "scene/test_geometry.h"

namespace {

struct Ray {
  Vector3f origin;
  Vector3f direction;
  int32_t lastHit;  // -1 for none
};

struct Answer {
  const Triangle* hit;
  Vector3f position;
};

// Rays from anywhere in the root cell, rays aimed at points on the triangles (into the crowded
// cells), and rays leaving a triangle, as bounce and shadow rays do.
std::vector<Ray> raysFor(const std::vector<Triangle>& triangles, const double bound[6], uint32_t seed) {
  Generator random{std::mt19937(seed)};
  const Vector3f lower{bound[0], bound[1], bound[2]};
  const Vector3f upper{bound[3], bound[4], bound[5]};
  const auto anyTriangle = [&]() -> int32_t { return random.below(static_cast<int>(triangles.size())); };
  std::vector<Ray> rays;
  for (int i = 0; i < 500; ++i) rays.push_back({random.pointIn(lower, upper), random.unitDirection(), -1});
  for (int i = 0; i < 500; ++i) {
    const Vector3f origin = random.pointIn(lower, upper);
    const Vector3f target = random.pointOn(triangles[static_cast<size_t>(anyTriangle())]);
    rays.push_back({origin, Vector3fUnitized(target - origin), -1});
  }
  for (int i = 0; i < 500; ++i) {
    const int32_t from = anyTriangle();
    rays.push_back({random.pointOn(triangles[static_cast<size_t>(from)]), random.unitDirection(), from});
  }
  return rays;
}

Answer answerOf(const SpatialIndex& index, const std::vector<Triangle>& triangles, const Ray& ray) {
  Answer answer{nullptr, {-777, -777, -777}};
  const Triangle* lastHit = ray.lastHit < 0 ? nullptr : &triangles[static_cast<size_t>(ray.lastHit)];
  answer.hit = SpatialIndexIntersection(index, ray.origin, ray.direction, lastHit, answer.position);
  return answer;
}

void expectSameAnswer(const Answer& actual, const Answer& expected, size_t ray) {
  EXPECT_EQ(actual.hit, expected.hit) << "ray " << ray;
  EXPECT_EQ(actual.position.x, expected.position.x) << "ray " << ray;
  EXPECT_EQ(actual.position.y, expected.position.y) << "ray " << ray;
  EXPECT_EQ(actual.position.z, expected.position.z) << "ray " << ray;
}

// The whole tree of a scene, rays through it and its answers to them.
struct Reference {
  SpatialIndex whole;
  std::vector<Ray> rays;
  std::vector<Answer> answers;
};

Reference referenceFor(const SceneFixture& scene, uint32_t seed) {
  FailureContext failure;
  Reference reference;
  reference.whole = SpatialIndexCreate(scene.eye, scene.triangles.data(),
                                       static_cast<int32_t>(scene.triangles.size()), failure,
                                       SPATIAL_INDEX_BUDGET_WHOLE);
  reference.rays = raysFor(scene.triangles, reference.whole.rootBound, seed);
  for (const Ray& ray : reference.rays) {
    reference.answers.push_back(answerOf(reference.whole, scene.triangles, ray));
  }
  return reference;
}

// Without its hierarchy, so that every query walks the tree and so builds and drops blocks; the
// reference keeps it, which also checks the certified answers against the walk's.
SpatialIndex boundedIndex(const SceneFixture& scene, const SpatialIndexBudget& budget) {
  FailureContext failure;
  SpatialIndex index = SpatialIndexCreate(scene.eye, scene.triangles.data(),
                                          static_cast<int32_t>(scene.triangles.size()), failure, budget);
  index.bvh.reset();
  return index;
}

struct Budget {
  const char* name;
  SpatialIndexBudget budget;
  bool drops;  // blocks must be dropped and built again
};

const Budget BUDGETS[] = {
    {"every block built for one walk", {1024, 0, 512}, true},
    {"a cache of a few blocks", {2048, 16384, 1024}, true},
    {"a cache that holds every block", {4096, 1 << 24, 4096}, false},
};

}  // namespace

TEST(SpatialIndexCache, BoundedTreeAnswersEveryRayLikeTheWholeTree) {
  for (const SceneFixture& fixture : deepScenes()) {
    const Reference reference = referenceFor(fixture, 7);
    const std::vector<Ray>& rays = reference.rays;
    for (const Budget& budget : BUDGETS) {
      SCOPED_TRACE(std::string(fixture.name) + ", " + budget.name);
      const SpatialIndex bounded = boundedIndex(fixture, budget.budget);
      ASSERT_NE(bounded.cache, nullptr) << "the budget should leave parts to build on demand";
      // Twice over: the second time through, the blocks come from the cache or are built again.
      for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < rays.size(); ++i) {
          expectSameAnswer(answerOf(bounded, fixture.triangles, rays[i]), reference.answers[i], i);
        }
      }
      const SpatialIndexCacheCounts counts = SpatialIndexCacheCountsOf(*bounded.cache);
      EXPECT_GT(counts.built, 0u);
      if (budget.drops) {
        EXPECT_GT(counts.dropped, 0u);
      } else {
        EXPECT_EQ(counts.dropped, 0u);
      }
      // Between walks, every dropped block has been freed or is freed with the next build; what
      // is held stays within the cache's share and one block beyond it.
      EXPECT_LE(counts.heldBytes, budget.budget.cacheBytes + 64 * 1024);
    }
  }
}

TEST(SpatialIndexCache, ConcurrentWalksAnswerLikeOneThread) {
  // Threads walk one index with a cache too small for what they need, so that blocks are built,
  // waited for, dropped and freed while the others walk; each thread starts elsewhere in the rays.
  const SceneFixture fixture = deepScenes()[0];
  const Reference reference = referenceFor(fixture, 9);
  const std::vector<Ray>& rays = reference.rays;
  const SpatialIndex bounded = boundedIndex(fixture, {2048, 8192, 1024});
  ASSERT_NE(bounded.cache, nullptr);
  constexpr int THREADS = 8;
  std::vector<std::vector<Answer>> answers(THREADS, std::vector<Answer>(rays.size()));
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (size_t k = 0; k < rays.size(); ++k) {
        const size_t i = (k + static_cast<size_t>(t) * rays.size() / THREADS) % rays.size();
        answers[static_cast<size_t>(t)][i] = answerOf(bounded, fixture.triangles, rays[i]);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < THREADS; ++t) {
    SCOPED_TRACE(t);
    for (size_t i = 0; i < rays.size(); ++i) {
      expectSameAnswer(answers[static_cast<size_t>(t)][i], reference.answers[i], i);
    }
  }
  const SpatialIndexCacheCounts counts = SpatialIndexCacheCountsOf(*bounded.cache);
  EXPECT_GT(counts.dropped, 0u);
}
