// The saving schedule.
#include "render/render_plan.h"

#include <gtest/gtest.h>

#include <climits>
#include <utility>
#include <vector>

namespace {

// Asks about each pass on its own, counting from 1, so a run of zero iterations gives an empty
// list.
std::vector<int> savedPasses(int iterations) {
  std::vector<int> saved;
  for (int iteration = 1; iteration <= iterations; ++iteration) {
    if (RenderIsSavingPoint(iteration, iterations)) saved.push_back(iteration);
  }
  return saved;
}

TEST(RenderSchedule, SavesAfterPowersOfTwoAndTheLastPassOnce) {
  const std::vector<std::pair<int, std::vector<int>>> cases = {
      {0, {}},
      {1, {1}},
      {2, {1, 2}},
      {3, {1, 2, 3}},
      {8, {1, 2, 4, 8}},
      {10, {1, 2, 4, 8, 10}},
      {16, {1, 2, 4, 8, 16}},
      {1000, {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1000}},
  };
  // A last pass that is itself a power of two is listed once: 8 ends in 8, while 10 adds 10 after
  // 8.
  for (const auto& [iterations, expected] : cases) {
    EXPECT_EQ(savedPasses(iterations), expected) << iterations << " iterations";
  }
}

TEST(RenderSchedule, HoldsUpToTheLargestCount) {
  // 2^30 is the largest power of two an int holds, so after it only the last pass is left to save;
  // doubling once more would overflow.
  EXPECT_TRUE(RenderIsSavingPoint(1 << 30, INT_MAX));
  EXPECT_FALSE(RenderIsSavingPoint((1 << 30) + 1, INT_MAX));
  EXPECT_FALSE(RenderIsSavingPoint(INT_MAX - 1, INT_MAX));
  EXPECT_TRUE(RenderIsSavingPoint(INT_MAX, INT_MAX));
}

TEST(RenderSchedule, NextSavingPointFollowsTheSchedule) {
  const struct {
    // Next is strictly after the given pass: 4 of 10 gives 8, and 8 gives the last pass, 10. From
    // the last pass it is iterations + 1, which ends a loop that runs while pass <= iterations.
    int pass, iterations, next;
  } cases[] = {{0, 1, 1},   {0, 10, 1},  {1, 10, 2},    {2, 10, 4},   {4, 10, 8},
               {8, 10, 10}, {9, 10, 10}, {10, 10, 11},  {3, 3, 4},    {5, 1000, 8},
               {512, 1000, 1000}, {(1 << 30) - 1, 2147483647, 1 << 30},
               {1 << 30, 2147483647, 2147483647}};
  for (const auto& c : cases) {
    EXPECT_EQ(RenderNextSavingPoint(c.pass, c.iterations), c.next)
        << "after " << c.pass << " of " << c.iterations;
  }
}

}  // namespace
