// SpatialIndexCertified: the octree's answer to a query, found through the bounding-volume
// hierarchy (scene/spatial_bvh.h) and a check that proves the walk would give the same triangle
// and position; where the check fails, the caller walks the octree. The proof is in the .cpp.
#pragma once

#include <cstdint>

#include "core/vector3f.h"
#include "geometry/triangle.h"

struct SpatialIndex;

// Why a query was or was not certified. The names are the audit's.
enum SpatialIndexCertificate : int {
  SPATIAL_INDEX_CERTIFIED_HIT,   // the walk returns the hierarchy's triangle and point
  SPATIAL_INDEX_CERTIFIED_NONE,  // no triangle reports a hit: the walk finds none either
  SPATIAL_INDEX_CERTIFIED_ACROSS,  // the point near the face the ray enters by, and the leaf
                                   // beyond that face accepts the same triangle and point
  SPATIAL_INDEX_NO_HIERARCHY,    // the model's magnitudes are too large for the hierarchy
  SPATIAL_INDEX_OUTSIDE,         // the ray's origin or direction beyond what the hierarchy allows
  SPATIAL_INDEX_TIE,             // two triangles at the smallest distance
  SPATIAL_INDEX_NEGATIVE_ZERO,   // a direction component is -0
  SPATIAL_INDEX_MAGNITUDE,       // the distance beyond the bound that keeps the walk's roundings small
  SPATIAL_INDEX_EMPTY_CELL,      // the point lies in a sub-cell without a node
  SPATIAL_INDEX_NEAR_FACE,       // the point within the rounding allowance of its leaf's cell
  SPATIAL_INDEX_ENTRY_FACE,      // the point within the margin of the face the ray enters by
  SPATIAL_INDEX_NOT_REFERENCED,  // the leaf does not hold the triangle
  SPATIAL_INDEX_CERTIFICATE_COUNT
};

// The audit's name of each outcome.
const char* SpatialIndexCertificateName(SpatialIndexCertificate certificate);

inline bool SpatialIndexIsCertified(SpatialIndexCertificate certificate) {
  return certificate == SPATIAL_INDEX_CERTIFIED_HIT || certificate == SPATIAL_INDEX_CERTIFIED_NONE ||
         certificate == SPATIAL_INDEX_CERTIFIED_ACROSS;
}

// For a walk the check could not spare: the point P* at the smallest test distance t*, when the
// hierarchy found one. Every hit a leaf can accept is at a distance >= t*, so its point lies at
// P* or beyond on each axis of non-zero direction component (the rounded product and sum are
// monotone in the distance); a cell more than the leaf margin behind P* on such an axis, as the
// leaf computes the difference, holds no leaf that accepts anything, and the walk may pass it by.
struct SpatialIndexBehind {
  bool isKnown;
  double point[3];
};

// Whether no leaf within the cell bound can accept a hit of the ray with the given direction.
inline bool SpatialIndexIsBehind(const SpatialIndexBehind& behind, const double direction[3],
                                 const double bound[6]) {
  for (int axis = 0; axis < 3; ++axis) {
    if (direction[axis] > 0.0 && behind.point[axis] - bound[axis + 3] > TRIANGLE_BOUND_MARGIN) return true;
    if (direction[axis] < 0.0 && bound[axis] - behind.point[axis] > TRIANGLE_BOUND_MARGIN) return true;
  }
  return false;
}

// When certified, hitTriangle (nullptr for none) and, with a hit, hitPosition hold the octree's
// answer; otherwise neither is meaningful, and behind says what the walk may pass by. Builds a block of the octree not built yet only where
// the walk provably enters it too (see the .cpp).
SpatialIndexCertificate SpatialIndexCertifiedNearest(const SpatialIndex& index, const Vector3f& rayOrigin,
                                                     const Vector3f& rayDirection, const Triangle* lastHit,
                                                     const Triangle*& hitTriangle, Vector3f& hitPosition,
                                                     SpatialIndexBehind& behind);

// For tests and benchmarks: how many of this thread's queries found their leaf among the cells
// it located before, instead of descending from the root; and forgetting those cells, so that
// the next queries of this thread descend.
uint64_t SpatialIndexCertifiedRememberedLocations();
void SpatialIndexCertifiedForget();

// Audit builds: one query's outcome and whether its certified answer differed from the walk's.
// At exit the counts are printed on standard error in one line.
void SpatialIndexAuditRecord(SpatialIndexCertificate certificate, bool isDifferent);

// The counts so far: queries, certified, different (with the leaves found among remembered cells
// that the descent would not have found, and the triangles a remembered cell was taken to hold
// that it does not), then one per uncertified outcome.
struct SpatialIndexAuditCounts {
  uint64_t queries;
  uint64_t certified;
  uint64_t different;
  uint64_t outcomes[SPATIAL_INDEX_CERTIFICATE_COUNT];
};
SpatialIndexAuditCounts SpatialIndexAuditCountsNow();
