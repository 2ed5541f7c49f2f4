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

// The leaves' records and how their rows load, for the walk written over them.
using LeafLanes = SpatialBvhLanes;
inline const LeafLanes* leafLanesOf(const SpatialBvhWalk& walk) { return walk.lanes; }
inline Lanes widenedRow(const float* row) { return widened(_mm_loadu_ps(row)); }
inline void storeLanes(double* into, Lanes lanes) { _mm256_storeu_pd(into, lanes.v); }
inline uint32_t lanesNumbered(const uint32_t* numbers, uint32_t number) {
  const __m128i equal = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(numbers)),
                                        _mm_set1_epi32(static_cast<int>(number)));
  return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(equal)));
}

#include "scene/spatial_bvh_walk_lanes.h"

}  // namespace

bool SpatialBvhWalkWideAvailable() { return MachineHasAvx2(); }

void SpatialBvhWalkWide(const SpatialBvhWalk& walk, SpatialBvhHit& hit) {
  walkHierarchy(walk, hit);
}

#else

bool SpatialBvhWalkWideAvailable() { return false; }

void SpatialBvhWalkWide(const SpatialBvhWalk&, SpatialBvhHit&) {}

#endif
