#include "scene/spatial_bvh.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "scene/spatial_bvh_parts.h"

namespace {

// The children that exist: all of a plain node's (an unused child's box is empty, so never
// entered), a packed node's marked.
inline uint32_t usedOf(const SpatialBvhNode&) { return (1u << SPATIAL_BVH_WIDTH) - 1; }
inline uint32_t usedOf(const SpatialBvhPackedNode& node) { return node.used; }

// Which of a node's children the ray enters no earlier than 0 and no later than limit (bit c for
// child c), and where. A NaN parameter (a face through the origin of a ray parallel to it) is
// passed over, which keeps the test conservative: both forms below keep the bound they had.
#if defined(__SSE2__)
// Four children's bounds of one row (on the given axis), as floats.
inline __m128 rowOf(const SpatialBvhNode& node, int row, int, int group) {
  return _mm_loadu_ps(node.bounds[row] + group);
}
inline __m128 rowOf(const SpatialBvhPackedNode& node, int row, int axis, int group) {
  int packed;
  std::memcpy(&packed, node.bounds[row] + group, sizeof(packed));
  const __m128i zero = _mm_setzero_si128();
  const __m128i steps =
      _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(packed), zero), zero);
  return _mm_add_ps(_mm_set1_ps(node.base[axis]),
                    _mm_mul_ps(_mm_cvtepi32_ps(steps), _mm_set1_ps(node.step[axis])));
}

template <typename Node>
inline uint32_t enteredChildren(const Node& node, const SpatialBvhBoxRay& ray, float limit,
                                float entries[SPATIAL_BVH_WIDTH]) {
  uint32_t entered = 0;
  for (int group = 0; group < SPATIAL_BVH_WIDTH; group += 4) {
    __m128 near = _mm_setzero_ps();
    __m128 far = _mm_set1_ps(limit);
    for (int axis = 0; axis < 3; ++axis) {
      const __m128 origin = _mm_set1_ps(ray.origin[axis]);
      const __m128 inverse = _mm_set1_ps(ray.inverse[axis]);
      const int nearRow = ray.nearFace[axis];
      const int farRow = nearRow >= 3 ? axis : axis + 3;
      // max and min give their second operand when the first is NaN.
      near = _mm_max_ps(_mm_mul_ps(_mm_sub_ps(rowOf(node, nearRow, axis, group), origin), inverse),
                        near);
      far = _mm_min_ps(_mm_mul_ps(_mm_sub_ps(rowOf(node, farRow, axis, group), origin), inverse),
                       far);
    }
    _mm_storeu_ps(entries + group, near);
    entered |= static_cast<uint32_t>(_mm_movemask_ps(_mm_cmple_ps(near, far))) << group;
  }
  return entered & usedOf(node);
}
#else
// A child's bound of one row (on the given axis), as a float.
inline float boundOf(const SpatialBvhNode& node, int row, int, int child) {
  return node.bounds[row][child];
}
inline float boundOf(const SpatialBvhPackedNode& node, int row, int axis, int child) {
  return SpatialBvhDecoded(node.base[axis], node.step[axis], node.bounds[row][child]);
}

template <typename Node>
inline uint32_t enteredChildren(const Node& node, const SpatialBvhBoxRay& ray, float limit,
                                float entries[SPATIAL_BVH_WIDTH]) {
  uint32_t entered = 0;
  for (int child = 0; child < SPATIAL_BVH_WIDTH; ++child) {
    float near = 0.0f;
    float far = limit;
    for (int axis = 0; axis < 3; ++axis) {
      const int nearRow = ray.nearFace[axis];
      const int farRow = nearRow >= 3 ? axis : axis + 3;
      const float first =
          (boundOf(node, nearRow, axis, child) - ray.origin[axis]) * ray.inverse[axis];
      const float second =
          (boundOf(node, farRow, axis, child) - ray.origin[axis]) * ray.inverse[axis];
      if (first > near) near = first;
      if (second < far) far = second;
    }
    entries[child] = near;
    if (near <= far) entered |= 1u << child;
  }
  return entered & usedOf(node);
}
#endif

