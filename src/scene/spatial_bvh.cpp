#include "scene/spatial_bvh.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "scene/growing_array.h"
#include "scene/spatial_index_leaf_wide.h"

// A node holds the boxes of its four children, so that all are tested from two cache lines.
struct SpatialBvhNode {
  float bounds[6][4];  // per child: lower x, y, z, upper x, y, z
  uint32_t child[4];   // an inner child: its node; a leaf: its first triangle in order
  uint32_t count[4];   // 0 for an inner child; a leaf: LEAF_FLAG | its number of triangles (0: unused)
};

struct SpatialBvh {
  GrowingArray<SpatialBvhNode> nodes;  // nodes[0] holds the root's parts (none: nothing boxed)
  GrowingArray<uint32_t> order;        // triangle numbers, leaf by leaf
  GrowingArray<uint32_t> always;       // triangles without a bounded widening: tested on every ray
  const Triangle* triangles = nullptr;
  const float* compact = nullptr;
  double originLimit = 0.0;  // the magnitude of origin components the widening allows for
};

namespace {

constexpr uint32_t LEAF_MAX = 4;  // one wide test
constexpr uint32_t LEAF_FLAG = 0x80000000u;
constexpr int BINS = 16;
constexpr uint32_t MIDDLE_SPLIT_MIN = 1u << 16;  // larger ranges are split at their middle
constexpr int BALANCED_DEPTH = 48;  // below it, splits halve the items, which bounds the depth
constexpr int STACK_MAX = 256;  // three pending children per level at most
// Magnitudes beyond which no hierarchy is built (and no query certified): the octree's certificate
// needs every rounding in its walk far below its margins.
constexpr double MAGNITUDE_MAX = 17179869184.0;  // 2^34
// Edges longer than this on some axis make the determinant's own rounding comparable to its
// threshold; such triangles are tested on every ray.
constexpr double EDGE_MAX = 2048.0;
constexpr double UNIT_ROUNDOFF = 1.1102230246251565e-16;  // 2^-53
constexpr double DETERMINANT_FLOOR = 1.0 / 2097152.0;      // 2^-21, half the test's threshold
constexpr double SLAB_MARGIN = 1.0 / 1048576.0;            // 2^-20

// How far the point origin + direction × d can lie (per axis) from the triangle when the test
// reports a hit at d, for |direction| <= 1 per component and |origin| <= originLimit.
//
// The test solves origin + d·direction = vertex0 + u·e1 + v·e2 by Cramer's rule with computed
// e1, e2, t = origin − vertex0 (each within one rounding). With E the largest edge component, T
// the largest of |t|, and D the exact determinant, the computed cross products are within 6·2^-53
// of their products of magnitudes and the dots within 9·2^-53 (per unit of their terms), so that
//   |δD| <= 36·u·E²,  |δu|, |δv| <= 36·u·(T·E + E²) / |D| + 2u,
//   |δd| <= 36·u·(T·E² + |d|·E²) / |D| + 2u·|d|,   with |d|·|direction| <= T + 2.2·E,
// and the point is vertex0 + ũ·e1 + ṽ·e2 (on the triangle, since the test checked ũ, ṽ >= 0 and
// ũ + ṽ <= 1) moved by δu·e1 + δv·e2 + δd·direction, plus the roundings of the edges and of t:
//   u·[(144·T·E² + 152·E³) / |D| + 3T + 11E].
// The test passes only for |computed D| >= 2^-20, and |δD| <= 2^-21 for E <= 2^11, so |D| >=
// 2^-21. The result is doubled to cover the terms of second order. Then the slab test, in single
// precision: (lower − origin) × (1 / direction) with the origin and the inverse rounded to floats
// and two float roundings carries, as a position along the ray, an error below 2^-21.5 ×
// (|box| + |origin|), which a further SLAB_MARGIN × (|box| + originLimit) absorbs, so a box that
// holds the point is found entered at or before it and left at or after it. A zero component (or
// one whose inverse overflows) gives infinite parameters of the right signs, the point then lying
// strictly between the faces on that axis.
double spatialBvhWidening(double edge, double offset, double extent) {
  const double u = UNIT_ROUNDOFF;
  const double cramer = (144.0 * offset * edge * edge + 152.0 * edge * edge * edge) / DETERMINANT_FLOOR;
  return 2.0 * u * (cramer + 3.0 * offset + 11.0 * edge) + SLAB_MARGIN * extent;
}

double largestMagnitude(Vector3f a) {
  return std::max(std::fabs(a.x), std::max(std::fabs(a.y), std::fabs(a.z)));
}

// Float bounds that hold the double ones: rounded outward.
float floatBelow(double value) {
  if (value < -FLT_MAX) return -INFINITY;
  float narrowed = static_cast<float>(value);
  if (static_cast<double>(narrowed) > value) narrowed = std::nextafter(narrowed, -INFINITY);
  return narrowed;
}

float floatAbove(double value) {
  if (value > FLT_MAX) return INFINITY;
  float narrowed = static_cast<float>(value);
  if (static_cast<double>(narrowed) < value) narrowed = std::nextafter(narrowed, INFINITY);
  return narrowed;
}

struct Box {
  float lower[3];
  float upper[3];
};

void boxInclude(Box& box, const Box& other) {
  for (int axis = 0; axis < 3; ++axis) {
    box.lower[axis] = std::min(box.lower[axis], other.lower[axis]);
    box.upper[axis] = std::max(box.upper[axis], other.upper[axis]);
  }
}

Box emptyBox() { return Box{{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}}; }

double halfArea(const Box& box) {
  const double x = static_cast<double>(box.upper[0]) - box.lower[0];
  const double y = static_cast<double>(box.upper[1]) - box.lower[1];
  const double z = static_cast<double>(box.upper[2]) - box.lower[2];
  return x * y + y * z + z * x;
}

// The widened box of a triangle; false when the triangle has no bounded widening.
bool triangleBox(const Triangle& triangle, double originLimit, Box& box) {
  const Vector3f& vertex0 = triangle.vertices[0];
  const Vector3f edge1 = triangle.vertices[1] - vertex0;
  const Vector3f edge2 = triangle.vertices[2] - vertex0;
  const double edge = std::max(largestMagnitude(edge1), largestMagnitude(edge2));
  double extent = 0.0;
  for (const Vector3f& vertex : triangle.vertices) extent = std::max(extent, largestMagnitude(vertex));
  // NaN fails the comparisons too.
  if (!(edge <= EDGE_MAX && extent <= MAGNITUDE_MAX)) return false;
  const double offset = originLimit + largestMagnitude(vertex0);
  const double widening = spatialBvhWidening(edge, offset, extent + originLimit + 1.0);
  for (int axis = 0; axis < 3; ++axis) {
    double lower = INFINITY;
    double upper = -INFINITY;
    for (const Vector3f& vertex : triangle.vertices) {
      const double coordinate = axis == 0 ? vertex.x : axis == 1 ? vertex.y : vertex.z;
      lower = std::min(lower, coordinate);
      upper = std::max(upper, coordinate);
    }
    box.lower[axis] = floatBelow(lower - widening);
    box.upper[axis] = floatAbove(upper + widening);
  }
  return true;
}

// The hierarchy is built with two children per node, then collapsed to four.
struct BinaryNode {
  Box boxes[2];
  uint32_t child[2];
  uint32_t count[2];
};

// A triangle being placed: its box and centre, kept together and moved as the ranges are split,
// so that every pass reads its range in sequence.
struct Item {
  Box box;
  float centre[3];
  uint32_t triangle;
};

struct Builder {
  SpatialBvh& bvh;
  GrowingArray<Item> items;     // the boxed triangles, in the order being built
  GrowingArray<uint8_t> bins;   // per item of the range being split
};

// A range of items with the box of their boxes and the box of their centres.
struct Range {
  uint32_t begin;
  uint32_t end;
  Box box;
  Box centres;
};

struct BuildItem {
  Range range;
  int depth;
  uint32_t parent;  // the node whose child this range becomes
  int slot;
};

void includeItem(Range& range, const Item& item) {
  boxInclude(range.box, item.box);
  boxInclude(range.centres, Box{{item.centre[0], item.centre[1], item.centre[2]},
                                {item.centre[0], item.centre[1], item.centre[2]}});
}

Range rangeOf(const Builder& builder, uint32_t begin, uint32_t end) {
  Range range{begin, end, emptyBox(), emptyBox()};
  for (uint32_t i = begin; i < end; ++i) includeItem(range, builder.items[i]);
  return range;
}

// Splits a range in two: at the binned surface-area optimum along the axis of the widest centre
// spread, else (no spread, or too deep) at the median. The bins' boxes give the parts' boxes.
void splitRange(Builder& builder, const Range& range, int depth, Range parts[2]) {
  Item* items = builder.items.data();
  const uint32_t begin = range.begin;
  const uint32_t end = range.end;
  const float* lower = range.centres.lower;
  const float* upper = range.centres.upper;
  int axis = 0;
  for (int a = 1; a < 3; ++a) {
    if (upper[a] - lower[a] > upper[axis] - lower[axis]) axis = a;
  }
  const double spread = static_cast<double>(upper[axis]) - lower[axis];
  if (spread > 0.0 && depth < BALANCED_DEPTH && end - begin > MIDDLE_SPLIT_MIN) {
    // Many items: split at the middle of the centres, in one pass that also gathers the parts'
    // boxes; at this size such splits cost little more than the optimum to walk, and much less
    // to find.
    const float middle = 0.5f * lower[axis] + 0.5f * upper[axis];
    uint32_t split = begin;
    for (uint32_t i = begin; i < end; ++i) {
      if (items[i].centre[axis] < middle) std::swap(items[i], items[split++]);
    }
    if (split != begin && split != end) {
      parts[0] = rangeOf(builder, begin, split);
      parts[1] = rangeOf(builder, split, end);
      return;
    }
  }
  Range bins[BINS];
  int best = 0;
  if (spread > 0.0 && depth < BALANCED_DEPTH) {
    // Fewer bins for few items. Neighbouring items mostly fall in one bin: in long ranges they are
    // dealt to four sets of bins in turn, merged after, so that they do not wait for one another.
    const uint32_t itemCount = end - begin;
    const int binCount = itemCount < BINS ? static_cast<int>(itemCount) : BINS;
    constexpr int SETS = 4;
    const int setCount = itemCount >= 64 * BINS ? SETS : 1;
    Range sets[SETS][BINS];
    for (int k = 0; k < setCount; ++k) {
      for (int bin = 0; bin < binCount; ++bin) sets[k][bin] = Range{0, 0, emptyBox(), emptyBox()};
    }
    const double scale = binCount / spread;
    builder.bins.resize(itemCount);
    uint8_t* binOf = builder.bins.data();
    for (uint32_t i = begin; i < end; ++i) {
      int bin = static_cast<int>((items[i].centre[axis] - lower[axis]) * scale);
      bin = std::min(std::max(bin, 0), binCount - 1);
      binOf[i - begin] = static_cast<uint8_t>(bin);
      Range& set = sets[setCount == 1 ? 0 : i % SETS][bin];
      ++set.end;
      includeItem(set, items[i]);
    }
    for (int bin = 0; bin < binCount; ++bin) {
      bins[bin] = sets[0][bin];
      for (int k = 1; k < setCount; ++k) {
        bins[bin].end += sets[k][bin].end;
        boxInclude(bins[bin].box, sets[k][bin].box);
        boxInclude(bins[bin].centres, sets[k][bin].centres);
      }
    }
    double rightAreas[BINS];
    uint32_t rightCounts[BINS];
    Box right = emptyBox();
    uint32_t count = 0;
    for (int bin = binCount - 1; bin > 0; --bin) {
      boxInclude(right, bins[bin].box);
      count += bins[bin].end;
      rightAreas[bin] = halfArea(right);
      rightCounts[bin] = count;
    }
    Box left = emptyBox();
    count = 0;
    double bestCost = INFINITY;
    for (int bin = 1; bin < binCount; ++bin) {
      boxInclude(left, bins[bin - 1].box);
      count += bins[bin - 1].end;
      if (count == 0 || rightCounts[bin] == 0) continue;
      const double cost = halfArea(left) * count + rightAreas[bin] * rightCounts[bin];
      if (cost < bestCost) {
        bestCost = cost;
        best = bin;
      }
    }
    if (best != 0) {
      // Stable in neither part; the order within a leaf does not matter to the answer.
      uint32_t split = begin;
      for (uint32_t i = begin; i < end; ++i) {
        if (binOf[i - begin] < best) {
          std::swap(items[i], items[split]);
          std::swap(binOf[i - begin], binOf[split - begin]);
          ++split;
        }
      }
      parts[0] = Range{begin, split, emptyBox(), emptyBox()};
      parts[1] = Range{split, end, emptyBox(), emptyBox()};
      for (int bin = 0; bin < binCount; ++bin) {
        Range& part = parts[bin < best ? 0 : 1];
        boxInclude(part.box, bins[bin].box);
        boxInclude(part.centres, bins[bin].centres);
      }
      return;
    }
  }
  const uint32_t middle = begin + (end - begin) / 2;
  std::nth_element(items + begin, items + middle, items + end,
                   [axis](const Item& a, const Item& b) { return a.centre[axis] < b.centre[axis]; });
  parts[0] = rangeOf(builder, begin, middle);
  parts[1] = rangeOf(builder, middle, end);
}

void buildBinary(Builder& builder, uint32_t boxedCount, GrowingArray<BinaryNode>& nodes) {
  nodes.reserve(static_cast<size_t>(boxedCount / 2 + 1));
  nodes.push_back(BinaryNode{});
  GrowingArray<BuildItem> work;
  // The root's range is split at once (in two leaves when small), its parts the children of node 0.
  Range parts[2];
  if (boxedCount <= LEAF_MAX) {
    parts[0] = rangeOf(builder, 0, boxedCount / 2);
    parts[1] = rangeOf(builder, boxedCount / 2, boxedCount);
  } else {
    splitRange(builder, rangeOf(builder, 0, boxedCount), 0, parts);
  }
  work.push_back(BuildItem{parts[1], 1, 0, 1});
  work.push_back(BuildItem{parts[0], 1, 0, 0});
  while (work.size() > 0) {
    const BuildItem item = work[work.size() - 1];
    work.resize(work.size() - 1);
    const Range& range = item.range;
    uint32_t child = range.begin;
    uint32_t count = LEAF_FLAG | (range.end - range.begin);
    if (range.end - range.begin > LEAF_MAX) {
      splitRange(builder, range, item.depth, parts);
      child = static_cast<uint32_t>(nodes.size());
      count = 0;
      nodes.push_back(BinaryNode{});
      work.push_back(BuildItem{parts[1], item.depth + 1, child, 1});
      work.push_back(BuildItem{parts[0], item.depth + 1, child, 0});
    }
    BinaryNode& parent = nodes[item.parent];
    parent.boxes[item.slot] = range.box;
    parent.child[item.slot] = child;
    parent.count[item.slot] = count;
  }
}

// One child of a node being collapsed: a leaf, or an inner node of the binary hierarchy.
struct Part {
  Box box;
  uint32_t child;
  uint32_t count;
};

// Each binary node becomes a node of four: its two parts, and while fewer than four, the inner
// part of the largest area replaced by its own two.
void collapse(SpatialBvh& bvh, const GrowingArray<BinaryNode>& binary) {
  bvh.nodes.reserve(binary.size() / 2 + 1);
  struct Pending {
    uint32_t binary;
    uint32_t node;
  };
  GrowingArray<Pending> work;
  bvh.nodes.push_back(SpatialBvhNode{});
  work.push_back(Pending{0, 0});
  while (work.size() > 0) {
    const Pending item = work[work.size() - 1];
    work.resize(work.size() - 1);
    const BinaryNode& top = binary[item.binary];
    Part parts[4];
    int partCount = 2;
    for (int k = 0; k < 2; ++k) parts[k] = Part{top.boxes[k], top.child[k], top.count[k]};
    while (partCount < 4) {
      int widest = -1;
      for (int k = 0; k < partCount; ++k) {
        if (parts[k].count == 0 && (widest < 0 || halfArea(parts[k].box) > halfArea(parts[widest].box))) widest = k;
      }
      if (widest < 0) break;
      const BinaryNode& opened = binary[parts[widest].child];
      parts[widest] = Part{opened.boxes[0], opened.child[0], opened.count[0]};
      parts[partCount++] = Part{opened.boxes[1], opened.child[1], opened.count[1]};
    }
    SpatialBvhNode node{};
    for (int k = 0; k < 4; ++k) {
      const Part part = k < partCount ? parts[k] : Part{emptyBox(), 0, LEAF_FLAG};
      for (int axis = 0; axis < 3; ++axis) {
        node.bounds[axis][k] = part.box.lower[axis];
        node.bounds[axis + 3][k] = part.box.upper[axis];
      }
      node.child[k] = part.child;
      node.count[k] = part.count;
      if (part.count == 0) {
        node.child[k] = static_cast<uint32_t>(bvh.nodes.size());
        bvh.nodes.push_back(SpatialBvhNode{});
        work.push_back(Pending{part.child, node.child[k]});
      }
    }
    bvh.nodes[item.node] = node;
  }
  bvh.nodes.shrinkToFit();
}

void build(Builder& builder, uint32_t boxedCount) {
  if (boxedCount == 0) return;
  GrowingArray<BinaryNode> binary;
  buildBinary(builder, boxedCount, binary);
  collapse(builder.bvh, binary);
}

struct Ray {
  Vector3f origin;
  Vector3f direction;
  double origins[3];
  double inverse[3];  // 1 / direction: infinite for a zero component
  int nearFace[3];    // per axis, the row of a node's bounds the ray enters by: lower, or upper
                      // when the inverse is negative (a -0 component included)
  float originFloats[3];   // the origin and the inverse rounded to floats, for the boxes' test
  float inverseFloats[3];
};

// Which of a node's four children the ray enters no earlier than 0 and no later than limit (bit c
// for child c), and where. A NaN parameter (a face through the origin of a ray parallel to it) is
// passed over, which keeps the test conservative: both forms below keep the bound they had.
#if defined(__SSE2__)
inline uint32_t enteredChildren(const SpatialBvhNode& node, const Ray& ray, float limit, float entries[4]) {
  __m128 near = _mm_setzero_ps();
  __m128 far = _mm_set1_ps(limit);
  for (int axis = 0; axis < 3; ++axis) {
    const __m128 origin = _mm_set1_ps(ray.originFloats[axis]);
    const __m128 inverse = _mm_set1_ps(ray.inverseFloats[axis]);
    const int nearRow = ray.nearFace[axis];
    const int farRow = nearRow >= 3 ? axis : axis + 3;
    // max and min give their second operand when the first is NaN.
    near = _mm_max_ps(_mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(node.bounds[nearRow]), origin), inverse), near);
    far = _mm_min_ps(_mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(node.bounds[farRow]), origin), inverse), far);
  }
  _mm_storeu_ps(entries, near);
  return static_cast<uint32_t>(_mm_movemask_ps(_mm_cmple_ps(near, far)));
}
#else
inline uint32_t enteredChildren(const SpatialBvhNode& node, const Ray& ray, float limit, float entries[4]) {
  uint32_t entered = 0;
  for (int child = 0; child < 4; ++child) {
    float near = 0.0f;
    float far = limit;
    for (int axis = 0; axis < 3; ++axis) {
      const int nearRow = ray.nearFace[axis];
      const int farRow = nearRow >= 3 ? axis : axis + 3;
      const float first = (node.bounds[nearRow][child] - ray.originFloats[axis]) * ray.inverseFloats[axis];
      const float second = (node.bounds[farRow][child] - ray.originFloats[axis]) * ray.inverseFloats[axis];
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

void testLeaf(const SpatialBvh& bvh, const Ray& ray, uint32_t first, uint32_t count, const Triangle* lastHit,
              SpatialBvhHit& hit) {
  const uint32_t* items = bvh.order.data() + first;
  if (HAS_WIDE_TEST && bvh.compact != nullptr && count > 1) {
    const SpatialIndexLeafRay wideRay{{ray.origins[0], ray.origins[1], ray.origins[2]},
                                      {ray.direction.x, ray.direction.y, ray.direction.z}};
    const float* lanes[4];
    for (uint32_t k = 0; k < 4; ++k) {
      lanes[k] = bvh.compact + 9 * static_cast<size_t>(items[k < count ? k : 0]);
    }
    double distances[4];
    uint32_t hits = SpatialIndexLeafWideTest(wideRay, lanes, distances) & ((1u << count) - 1u);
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

}  // namespace

SpatialBvh* SpatialBvhCreate(const Triangle* triangles, int32_t count, const float* compact,
                             const double rootBound[6]) {
  double originLimit = 0.0;
  for (int i = 0; i < 6; ++i) originLimit = std::max(originLimit, std::fabs(rootBound[i]));
  if (!(originLimit <= MAGNITUDE_MAX)) return nullptr;
  SpatialBvh* bvh = new SpatialBvh;
  bvh->triangles = triangles;
  bvh->compact = compact;
  bvh->originLimit = originLimit;
  try {
    Builder builder{*bvh, {}, {}};
    const size_t total = static_cast<size_t>(count > 0 ? count : 0);
    builder.items.reserve(total);
    for (size_t i = 0; i < total; ++i) {
      Item item;
      if (!triangleBox(triangles[i], originLimit, item.box)) {
        bvh->always.push_back(static_cast<uint32_t>(i));
        continue;
      }
      for (int axis = 0; axis < 3; ++axis) {
        item.centre[axis] = 0.5f * item.box.lower[axis] + 0.5f * item.box.upper[axis];
      }
      item.triangle = static_cast<uint32_t>(i);
      builder.items.push_back(item);
    }
    const uint32_t boxedCount = static_cast<uint32_t>(builder.items.size());
    build(builder, boxedCount);
    bvh->order.resize(boxedCount);
    for (uint32_t i = 0; i < boxedCount; ++i) bvh->order[i] = builder.items[i].triangle;
    builder.items.release();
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
  return sizeof(SpatialBvh) + bvh.nodes.size() * sizeof(SpatialBvhNode) +
         (bvh.order.size() + bvh.always.size()) * sizeof(uint32_t);
}

size_t SpatialBvhBytesEstimate(int32_t count) {
  // A node per three leaves or so, leaves of two to four triangles, and one order entry each.
  const size_t triangles = static_cast<size_t>(count > 0 ? count : 0);
  return sizeof(SpatialBvh) + triangles / 4 * sizeof(SpatialBvhNode) + triangles * sizeof(uint32_t);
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
  Ray ray{rayOrigin, rayDirection, {rayOrigin.x, rayOrigin.y, rayOrigin.z}, {}, {}, {}, {}};
  const double direction[3] = {rayDirection.x, rayDirection.y, rayDirection.z};
  for (int axis = 0; axis < 3; ++axis) {
    ray.inverse[axis] = 1.0 / direction[axis];
    ray.nearFace[axis] = std::signbit(ray.inverse[axis]) ? axis + 3 : axis;
    ray.originFloats[axis] = static_cast<float>(ray.origins[axis]);
    // Beyond the float range: infinite, of the same sign.
    ray.inverseFloats[axis] = std::fabs(ray.inverse[axis]) > FLT_MAX
                                  ? std::copysign(INFINITY, static_cast<float>(direction[axis]))
                                  : static_cast<float>(ray.inverse[axis]);
  }
  for (const uint32_t item : bvh.always) testOne(bvh, ray, item, lastHit, hit);
  if (bvh.nodes.size() == 0) return true;
  const SpatialBvhNode* nodes = bvh.nodes.data();
  struct Pending {
    uint32_t child;
    uint32_t count;
    float entry;
  };
  Pending stack[STACK_MAX];
  int depth = 0;
  Pending current{0, 0, 0.0f};
  float farthest = INFINITY;  // the nearest distance so far, rounded up to a float
  for (;;) {
    if (current.count != 0) {
      testLeaf(bvh, ray, current.child, current.count & ~LEAF_FLAG, lastHit, hit);
      farthest = floatAbove(hit.distance);
    } else {
      const SpatialBvhNode& node = nodes[current.child];
      float entries[4];
      uint32_t entered = enteredChildren(node, ray, farthest, entries);
      if (entered != 0) {
        // The entered children, nearest last, pushed farthest first; the nearest is visited now.
        Pending children[4];
        int found = 0;
        while (entered != 0) {
          const int k = __builtin_ctz(entered);
          entered &= entered - 1;
          Pending child{node.child[k], node.count[k], entries[k]};
          int at = found++;
          while (at > 0 && children[at - 1].entry < child.entry) {
            children[at] = children[at - 1];
            --at;
          }
          children[at] = child;
        }
        for (int k = 0; k + 1 < found; ++k) stack[depth++] = children[k];
        current = children[found - 1];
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
