// Compiled for AVX where the build targets x86-64 (see CMakeLists.txt). The functions here run only
// once the processor is known to have it, so this file calls no inline function of another header:
// one emitted here in AVX form could be the copy that the rest of the program shares.
#include "scene/spatial_bvh_parts.h"

#if defined(__x86_64__) && defined(__AVX__)
#include <immintrin.h>

static_assert(SPATIAL_BVH_WIDTH == 8, "one AVX register of children");

bool SpatialBvhEnteredWideAvailable() { return __builtin_cpu_supports("avx"); }

// The node test of spatial_bvh.cpp, eight children in one register: the same operations in the
// same order, a NaN parameter passed over as there (max and min give their second operand then).
uint32_t SpatialBvhEnteredWide(const SpatialBvhNode& node, const SpatialBvhBoxRay& ray, float limit,
                               float entries[SPATIAL_BVH_WIDTH]) {
  __m256 near = _mm256_setzero_ps();
  __m256 far = _mm256_set1_ps(limit);
  for (int axis = 0; axis < 3; ++axis) {
    const __m256 origin = _mm256_broadcast_ss(&ray.origin[axis]);
    const __m256 inverse = _mm256_broadcast_ss(&ray.inverse[axis]);
    const int nearRow = ray.nearFace[axis];
    const int farRow = nearRow >= 3 ? axis : axis + 3;
    near = _mm256_max_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_load_ps(node.bounds[nearRow]), origin), inverse), near);
    far = _mm256_min_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_load_ps(node.bounds[farRow]), origin), inverse), far);
  }
  _mm256_storeu_ps(entries, near);
  return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(near, far, _CMP_LE_OQ)));
}

#else

bool SpatialBvhEnteredWideAvailable() { return false; }

uint32_t SpatialBvhEnteredWide(const SpatialBvhNode&, const SpatialBvhBoxRay&, float, float[SPATIAL_BVH_WIDTH]) {
  return 0;
}

#endif
