#include "scene/spatial_bvh.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "scene/spatial_bvh_parts.h"
#include "scene/spatial_index_leaf_wide.h"

namespace {

// The build's binary tree is at most 48 levels deep before its splits halve the items, so no path
// has more than 80 nodes, each leaving all but one of its children pending.
constexpr int STACK_MAX = (SPATIAL_BVH_WIDTH - 1) * 80;

struct Ray {
  Vector3f origin;
  Vector3f direction;
  double origins[3];
  double inverse[3];  // 1 / direction: infinite for a zero component
  SpatialBvhBoxRay box;
};

// Which of a node's children the ray enters no earlier than 0 and no later than limit (bit c for
// child c), and where. A NaN parameter (a face through the origin of a ray parallel to it) is
// passed over, which keeps the test conservative: both forms below keep the bound they had.
#if defined(__SSE2__)
inline uint32_t enteredChildren(const SpatialBvhNode& node, const SpatialBvhBoxRay& ray, float limit,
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
      near = _mm_max_ps(_mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(node.bounds[nearRow] + group), origin), inverse), near);
      far = _mm_min_ps(_mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(node.bounds[farRow] + group), origin), inverse), far);
    }
    _mm_storeu_ps(entries + group, near);
    entered |= static_cast<uint32_t>(_mm_movemask_ps(_mm_cmple_ps(near, far))) << group;
  }
  return entered;
}
#else
inline uint32_t enteredChildren(const SpatialBvhNode& node, const SpatialBvhBoxRay& ray, float limit,
                                float entries[SPATIAL_BVH_WIDTH]) {
  uint32_t entered = 0;
  for (int child = 0; child < SPATIAL_BVH_WIDTH; ++child) {
    float near = 0.0f;
    float far = limit;
    for (int axis = 0; axis < 3; ++axis) {
      const int nearRow = ray.nearFace[axis];
      const int farRow = nearRow >= 3 ? axis : axis + 3;
      const float first = (node.bounds[nearRow][child] - ray.origin[axis]) * ray.inverse[axis];
      const float second = (node.bounds[farRow][child] - ray.origin[axis]) * ray.inverse[axis];
      if (first > near) near = first;
      if (second < far) far = second;
    }
    entries[child] = near;
    if (near <= far) entered |= 1u << child;
  }
  return entered;
}
#endif

inline void considerHit(SpatialBvhHit& hit, const Triangle* triangle, double distance) {
  if (!(distance < DBL_MAX)) return;  // never accepted by the octree either
  if (distance < hit.distance) {
    hit.distance = distance;
    hit.triangle = triangle;
    hit.isTied = false;
  } else if (distance == hit.distance) {
    hit.isTied = true;
  }
}

void testOne(const SpatialBvh& bvh, const Ray& ray, uint32_t item, const Triangle* lastHit,
             SpatialBvhHit& hit) {
  const Triangle* triangle = bvh.triangles + item;
  if (triangle == lastHit) return;
  double distance;
  if (TriangleIntersection(*triangle, ray.origin, ray.direction, distance)) {
    considerHit(hit, triangle, distance);
  }
}

const bool HAS_WIDE_TEST = SpatialIndexLeafWideAvailable();
const bool HAS_WIDE_NODE_TEST = SpatialBvhEnteredWideAvailable();

// For a distance >= 0: the nearest float at or above it.
inline float floatAtOrAbove(double distance) {
  if (!(distance <= FLT_MAX)) return INFINITY;
  const float narrowed = static_cast<float>(distance);
  // The next float up: narrowed is neither negative nor infinite.
  return static_cast<double>(narrowed) < distance ? std::bit_cast<float>(std::bit_cast<uint32_t>(narrowed) + 1u)
                                                  : narrowed;
}

void testLeaf(const SpatialBvh& bvh, const Ray& ray, uint32_t leaf, uint32_t count, const Triangle* lastHit,
              SpatialBvhHit& hit) {
  const uint32_t* items = bvh.order.data() + SPATIAL_BVH_LEAF_MAX * static_cast<size_t>(leaf);
  if (bvh.lanes.size() != 0) {
    const SpatialIndexLeafRay wideRay{{ray.origins[0], ray.origins[1], ray.origins[2]},
                                      {ray.direction.x, ray.direction.y, ray.direction.z}};
    double distances[4];
    uint32_t hits = SpatialIndexLeafWideTestLaid(wideRay, bvh.lanes[leaf].coordinates, distances) &
                    ((1u << count) - 1u);
    while (hits != 0) {
      const int lane = __builtin_ctz(hits);
      hits &= hits - 1;
      const Triangle* triangle = bvh.triangles + items[lane];
      if (triangle != lastHit) considerHit(hit, triangle, distances[lane]);
    }
    return;
  }
  for (uint32_t k = 0; k < count; ++k) testOne(bvh, ray, items[k], lastHit, hit);
}

// A part waiting on the stack: a node, or a leaf (count != 0), and where the ray enters it.
struct Pending {
  uint32_t child;
  uint32_t count;
  float entry;
};

