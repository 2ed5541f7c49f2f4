// The node test of the hierarchy's wide walks (scene/spatial_bvh_walk_wide.cpp, AVX2, and
// spatial_bvh_walk_wide8.cpp, AVX-512), eight children in one AVX register. Included inside their
// unnamed namespaces, after <immintrin.h>, so that its copies stay private there.
#pragma once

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
