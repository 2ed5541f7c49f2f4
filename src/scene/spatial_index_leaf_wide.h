// SpatialIndexLeafWide: the ray-triangle test of a leaf, four triangles at a time, with exactly
// the arithmetic of TriangleIntersection in every lane (the same operations in the same order, no
// fused ones), so its hits and distances are the one-at-a-time test's, bit for bit. Built for
// AVX2 on x86-64; elsewhere (and on processors without AVX2) it is not available and leaves are
// tested one triangle at a time. Where the processor has AVX-512, eight at a time.
#pragma once

#include <cstdint>

struct SpatialIndexLeafRay {
  double origin[3];
  double direction[3];
};

// Whether this build has the wide test (for processors that have AVX2).
bool SpatialIndexLeafWideBuilt();

// Whether SpatialIndexLeafWideTest may be called on this build and processor.
bool SpatialIndexLeafWideAvailable();

// Tests the four triangles whose nine coordinates (vertex 0, 1, 2, each x, y, z, as floats that
// widen exactly to the triangle's doubles) start at lanes[0..3]. Returns the lanes that hit, bit k
// for lanes[k], and writes each lane's distance to distances[k], NaN where it misses.
uint32_t SpatialIndexLeafWideTest(const SpatialIndexLeafRay& ray, const float* const lanes[4],
                                  double distances[4]);

// The same eight triangles at a time, on processors with AVX-512 (x86-64 builds only).
bool SpatialIndexLeafWide8Available();
uint32_t SpatialIndexLeafWide8Test(const SpatialIndexLeafRay& ray, const float* const lanes[8],
                                   double distances[8]);
