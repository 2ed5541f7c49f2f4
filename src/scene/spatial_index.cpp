/*
 * Builds the octree over the scene's triangles and everything kept beside it, and takes it apart
 * again. The shorter creators only settle a memory budget and hand on to the one that takes a
 * SpatialIndexBudget. That one derives each triangle's bound, grows a root cube around them,
 * builds the top block, and gives the bounds to a cache if the block ended in stubs. The float
 * vertices come next, because the BVH is created from them.
 */
#include "scene/spatial_index.h"

#include <atomic>
#include <initializer_list>

namespace {

// For example, 0.5 passes, while 0.1 comes back from float as about 0.1000000015 and fails.
bool isWidenedFloat(double value) {
  const float narrowed = static_cast<float>(value);
  // NaN never equals itself: a NaN vertex keeps every triangle on the double records.
  return static_cast<double>(narrowed) == value;
}

// All or nothing: the first coordinate that a float can't hold exactly empties the whole array.
void fillCompactVertices(SpatialIndex& index, const Triangle* triangles, int32_t count) {
  index.vertices.resize(9 * static_cast<size_t>(count));
  float* compact = index.vertices.data();
  for (int32_t i = 0; i < count; ++i) {
    for (const Vector3f& vertex : triangles[i].vertices) {
      for (const double coordinate : {vertex.x, vertex.y, vertex.z}) {
        if (!isWidenedFloat(coordinate)) {
          index.vertices.release();
          return;
        }
        *compact++ = static_cast<float>(coordinate);
      }
    }
  }
}

}  // namespace

SpatialIndex SpatialIndexCreate(Vector3f eyePosition, const Triangle* triangles, int32_t count,
                                FailureContext& failure, MemoryBudget& memory) {
  return SpatialIndexCreate(eyePosition, triangles, count, failure, SpatialIndexBudgetWithin(count, memory));
}

SpatialIndex SpatialIndexCreate(Vector3f eyePosition, const Triangle* triangles, int32_t count,
                                FailureContext& failure) {
  // A local budget: what this index takes from it is not seen by the next caller.
  MemoryBudget memory = MemoryBudgetOfMachine();
  return SpatialIndexCreate(eyePosition, triangles, count, failure, memory);
}

SpatialIndex SpatialIndexCreate(Vector3f eyePosition, const Triangle* triangles, int32_t count,
                                FailureContext& failure, const SpatialIndexBudget& budget) {
  (void)failure;  // storage failures arrive as std::bad_alloc, mapped to ERROR_ALLOCATION in main
  SpatialIndex index;
  index.triangles = triangles;
  GrowingArray<double> bounds;
  bounds.resize(6 * static_cast<size_t>(count));
  double* root = index.rootBound;
  // Starting from the eye as a point keeps it inside the cube, and leaves a cube of size zero when
  // count is 0.
  root[0] = root[3] = eyePosition.x;
  root[1] = root[4] = eyePosition.y;
  root[2] = root[5] = eyePosition.z;
  for (int32_t i = count - 1; i >= 0; --i) {
    double* bound = &bounds[6 * static_cast<size_t>(i)];
    TriangleBound(triangles[i], bound);
    for (int axis = 0; axis < 3; ++axis) {
      if (root[axis] > bound[axis]) root[axis] = bound[axis];
      // Negated so that a NaN upper bound is taken and then replaced by the next triangle's, which
      // makes the result depend on the loop's order.
      if (!(root[axis + 3] > bound[axis + 3])) root[axis + 3] = bound[axis + 3];
    }
  }
  // A cube: the largest extent (z, then y, then x on ties) on every axis, from the lower corner.
  double size = 0.0;
  for (int axis = 2; axis >= 0; --axis) {
    if (root[axis + 3] - root[axis] > size) size = root[axis + 3] - root[axis];
  }
  // Extents 4, 10 and 2 all become 10. An upper face only moves outward, even if lower + size
  // rounds below it.
  for (int axis = 2; axis >= 0; --axis) {
    if (root[axis] + size > root[axis + 3]) root[axis + 3] = root[axis] + size;
  }

  GrowingArray<uint32_t> all;
  all.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) all[static_cast<size_t>(i)] = static_cast<uint32_t>(i);
  index.top.reset(new SpatialIndexBlock);
  SpatialIndexBlockBuild(bounds.data(), index.rootBound, 0, all.data(), static_cast<uint32_t>(count),
                         budget.eagerBytes, *index.top);
  all.release();
  if (index.top->stubs.size() > 0) {
    // The blocks below the stubs are built from the same bounds.
    index.cache.reset(SpatialIndexCacheCreate(static_cast<GrowingArray<double>&&>(bounds),
                                              budget.cacheBytes, budget.blockBytes));
  }
  // Without stubs nothing reads the bounds again, so their 48 bytes per triangle go before the
  // next allocations.
  bounds.release();
  fillCompactVertices(index, triangles, count);
  index.bvh.reset(SpatialBvhCreate(triangles, count, index.vertices.data(), index.rootBound));
  static std::atomic<uint64_t> identities{0};
  // Adding 1 keeps 0 for an index never built; relaxed order is enough, as only uniqueness
  // matters.
  index.identity = identities.fetch_add(1, std::memory_order_relaxed) + 1;
  return index;
}

void SpatialIndexDestruct(SpatialIndex& index) {
  index.bvh.reset();
  index.cache.reset();
  index.top.reset();
  index.vertices.release();
  index.triangles = nullptr;
}
