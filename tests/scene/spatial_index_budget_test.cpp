// The index's share of the run's memory: a sixteenth of the machine at most, never more than
// the run has left after the index's own arrays, and a storage failure when that is too little.
#include "scene/spatial_index_budget.h"

#include <gtest/gtest.h>

#include <new>
#include <vector>

namespace {

constexpr uint64_t MIB = 1024 * 1024;
constexpr int32_t COUNT = 1000;

struct BudgetCase {
  const char* name;
  size_t machine;
  size_t leftBeyondArrays;  // what the run has left besides the arrays the build needs
  size_t wantedLater;
  bool isFailure;
  size_t total;  // eager + cache
  size_t eager;
};

TEST(SpatialIndexBudgetWithin, TakesItsShareOfWhatTheRunLeaves) {
  // Whatever the build keeps per triangle beside its blocks, found from a budget with room.
  MemoryBudget probe{1024 * MIB, 1024 * MIB, 1024 * MIB};
  const SpatialIndexBudget probed = SpatialIndexBudgetWithin(COUNT, probe);
  const size_t arrays = 1024 * MIB - probe.residentBytes - probed.eagerBytes - probed.cacheBytes;
  EXPECT_GT(arrays, 0u);
  EXPECT_LT(arrays, 256u * COUNT);

  std::vector<BudgetCase> cases = {
      {"a small limit: a sixteenth, half of it eager", 256 * MIB, SIZE_MAX / 2, 0, false, 16 * MIB, 8 * MIB},
      {"a tiny limit: never below 8 MB", 64 * MIB, SIZE_MAX / 2, 0, false, 8 * MIB, 4 * MIB},
      {"the run leaves less than the share", 1024 * MIB, 10 * MIB, 0, false, 10 * MIB, 5 * MIB},
      {"the least an index takes", 1024 * MIB, 1 * MIB, 0, false, 1 * MIB, MIB / 2},
      {"less than that", 1024 * MIB, MIB - 1, 0, true, 0, 0},
      {"what later parts want is left", 1024 * MIB, 40 * MIB, 30 * MIB, false, 10 * MIB, 5 * MIB},
      {"but not below 8 MB", 1024 * MIB, 40 * MIB, 39 * MIB, false, 8 * MIB, 4 * MIB},
      {"nor beyond what there is", 1024 * MIB, 5 * MIB, 39 * MIB, false, 5 * MIB, 5 * MIB / 2},
  };
  if (sizeof(size_t) >= 8) {
    cases.push_back({"a large machine: a sixteenth, the eager part as ordinary models need",
                     static_cast<size_t>(16384 * MIB), SIZE_MAX / 2, 0, false,
                     static_cast<size_t>(1024 * MIB), 128 * MIB});
  }
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t left = c.leftBeyondArrays + arrays;
    MemoryBudget memory{c.machine, left, left + 5, c.wantedLater};
    if (c.isFailure) {
      EXPECT_THROW(SpatialIndexBudgetWithin(COUNT, memory), std::bad_alloc);
      EXPECT_EQ(memory.residentBytes, left);
      continue;
    }
    const SpatialIndexBudget budget = SpatialIndexBudgetWithin(COUNT, memory);
    EXPECT_EQ(budget.eagerBytes + budget.cacheBytes, c.total);
    EXPECT_EQ(budget.eagerBytes, c.eager);
    EXPECT_EQ(memory.residentBytes, left - arrays - c.total);
    EXPECT_EQ(memory.addressBytes, left + 5 - arrays - c.total);
  }
}

}  // namespace
