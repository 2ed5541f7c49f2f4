// The eight lanes of doubles (one per triangle) that the AVX-512 leaf tests compute in, with the
// operators spatial_index_leaf_lanes.h needs. Included inside the unnamed namespace of each file
// compiled for AVX-512 that runs the test (scene/spatial_index_leaf_wide8.cpp and
// scene/spatial_bvh_walk_wide8.cpp), after <immintrin.h>, so that its copies stay private there.
#pragma once

// Eight doubles, one per triangle, with the operators the test needs.
struct Lanes {
  __m512d v;
};
// Bit k set where a comparison holds in lane k.
struct LaneMask {
  __mmask8 bits;
};

inline Lanes operator+(Lanes a, Lanes b) { return {_mm512_add_pd(a.v, b.v)}; }
inline Lanes operator-(Lanes a, Lanes b) { return {_mm512_sub_pd(a.v, b.v)}; }
inline Lanes operator*(Lanes a, Lanes b) { return {_mm512_mul_pd(a.v, b.v)}; }
inline Lanes operator/(Lanes a, Lanes b) { return {_mm512_div_pd(a.v, b.v)}; }
// Ordered comparisons: false where either side is NaN, as the scalar comparisons are.
inline LaneMask operator<=(Lanes a, Lanes b) { return {_mm512_cmp_pd_mask(a.v, b.v, _CMP_LE_OQ)}; }
inline LaneMask operator>=(Lanes a, Lanes b) { return {_mm512_cmp_pd_mask(a.v, b.v, _CMP_GE_OQ)}; }
inline LaneMask operator&(LaneMask a, LaneMask b) { return {static_cast<__mmask8>(a.bits & b.bits)}; }
inline LaneMask operator|(LaneMask a, LaneMask b) { return {static_cast<__mmask8>(a.bits | b.bits)}; }
inline Lanes lanesOf(double value) { return {_mm512_set1_pd(value)}; }
inline uint32_t bitsOf(LaneMask mask) { return mask.bits; }