// The ray as TriangleIntersection takes it.
struct LeafRay {
  Vector3f origin;
  Vector3f direction;
};

LeafRay leafRayOf(const SpatialBvhWalk& walk) {
  return {{walk.origin[0], walk.origin[1], walk.origin[2]},
          {walk.direction[0], walk.direction[1], walk.direction[2]}};
}

void testLeaf(const SpatialBvhWalk& walk, const LeafRay& ray, uint32_t leaf, uint32_t count,
              SpatialBvhHit& hit);

// The leaves' triangle numbers are few, and the triangles are read only for the test.
inline void prefetchLeaf(const SpatialBvhWalk&, uint32_t) {}

#include "scene/spatial_bvh_walk.h"

void testOne(const Triangle* triangle, const LeafRay& ray, const Triangle* lastHit,
             SpatialBvhHit& hit) {
  if (triangle == lastHit) return;
  double distance;
  if (TriangleIntersection(*triangle, ray.origin, ray.direction, distance))
    considerHit(hit, triangle, distance);
}

void testLeaf(const SpatialBvhWalk& walk, const LeafRay& ray, uint32_t leaf, uint32_t count,
              SpatialBvhHit& hit) {
  const uint32_t* items = walk.order + SPATIAL_BVH_LEAF_MAX * static_cast<size_t>(leaf);
  for (uint32_t k = 0; k < count; ++k) testOne(walk.triangles + items[k], ray, walk.lastHit, hit);
}

const bool HAS_WIDE_WALK = SpatialBvhWalkWideAvailable();
const bool HAS_WIDE8_WALK = HAS_WIDE_WALK && SpatialBvhWalkWide8Available();

}  // namespace

SpatialBvh* SpatialBvhCreate(const Triangle* triangles, int32_t count, const float* compact,
                             const double rootBound[6]) {
  const bool isLarge = count >= static_cast<int32_t>(SPATIAL_BVH_LARGE_MIN);
  return SpatialBvhCreateIn(triangles, count, compact, rootBound, {isLarge, isLarge});
}

SpatialBvh* SpatialBvhCreateIn(const Triangle* triangles, int32_t count, const float* compact,
                               const double rootBound[6], SpatialBvhForm form) {
  double originLimit = 0.0;
  for (int i = 0; i < 6; ++i) originLimit = std::max(originLimit, std::fabs(rootBound[i]));
  if (!(originLimit <= SPATIAL_BVH_MAGNITUDE_MAX)) return nullptr;
  SpatialBvh* bvh = new SpatialBvh;
  bvh->triangles = triangles;
  bvh->triangleCount = static_cast<uint32_t>(count > 0 ? count : 0);
  bvh->originLimit = originLimit;
  try {
    GrowingArray<SpatialBvhItem> items;
    const size_t total = static_cast<size_t>(count > 0 ? count : 0);
    items.reserve(total);
    for (size_t i = 0; i < total; ++i) {
      SpatialBvhItem item;
      if (!SpatialBvhTriangleBox(triangles[i], originLimit, item.box)) {
        bvh->always.push_back(static_cast<uint32_t>(i));
        continue;
      }
      for (int axis = 0; axis < 3; ++axis) {
        item.centre[axis] = 0.5f * item.box.lower[axis] + 0.5f * item.box.upper[axis];
      }
      item.triangle = static_cast<uint32_t>(i);
      items.push_back(item);
    }
    // The leaves carry lanes for the wide test where the processor has it.
    // Eight lanes only where the processor tests eight at once.
    form.hasEightLanes = form.hasEightLanes && HAS_WIDE8_WALK;
    SpatialBvhBuildTree(*bvh, items, HAS_WIDE_WALK ? compact : nullptr, form);
    bvh->always.shrinkToFit();
  } catch (...) {
    delete bvh;
    throw;
  }
  return bvh;
}

void SpatialBvhDestruct(SpatialBvh* bvh) { delete bvh; }

double SpatialBvhOriginLimit(const SpatialBvh& bvh) { return bvh.originLimit; }

