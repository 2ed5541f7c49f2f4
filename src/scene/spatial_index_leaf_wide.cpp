// Compiled for AVX2 where the build targets x86-64 (see CMakeLists.txt). The functions here run
// only once the processor is known to have it, so this file calls no inline function of another
// header: one emitted here in AVX2 form could be the copy that the rest of the program shares.
#include "scene/spatial_index_leaf_wide.h"

#include "geometry/triangle.h"
#include "platform/machine.h"

#if defined(__x86_64__) && defined(__AVX2__)
#include <immintrin.h>

namespace {

#include "scene/spatial_index_leaf_lanes_avx2.h"
#include "scene/spatial_index_leaf_lanes.h"

// Nine floats per lane, transposed in two blocks of four (x0 y0 z0 x1, then y1 z1 x2 y2) and the
// last coordinate, z2, gathered alone.
inline void loadLanes(const float* const lanes[4], LaneVector vertices[3]) {
  __m128 a0 = _mm_loadu_ps(lanes[0]), a1 = _mm_loadu_ps(lanes[1]);
  __m128 a2 = _mm_loadu_ps(lanes[2]), a3 = _mm_loadu_ps(lanes[3]);
  _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
  __m128 b0 = _mm_loadu_ps(lanes[0] + 4), b1 = _mm_loadu_ps(lanes[1] + 4);
  __m128 b2 = _mm_loadu_ps(lanes[2] + 4), b3 = _mm_loadu_ps(lanes[3] + 4);
  _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
  const __m128 c = _mm_set_ps(lanes[3][8], lanes[2][8], lanes[1][8], lanes[0][8]);
  vertices[0] = {widened(a0), widened(a1), widened(a2)};
  vertices[1] = {widened(a3), widened(b0), widened(b1)};
  vertices[2] = {widened(b2), widened(b3), widened(c)};
}

}  // namespace

bool SpatialIndexLeafWideBuilt() { return true; }

bool SpatialIndexLeafWideAvailable() { return MachineHasAvx2(); }

uint32_t SpatialIndexLeafWideTest(const SpatialIndexLeafRay& ray, const float* const lanes[4],
                                  double distances[4]) {
  LaneVector vertices[3];
  loadLanes(lanes, vertices);
  const LaneRay wide = laneRayOf(ray.origin, ray.direction);
  Lanes distance;
  LaneMask hitMask;
  const uint32_t hits = hitLanes(wide.origin, wide.direction, vertices, distance, hitMask);
  _mm256_storeu_pd(distances, _mm256_blendv_pd(lanesOf(__builtin_nan("")).v, distance.v, hitMask.v));
  return hits;
}

#else

bool SpatialIndexLeafWideBuilt() { return false; }

bool SpatialIndexLeafWideAvailable() { return false; }

uint32_t SpatialIndexLeafWideTest(const SpatialIndexLeafRay&, const float* const[4], double[4]) {
  return 0;
}

#endif
