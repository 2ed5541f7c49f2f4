#include "scene/spatial_index_budget.h"

#include <new>

#include "scene/spatial_bvh.h"

namespace {

constexpr size_t MIB = 1024 * 1024;
// Ordinary models need a few hundred bytes of tree per triangle; models whose tree grows far
// beyond that get their upper levels at load and the rest on demand. The deeper the part built at
// load, the fewer rays build blocks. A block built on demand is one split of its stub's cell:
// below the upper levels rays reach few of a cell's grandchildren, and splitting them ahead cost
// three times as much on a fan as building each when a ray comes.
constexpr size_t EAGER_BYTES_PER_TRIANGLE = 2048;
constexpr size_t EAGER_BYTES_MIN = 128 * MIB;
constexpr size_t BLOCK_BYTES = 0;
// The share of the machine's memory the index takes where no limit is tighter, and the least it
// takes: below that it fails at once rather than on the first ray that finds no room.
constexpr size_t MACHINE_SHARE = 16;
constexpr size_t TOTAL_BYTES_FLOOR = 8 * MIB;
constexpr size_t TOTAL_BYTES_MIN = 1 * MIB;
// Besides its blocks, per triangle: the bounds (kept for the blocks built on demand), the compact
// vertices, and the build's item lists.
constexpr size_t BUILD_BYTES_PER_TRIANGLE = 6 * sizeof(double) + 9 * sizeof(float) + 8 * sizeof(uint32_t);

}  // namespace

SpatialIndexBudget SpatialIndexBudgetWithin(int32_t count, MemoryBudget& memory) {
  const size_t triangles = static_cast<size_t>(count > 0 ? count : 0);
  // The hierarchy built beside the tree is kept per triangle like the build's arrays.
  const size_t arrays = BUILD_BYTES_PER_TRIANGLE * triangles + SpatialBvhBytesEstimate(count);
  const size_t left = MemoryBudgetLeft(memory);
  if (left < arrays || left - arrays < TOTAL_BYTES_MIN) throw std::bad_alloc();
  // A sixteenth of the machine, or less where the parts to come want the rest, but never below
  // the floor while there is room for that.
  const size_t room = left - arrays;
  size_t total = memory.machineBytes / MACHINE_SHARE;
  if (total < TOTAL_BYTES_FLOOR) total = TOTAL_BYTES_FLOOR;
  const size_t spared = room > memory.wantedLaterBytes ? room - memory.wantedLaterBytes : 0;
  if (total > spared) total = spared > TOTAL_BYTES_FLOOR ? spared : TOTAL_BYTES_FLOOR;
  if (total > room) total = room;
  MemoryBudgetTake(memory, arrays + total, arrays + total);
  size_t eager = EAGER_BYTES_PER_TRIANGLE * triangles;
  if (eager < EAGER_BYTES_MIN) eager = EAGER_BYTES_MIN;
  if (eager > total / 2) eager = total / 2;
  return SpatialIndexBudget{eager, total - eager, BLOCK_BYTES};
}
