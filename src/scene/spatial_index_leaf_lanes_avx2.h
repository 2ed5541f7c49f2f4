// The four lanes of doubles (one per triangle) that the AVX2 leaf tests compute in, with the
// operators spatial_index_leaf_lanes.h needs. Included inside the unnamed namespace of each file
// compiled for AVX2 that runs the test (scene/spatial_index_leaf_wide.cpp and
// scene/spatial_bvh_walk_wide.cpp), after <immintrin.h>, so that its copies stay private there.
#pragma once

// Four doubles, one per triangle, with the operators the test needs.
struct Lanes {
  __m256d v;
};
// Per lane all ones when a comparison holds, else zero.
struct LaneMask {
  __m256d v;
};

inline Lanes operator+(Lanes a, Lanes b) { return {_mm256_add_pd(a.v, b.v)}; }
inline Lanes operator-(Lanes a, Lanes b) { return {_mm256_sub_pd(a.v, b.v)}; }
inline Lanes operator*(Lanes a, Lanes b) { return {_mm256_mul_pd(a.v, b.v)}; }
inline Lanes operator/(Lanes a, Lanes b) { return {_mm256_div_pd(a.v, b.v)}; }
// Ordered comparisons: false where either side is NaN, as the scalar comparisons are.
inline LaneMask operator<=(Lanes a, Lanes b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_LE_OQ)}; }
inline LaneMask operator>=(Lanes a, Lanes b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_GE_OQ)}; }
inline LaneMask operator&(LaneMask a, LaneMask b) { return {_mm256_and_pd(a.v, b.v)}; }
inline LaneMask operator|(LaneMask a, LaneMask b) { return {_mm256_or_pd(a.v, b.v)}; }
inline Lanes lanesOf(double value) { return {_mm256_set1_pd(value)}; }
inline Lanes widened(__m128 floats) { return {_mm256_cvtps_pd(floats)}; }
inline uint32_t bitsOf(LaneMask mask) { return static_cast<uint32_t>(_mm256_movemask_pd(mask.v)); }