// Starts loading a pending part's records.
inline void prefetch(const SpatialBvh& bvh, const Pending& part) {
  const char* start = part.count != 0 ? bvh.lanes.size() != 0 ? reinterpret_cast<const char*>(&bvh.lanes[part.child])
                                                              : nullptr
                                      : reinterpret_cast<const char*>(&bvh.nodes[part.child]);
  if (start == nullptr) return;
  for (size_t line = 0; line < sizeof(SpatialBvhNode); line += SPATIAL_BVH_LINE) __builtin_prefetch(start + line);
}

}  // namespace

SpatialBvh* SpatialBvhCreate(const Triangle* triangles, int32_t count, const float* compact,
                             const double rootBound[6]) {
  double originLimit = 0.0;
  for (int i = 0; i < 6; ++i) originLimit = std::max(originLimit, std::fabs(rootBound[i]));
  if (!(originLimit <= SPATIAL_BVH_MAGNITUDE_MAX)) return nullptr;
  SpatialBvh* bvh = new SpatialBvh;
  bvh->triangles = triangles;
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
    SpatialBvhBuildTree(*bvh, items, HAS_WIDE_TEST ? compact : nullptr);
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
         (bvh.order.size() + bvh.always.size()) * sizeof(uint32_t);
}

size_t SpatialBvhBytesEstimate(int32_t count) {
  // Leaves of about three triangles, each with four order entries and its lanes; a node per four
  // leaves or fewer.
  const size_t triangles = static_cast<size_t>(count > 0 ? count : 0);
  const size_t leaves = triangles / 3 + 1;
  return sizeof(SpatialBvh) + (leaves / 4 + 1) * sizeof(SpatialBvhNode) + SPATIAL_BVH_LINE +
         leaves * (SPATIAL_BVH_LEAF_MAX * sizeof(uint32_t) + (HAS_WIDE_TEST ? sizeof(SpatialBvhLanes) : 0));
}

bool SpatialBvhNearest(const SpatialBvh& bvh, Vector3f rayOrigin, Vector3f rayDirection,
                       const Triangle* lastHit, SpatialBvhHit& hit) {
  const double limit = bvh.originLimit;
  // NaN fails the comparisons too.
  if (!(std::fabs(rayOrigin.x) <= limit && std::fabs(rayOrigin.y) <= limit && std::fabs(rayOrigin.z) <= limit &&
        std::fabs(rayDirection.x) <= 1.0 && std::fabs(rayDirection.y) <= 1.0 &&
        std::fabs(rayDirection.z) <= 1.0)) {
    return false;
  }
  hit = SpatialBvhHit{nullptr, DBL_MAX, false};
  Ray ray{rayOrigin, rayDirection, {rayOrigin.x, rayOrigin.y, rayOrigin.z}, {}, {}};
  const double direction[3] = {rayDirection.x, rayDirection.y, rayDirection.z};
  for (int axis = 0; axis < 3; ++axis) {
    ray.inverse[axis] = 1.0 / direction[axis];
    ray.box.nearFace[axis] = std::signbit(ray.inverse[axis]) ? axis + 3 : axis;
    ray.box.origin[axis] = static_cast<float>(ray.origins[axis]);
    // Beyond the float range: infinite, of the same sign.
    ray.box.inverse[axis] = std::fabs(ray.inverse[axis]) > FLT_MAX
                                  ? std::copysign(INFINITY, static_cast<float>(direction[axis]))
                                  : static_cast<float>(ray.inverse[axis]);
  }
  for (const uint32_t item : bvh.always) testOne(bvh, ray, item, lastHit, hit);
  if (bvh.nodeCount == 0) return true;
  const SpatialBvhNode* nodes = bvh.nodes;
  Pending stack[STACK_MAX];
  int depth = 0;
  Pending current{0, 0, 0.0f};
  float farthest = INFINITY;  // the nearest distance so far, rounded up to a float
  for (;;) {
    if (current.count != 0) {
      testLeaf(bvh, ray, current.child, current.count & ~SPATIAL_BVH_LEAF_FLAG, lastHit, hit);
      farthest = floatAtOrAbove(hit.distance);
    } else {
      const SpatialBvhNode& node = nodes[current.child];
      float entries[SPATIAL_BVH_WIDTH];
      uint32_t entered = HAS_WIDE_NODE_TEST ? SpatialBvhEnteredWide(node, ray.box, farthest, entries)
                                            : enteredChildren(node, ray.box, farthest, entries);
      if (entered != 0) {
        // The nearest entered child is visited now; the others are pushed, the farther deeper,
        // and fetched meanwhile.
        int k = __builtin_ctz(entered);
        entered &= entered - 1;
        current = Pending{node.child[k], node.count[k], entries[k]};
        const int base = depth;
        while (entered != 0) {
          k = __builtin_ctz(entered);
          entered &= entered - 1;
          Pending other{node.child[k], node.count[k], entries[k]};
          if (other.entry < current.entry) std::swap(other, current);
          prefetch(bvh, other);
          int at = depth++;
          while (at > base && stack[at - 1].entry < other.entry) {
            stack[at] = stack[at - 1];
            --at;
          }
          stack[at] = other;
        }
        continue;
      }
    }
    // The next pending part that may still hold a distance <= the nearest so far (ties count).
    for (;;) {
      if (depth == 0) return true;
      const Pending& pending = stack[--depth];
      if (!(pending.entry > hit.distance)) {
        current = pending;
        break;
      }
    }
  }
}