size_t SpatialBvhBytes(const SpatialBvh& bvh) {
  return sizeof(SpatialBvh) + bvh.nodeStorage.size() + bvh.lanes.size() * sizeof(SpatialBvhLanes) +
         bvh.lanes8.size() * sizeof(SpatialBvhLanes8) +
         (bvh.order.size() + bvh.always.size()) * sizeof(uint32_t);
}

size_t SpatialBvhBytesEstimate(int32_t count) {
  // Leaves of about three triangles, each with its lanes (or four triangle numbers), or on large
  // models of about five in eight lanes; a node (of the larger form) per four leaves or fewer.
  const size_t triangles = static_cast<size_t>(count > 0 ? count : 0);
  const bool hasEightLanes = HAS_WIDE8_WALK && triangles >= SPATIAL_BVH_LARGE_MIN;
  const size_t leaves = triangles / (hasEightLanes ? 5 : 3) + 1;
  const size_t leafBytes = hasEightLanes   ? sizeof(SpatialBvhLanes8)
                           : HAS_WIDE_WALK ? sizeof(SpatialBvhLanes)
                                           : SPATIAL_BVH_LEAF_MAX * sizeof(uint32_t);
  return sizeof(SpatialBvh) + (leaves / 4 + 1) * sizeof(SpatialBvhNode) + SPATIAL_BVH_LINE +
         leaves * leafBytes;
}

bool SpatialBvhNearest(const SpatialBvh& bvh, Vector3f rayOrigin, Vector3f rayDirection,
                       const Triangle* lastHit, SpatialBvhHit& hit) {
  const double limit = bvh.originLimit;
  // NaN fails the comparisons too.
  if (!(std::fabs(rayOrigin.x) <= limit && std::fabs(rayOrigin.y) <= limit &&
        std::fabs(rayOrigin.z) <= limit && std::fabs(rayDirection.x) <= 1.0 &&
        std::fabs(rayDirection.y) <= 1.0 && std::fabs(rayDirection.z) <= 1.0)) {
    return false;
  }
  hit = SpatialBvhHit{nullptr, DBL_MAX, false};
  // The last hit's number, found from addresses: it may lie outside the triangles.
  const uintptr_t lastOffset =
      reinterpret_cast<uintptr_t>(lastHit) - reinterpret_cast<uintptr_t>(bvh.triangles);
  const uint32_t lastHitNumber = lastOffset % sizeof(Triangle) == 0 &&
                                         lastOffset / sizeof(Triangle) < bvh.triangleCount
                                     ? static_cast<uint32_t>(lastOffset / sizeof(Triangle))
                                     : SPATIAL_BVH_NO_TRIANGLE;
  SpatialBvhWalk walk{bvh.nodes,
                      bvh.packedNodes,
                      bvh.lanesStart,
                      bvh.lanes8Start,
                      bvh.order.data(),
                      bvh.triangles,
                      lastHit,
                      lastHitNumber,
                      bvh.prefetches,
                      {},
                      {rayOrigin.x, rayOrigin.y, rayOrigin.z},
                      {rayDirection.x, rayDirection.y, rayDirection.z}};
  for (int axis = 0; axis < 3; ++axis) {
    const double inverse = 1.0 / walk.direction[axis];  // infinite for a zero component
    walk.box.nearFace[axis] = std::signbit(inverse) ? axis + 3 : axis;
    walk.box.origin[axis] = static_cast<float>(walk.origin[axis]);
    // Beyond the float range: infinite, of the same sign.
    walk.box.inverse[axis] = std::fabs(inverse) > FLT_MAX
                                 ? std::copysign(INFINITY, static_cast<float>(walk.direction[axis]))
                                 : static_cast<float>(inverse);
  }
  const LeafRay ray = leafRayOf(walk);
  for (const uint32_t item : bvh.always) testOne(bvh.triangles + item, ray, lastHit, hit);
  if (bvh.nodeCount == 0) return true;
  if (walk.lanes8 != nullptr) {
    SpatialBvhWalkWide8(walk, hit);
  } else if (walk.lanes != nullptr) {
    SpatialBvhWalkWide(walk, hit);
  } else {
    walkHierarchy(walk, hit);
  }
  return true;
}
