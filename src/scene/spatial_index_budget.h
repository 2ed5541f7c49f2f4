// SpatialIndexBudget: how much memory the octree may take, and its share of what a run's memory
// has left. The tree's shape never depends on it; only how much of it is built at load and how
// many blocks built on demand are kept.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/machine.h"

// How much memory the index may take, in bytes.
struct SpatialIndexBudget {
  size_t eagerBytes;  // the block built at load
  size_t cacheBytes;  // the blocks built on demand, together
  size_t blockBytes;  // about one block built on demand (0: the split of its top cell alone)
};

// No limit: the whole tree is built at load, as one block.
inline constexpr SpatialIndexBudget SPATIAL_INDEX_BUDGET_WHOLE{static_cast<size_t>(-1), 0, 0};

// The budget of an index over count triangles, taken from memory with the arrays it builds
// beside its blocks: a sixteenth of the machine's memory (8 MB at least), or less where memory
// has less left beyond what later parts want (yet 8 MB while memory has them), half of it at
// most for the block built at load, which gets no more than ordinary models need. Throws
// std::bad_alloc, memory unchanged, when not even 1 MB would be left.
SpatialIndexBudget SpatialIndexBudgetWithin(int32_t count, MemoryBudget& memory);
