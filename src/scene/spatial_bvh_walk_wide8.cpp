// Compiled for AVX-512 where the build targets x86-64 (see CMakeLists.txt). The functions here run
// only once the processor is known to have it, so this file calls no inline function of another
// header: one emitted here in AVX-512 form could be the copy that the rest of the program shares.
// No fused multiply-add: the build never contracts, and the test names each mul and add.
#include <cfloat>
#include <cmath>
#include <cstddef>

#include "platform/machine.h"
#include "scene/spatial_bvh_parts.h"

#if defined(__x86_64__) && defined(__AVX512F__)
#include <immintrin.h>

static_assert(SPATIAL_BVH_WIDTH == 8, "one AVX register of children");

namespace {

// The lanes first, then the test written over them.
#include "scene/spatial_index_leaf_lanes_avx512.h"

#include "scene/spatial_index_leaf_lanes.h"

// The leaves' records and how their rows load, for the walk written over them.
using LeafLanes = SpatialBvhLanes8;
inline const LeafLanes* leafLanesOf(const SpatialBvhWalk& walk) { return walk.lanes8; }
inline Lanes widenedRow(const float* row) {
  // The zero-masking form with every lane kept: the plain one trips GCC's uninitialised warning.
  return {_mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(row))};
}
inline void storeLanes(double* into, Lanes lanes) { _mm512_storeu_pd(into, lanes.v); }
inline uint32_t lanesNumbered(const uint32_t* numbers, uint32_t number) {
  const __m256i equal =
      _mm256_cmpeq_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(numbers)),
                         _mm256_set1_epi32(static_cast<int>(number)));
  return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(equal)));
}

#include "scene/spatial_bvh_walk_lanes.h"

}  // namespace

bool SpatialBvhWalkWide8Available() { return MachineHasAvx512(); }

void SpatialBvhWalkWide8(const SpatialBvhWalk& walk, SpatialBvhHit& hit) {
  walkHierarchy(walk, hit);
}

#else

bool SpatialBvhWalkWide8Available() { return false; }

void SpatialBvhWalkWide8(const SpatialBvhWalk&, SpatialBvhHit&) {}

#endif
