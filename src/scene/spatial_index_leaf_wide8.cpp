// Compiled for AVX-512 where the build targets x86-64 (see CMakeLists.txt). The functions here run
// only once the processor is known to have it, so this file calls no inline function of another
// header: one emitted here in AVX-512 form could be the copy that the rest of the program shares.
// No fused multiply-add: the build never contracts, and the test names each mul and add.
#include "scene/spatial_index_leaf_wide.h"

#include "geometry/triangle.h"
#include "platform/machine.h"

#if defined(__x86_64__) && defined(__AVX512F__)
#include <immintrin.h>

namespace {

#include "scene/spatial_index_leaf_lanes_avx512.h"

#include "scene/spatial_index_leaf_lanes.h"

// Nine floats per lane, transposed four lanes at a time in two blocks of four (x0 y0 z0 x1, then
// y1 z1 x2 y2) and the last coordinate, z2, gathered alone; each coordinate's two halves are then
// widened together.
inline void loadLanes(const float* const lanes[8], LaneVector vertices[3]) {
  __m128 columns[2][9];
  for (int half = 0; half < 2; ++half) {
    const float* const* four = lanes + 4 * half;
    __m128* c = columns[half];
    c[0] = _mm_loadu_ps(four[0]), c[1] = _mm_loadu_ps(four[1]);
    c[2] = _mm_loadu_ps(four[2]), c[3] = _mm_loadu_ps(four[3]);
    _MM_TRANSPOSE4_PS(c[0], c[1], c[2], c[3]);
    c[4] = _mm_loadu_ps(four[0] + 4), c[5] = _mm_loadu_ps(four[1] + 4);
    c[6] = _mm_loadu_ps(four[2] + 4), c[7] = _mm_loadu_ps(four[3] + 4);
    _MM_TRANSPOSE4_PS(c[4], c[5], c[6], c[7]);
    c[8] = _mm_set_ps(four[3][8], four[2][8], four[1][8], four[0][8]);
  }
  Lanes widened[9];
  for (int k = 0; k < 9; ++k) {
    // The zero-masking form with every lane kept: the plain one trips GCC's uninitialised warning.
    widened[k] = {_mm512_maskz_cvtps_pd(0xFF, _mm256_set_m128(columns[1][k], columns[0][k]))};
  }
  vertices[0] = {widened[0], widened[1], widened[2]};
  vertices[1] = {widened[3], widened[4], widened[5]};
  vertices[2] = {widened[6], widened[7], widened[8]};
}

}  // namespace

bool SpatialIndexLeafWide8Available() { return MachineHasAvx512(); }

uint32_t SpatialIndexLeafWide8Test(const SpatialIndexLeafRay& ray, const float* const lanes[8],
                                   double distances[8]) {
  LaneVector vertices[3];
  loadLanes(lanes, vertices);
  const LaneVector origin{lanesOf(ray.origin[0]), lanesOf(ray.origin[1]), lanesOf(ray.origin[2])};
  const LaneVector direction{lanesOf(ray.direction[0]), lanesOf(ray.direction[1]), lanesOf(ray.direction[2])};
  Lanes distance;
  LaneMask hitMask;
  const uint32_t hits = hitLanes(origin, direction, vertices, distance, hitMask);
  _mm512_storeu_pd(distances, _mm512_mask_blend_pd(hitMask.bits, lanesOf(__builtin_nan("")).v, distance.v));
  return hits;
}

#else

bool SpatialIndexLeafWide8Available() { return false; }

uint32_t SpatialIndexLeafWide8Test(const SpatialIndexLeafRay&, const float* const[8], double[8]) { return 0; }

#endif
