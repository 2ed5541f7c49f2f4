// Compiled for AVX2 where the build targets x86-64 (see CMakeLists.txt). The functions here run
// only once the processor is known to have it, so this file calls no inline function of another
// header: one emitted here in AVX2 form could be the copy that the rest of the program shares.
#include <cfloat>
#include <cmath>
#include <cstddef>

#include "platform/machine.h"
#include "scene/spatial_bvh_parts.h"

#if defined(__x86_64__) && defined(__AVX2__)
#include <immintrin.h>

static_assert(SPATIAL_BVH_WIDTH == 8, "one AVX register of children");

namespace {

// The lanes first, then the test written over them.
#include "scene/spatial_index_leaf_lanes_avx2.h"

#include "scene/spatial_index_leaf_lanes.h"

// The node test of spatial_bvh.cpp, eight children in one register: the same operations in the
// same order, a NaN parameter passed over as there (max and min give their second operand then).
inline uint32_t usedOf(const SpatialBvhNode&) { return (1u << SPATIAL_BVH_WIDTH) - 1; }
inline uint32_t usedOf(const SpatialBvhPackedNode& node) { return node.used; }

inline __m256 rowOf(const SpatialBvhNode& node, int row, int) {
  return _mm256_load_ps(node.bounds[row]);
}
inline __m256 rowOf(const SpatialBvhPackedNode& node, int row, int axis) {
  const __m256i steps =
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(node.bounds[row])));
  return _mm256_add_ps(
      _mm256_broadcast_ss(&node.base[axis]),
      _mm256_mul_ps(_mm256_cvtepi32_ps(steps), _mm256_broadcast_ss(&node.step[axis])));
}

template <typename Node>
inline uint32_t enteredChildren(const Node& node, const SpatialBvhBoxRay& ray, float limit,
                                float entries[SPATIAL_BVH_WIDTH]) {
  __m256 near = _mm256_setzero_ps();
  __m256 far = _mm256_set1_ps(limit);
  for (int axis = 0; axis < 3; ++axis) {
    const __m256 origin = _mm256_broadcast_ss(&ray.origin[axis]);
    const __m256 inverse = _mm256_broadcast_ss(&ray.inverse[axis]);
    const int nearRow = ray.nearFace[axis];
    const int farRow = nearRow >= 3 ? axis : axis + 3;
    near = _mm256_max_ps(_mm256_mul_ps(_mm256_sub_ps(rowOf(node, nearRow, axis), origin), inverse),
                         near);
    far = _mm256_min_ps(_mm256_mul_ps(_mm256_sub_ps(rowOf(node, farRow, axis), origin), inverse),
                        far);
  }
  _mm256_storeu_ps(entries, near);
  return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(near, far, _CMP_LE_OQ))) &
         usedOf(node);
}

// The ray in every lane, for the leaves' test.
using LeafRay = LaneRay;

inline LeafRay leafRayOf(const SpatialBvhWalk& walk) {
  return laneRayOf(walk.origin, walk.direction);
}

void testLeaf(const SpatialBvhWalk& walk, const LeafRay& ray, uint32_t leaf, uint32_t count,
              SpatialBvhHit& hit);

#include "scene/spatial_bvh_walk.h"

// The leaf's four lanes by the test of TriangleIntersection (scene/spatial_index_leaf_lanes.h),
// their floats widened exactly to the triangles' doubles.
void testLeaf(const SpatialBvhWalk& walk, const LeafRay& ray, uint32_t leaf, uint32_t count,
              SpatialBvhHit& hit) {
  const SpatialBvhLanes& lanes = walk.lanes[leaf];
  Lanes coordinates[9];
  for (int k = 0; k < 9; ++k) coordinates[k] = widened(_mm_loadu_ps(lanes.coordinates[k]));
  const LaneVector vertices[3] = {{coordinates[0], coordinates[1], coordinates[2]},
                                  {coordinates[3], coordinates[4], coordinates[5]},
                                  {coordinates[6], coordinates[7], coordinates[8]}};
  Lanes distance;
  LaneMask hitMask;
  uint32_t hits =
      hitLanes(ray.origin, ray.direction, vertices, distance, hitMask) & ((1u << count) - 1u);
  if (hits == 0) return;
  double distances[4];
  _mm256_storeu_pd(distances, distance.v);
  while (hits != 0) {
    const int lane = __builtin_ctz(hits);
    hits &= hits - 1;
    const Triangle* triangle = walk.triangles + lanes.triangle[lane];
    if (triangle != walk.lastHit) considerHit(hit, triangle, distances[lane]);
  }
}

}  // namespace

bool SpatialBvhWalkWideAvailable() { return MachineHasAvx2(); }

void SpatialBvhWalkWide(const SpatialBvhWalk& walk, SpatialBvhHit& hit) {
  walkHierarchy(walk, hit);
}

#else

bool SpatialBvhWalkWideAvailable() { return false; }

void SpatialBvhWalkWide(const SpatialBvhWalk&, SpatialBvhHit&) {}

#endif
