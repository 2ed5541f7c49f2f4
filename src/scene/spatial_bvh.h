// SpatialBvh: a bounding-volume hierarchy over all of the scene's triangles that finds, for a ray,
// the smallest distance the triangle test reports over every triangle but the last hit, and
// whether more than one triangle reports it. It never decides a query alone: the octree's answer
// is the specified one, and scene/spatial_index_certified.h says when the two agree.
//
// Exhaustive: every triangle whose test reports a hit at a distance d below the largest finite
// double lies in a box the ray is found to enter at a parameter <= d, so no such triangle is
// skipped. Boxes are the triangle's vertices widened by a bound on how far the point at the
// reported distance can lie from the triangle (see spatial_bvh_widening.cpp); triangles for
// which no useful bound holds are tested on every ray.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/vector3f.h"
#include "geometry/triangle.h"

struct SpatialBvh;

// Builds over triangles[0, count). compact: nine floats per triangle that widen exactly to its
// vertices (the index's compact copy), or nullptr. rootBound: the octree's root cell; the ray
// origins the hierarchy answers for lie within the magnitudes of its corners. Returns nullptr
// when the model's magnitudes are too large for the widening to be bounded: every query then
// walks the octree. Storage failure throws std::bad_alloc. The caller owns the result and frees it
// with SpatialBvhDestruct (the index does, before the octree); the triangles and the compact copy
// must outlive it.
SpatialBvh* SpatialBvhCreate(const Triangle* triangles, int32_t count, const float* compact,
                             const double rootBound[6]);

void SpatialBvhDestruct(SpatialBvh* bvh);

// The largest magnitude of rootBound's corners (which bounds the origins answered for).
double SpatialBvhOriginLimit(const SpatialBvh& bvh);

// What the hierarchy's records take, in bytes; and about what one over count triangles takes.
size_t SpatialBvhBytes(const SpatialBvh& bvh);
size_t SpatialBvhBytesEstimate(int32_t count);

struct SpatialBvhHit {
  const Triangle* triangle;  // one triangle at the smallest distance, or nullptr when none hits
  double distance;           // that distance; the largest finite double when none hits
  bool isTied;               // another triangle reports the same distance
};

// The smallest test distance along the ray over every triangle other than lastHit. False (and
// hit unset) when the ray lies outside what the widening was derived for: an origin beyond the
// root's magnitudes or a direction component of magnitude above 1.
bool SpatialBvhNearest(const SpatialBvh& bvh, Vector3f rayOrigin, Vector3f rayDirection,
                       const Triangle* lastHit, SpatialBvhHit& hit);
