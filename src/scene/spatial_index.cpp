#include "scene/spatial_index.h"

#include <atomic>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

#if PENUMBRAX_COUNT_RAYS
std::atomic<uint64_t> queryCount{0};
#endif

// Set by tests and benchmarks before they build; null: the machine's default.
const SpatialIndexBudget* budgetOverride = nullptr;
SpatialIndexBudget budgetOverrideValue{0, 0, 0};

constexpr size_t MIB = 1024 * 1024;
// Ordinary models need a few hundred bytes of tree per triangle; models whose tree grows far
// beyond that get their upper levels at load and the rest on demand. The deeper the part built at
// load, the fewer rays build blocks; small blocks build little that no ray enters.
constexpr size_t EAGER_BYTES_PER_TRIANGLE = 2048;
constexpr size_t EAGER_BYTES_MIN = 128 * MIB;
constexpr size_t BLOCK_BYTES = 16 * 1024;

// Physical memory, or the memory limit of the process's control group or its address space
// when that is lower.
size_t machineMemory() {
#if defined(_WIN32)
  MEMORYSTATUSEX status;
  status.dwLength = sizeof(status);
  if (!GlobalMemoryStatusEx(&status)) return 1024 * MIB;
  unsigned long long bytes = status.ullTotalPhys;
#else
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  unsigned long long bytes =
      pages > 0 && pageSize > 0 ? static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize)
                                : 1024ull * MIB;
  if (FILE* limit = std::fopen("/sys/fs/cgroup/memory.max", "r")) {
    unsigned long long limited = 0;
    if (std::fscanf(limit, "%llu", &limited) == 1 && limited > 0 && limited < bytes) bytes = limited;
    std::fclose(limit);
  }
  rlimit addressSpace{};
  if (getrlimit(RLIMIT_AS, &addressSpace) == 0 && addressSpace.rlim_cur != RLIM_INFINITY &&
      addressSpace.rlim_cur < bytes) {
    bytes = static_cast<unsigned long long>(addressSpace.rlim_cur);
  }
#endif
  if (sizeof(void*) < 8 && bytes > 2048ull * MIB) bytes = 2048ull * MIB;  // the address space
  return static_cast<size_t>(bytes);
}

constexpr int32_t MAX_LEVEL = SPATIAL_INDEX_LEAF_LEVEL;

struct Query {
  const SpatialIndex& index;
  double origin[3];
  double direction[3];
  const Triangle* lastHit;
  const Triangle* hitTriangle;
  Vector3f hitPosition;
};

// Considers a hit at distance on triangle, met in the leaf's order: it must be strictly nearer
// than the nearest so far (so the first of equal distances stays) and lie within the leaf's cell
// widened by the bound margin.
inline void considerHit(Query& query, const double* bound, const Triangle* triangle,
                        double distance, double& nearest) {
  if (!(distance < nearest)) return;
  const Vector3f hit{query.direction[0] * distance + query.origin[0],
                     query.direction[1] * distance + query.origin[1],
                     query.direction[2] * distance + query.origin[2]};
  if (bound[0] - hit.x <= TRIANGLE_BOUND_MARGIN && bound[1] - hit.y <= TRIANGLE_BOUND_MARGIN &&
      bound[2] - hit.z <= TRIANGLE_BOUND_MARGIN && hit.x - bound[3] <= TRIANGLE_BOUND_MARGIN &&
      hit.y - bound[4] <= TRIANGLE_BOUND_MARGIN && hit.z - bound[5] <= TRIANGLE_BOUND_MARGIN) {
    nearest = distance;
    query.hitTriangle = triangle;
    query.hitPosition = hit;
  }
}

// Entries are tested from the last to the first.
void intersectLeaf(Query& query, const SpatialIndexNode& leaf, const uint32_t* items,
                   const double bound[6]) {
  query.hitTriangle = nullptr;
  double nearest = DBL_MAX;
  const Vector3f origin{query.origin[0], query.origin[1], query.origin[2]};
  const Vector3f direction{query.direction[0], query.direction[1], query.direction[2]};
  for (int32_t entry = static_cast<int32_t>(leaf.shape) - 1; entry >= 0; --entry) {
    const Triangle* triangle = query.index.triangles + items[entry];
    if (triangle == query.lastHit) continue;
    double distance;
    if (TriangleIntersection(*triangle, origin, direction, distance)) {
      considerHit(query, bound, triangle, distance, nearest);
    }
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PENUMBRAX_WIDE_LEAF 1

// The same leaf test four triangles at a time: every lane computes exactly the arithmetic of
// TriangleIntersection (no fused operations: the target has no FMA), and the hits are then
// considered one by one in the leaf's order, so the result is the narrow test's, bit for bit.
__attribute__((target("avx2"))) void intersectLeafWide(Query& query, const SpatialIndexNode& leaf,
                                                        const uint32_t* items,
                                                        const double bound[6]) {
  query.hitTriangle = nullptr;
  double nearest = DBL_MAX;
  const Triangle* triangles = query.index.triangles;
  const __m256d ox = _mm256_set1_pd(query.origin[0]);
  const __m256d oy = _mm256_set1_pd(query.origin[1]);
  const __m256d oz = _mm256_set1_pd(query.origin[2]);
  const __m256d dx = _mm256_set1_pd(query.direction[0]);
  const __m256d dy = _mm256_set1_pd(query.direction[1]);
  const __m256d dz = _mm256_set1_pd(query.direction[2]);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d threshold = _mm256_set1_pd(TRIANGLE_DETERMINANT_MIN);
  const __m256d negativeThreshold = _mm256_set1_pd(-TRIANGLE_DETERMINANT_MIN);
  const float* compact = query.index.vertices.data();
  for (int32_t entry = static_cast<int32_t>(leaf.shape) - 1; entry >= 0; entry -= 4) {
    const int lanes = entry >= 3 ? 4 : entry + 1;
    const Triangle* lane[4];
    uint32_t laneItem[4];
    for (int k = 0; k < 4; ++k) {
      laneItem[k] = items[k < lanes ? entry - k : entry];
      lane[k] = triangles + laneItem[k];
    }
    // Nine coordinates per lane, from the compact floats when there are any: two transposed
    // blocks of four (x0 y0 z0 x1 and y1 z1 x2 y2) and the last coordinate, z2, alone.
    __m256d v0x, v0y, v0z, e1x, e1y, e1z, e2x, e2y, e2z;
    if (compact != nullptr) {
      const float* f0 = compact + 9 * static_cast<size_t>(laneItem[0]);
      const float* f1 = compact + 9 * static_cast<size_t>(laneItem[1]);
      const float* f2 = compact + 9 * static_cast<size_t>(laneItem[2]);
      const float* f3 = compact + 9 * static_cast<size_t>(laneItem[3]);
      __m128 a0 = _mm_loadu_ps(f0), a1 = _mm_loadu_ps(f1), a2 = _mm_loadu_ps(f2), a3 = _mm_loadu_ps(f3);
      _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
      __m128 b0 = _mm_loadu_ps(f0 + 4), b1 = _mm_loadu_ps(f1 + 4), b2 = _mm_loadu_ps(f2 + 4),
             b3 = _mm_loadu_ps(f3 + 4);
      _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
      const __m128 c = _mm_set_ps(f3[8], f2[8], f1[8], f0[8]);
      v0x = _mm256_cvtps_pd(a0);
      v0y = _mm256_cvtps_pd(a1);
      v0z = _mm256_cvtps_pd(a2);
      e1x = _mm256_sub_pd(_mm256_cvtps_pd(a3), v0x);
      e1y = _mm256_sub_pd(_mm256_cvtps_pd(b0), v0y);
      e1z = _mm256_sub_pd(_mm256_cvtps_pd(b1), v0z);
      e2x = _mm256_sub_pd(_mm256_cvtps_pd(b2), v0x);
      e2y = _mm256_sub_pd(_mm256_cvtps_pd(b3), v0y);
      e2z = _mm256_sub_pd(_mm256_cvtps_pd(c), v0z);
    } else {
#define PENUMBRAX_GATHER(vertex, axis)                                                   \
  _mm256_set_pd(lane[3]->vertices[vertex].axis, lane[2]->vertices[vertex].axis,        \
                lane[1]->vertices[vertex].axis, lane[0]->vertices[vertex].axis)
      v0x = PENUMBRAX_GATHER(0, x);
      v0y = PENUMBRAX_GATHER(0, y);
      v0z = PENUMBRAX_GATHER(0, z);
      e1x = _mm256_sub_pd(PENUMBRAX_GATHER(1, x), v0x);
      e1y = _mm256_sub_pd(PENUMBRAX_GATHER(1, y), v0y);
      e1z = _mm256_sub_pd(PENUMBRAX_GATHER(1, z), v0z);
      e2x = _mm256_sub_pd(PENUMBRAX_GATHER(2, x), v0x);
      e2y = _mm256_sub_pd(PENUMBRAX_GATHER(2, y), v0y);
      e2z = _mm256_sub_pd(PENUMBRAX_GATHER(2, z), v0z);
#undef PENUMBRAX_GATHER
    }
    // p = cross(direction, e2); det = dot(e1, p)
    const __m256d px = _mm256_sub_pd(_mm256_mul_pd(dy, e2z), _mm256_mul_pd(dz, e2y));
    const __m256d py = _mm256_sub_pd(_mm256_mul_pd(dz, e2x), _mm256_mul_pd(dx, e2z));
    const __m256d pz = _mm256_sub_pd(_mm256_mul_pd(dx, e2y), _mm256_mul_pd(dy, e2x));
    const __m256d determinant = _mm256_add_pd(
        _mm256_add_pd(_mm256_mul_pd(e1x, px), _mm256_mul_pd(e1y, py)), _mm256_mul_pd(e1z, pz));
    __m256d isHit = _mm256_or_pd(_mm256_cmp_pd(determinant, negativeThreshold, _CMP_LE_OQ),
                                 _mm256_cmp_pd(determinant, threshold, _CMP_GE_OQ));
    const __m256d inverse = _mm256_div_pd(one, determinant);
    // t = origin - vertex0; u = dot(t, p) * inverse
    const __m256d tx = _mm256_sub_pd(ox, v0x);
    const __m256d ty = _mm256_sub_pd(oy, v0y);
    const __m256d tz = _mm256_sub_pd(oz, v0z);
    const __m256d u = _mm256_mul_pd(
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(tx, px), _mm256_mul_pd(ty, py)), _mm256_mul_pd(tz, pz)),
        inverse);
    isHit = _mm256_and_pd(isHit, _mm256_and_pd(_mm256_cmp_pd(u, zero, _CMP_GE_OQ),
                                               _mm256_cmp_pd(u, one, _CMP_LE_OQ)));
    // q = cross(t, e1); v = dot(direction, q) * inverse
    const __m256d qx = _mm256_sub_pd(_mm256_mul_pd(ty, e1z), _mm256_mul_pd(tz, e1y));
    const __m256d qy = _mm256_sub_pd(_mm256_mul_pd(tz, e1x), _mm256_mul_pd(tx, e1z));
    const __m256d qz = _mm256_sub_pd(_mm256_mul_pd(tx, e1y), _mm256_mul_pd(ty, e1x));
    const __m256d v = _mm256_mul_pd(
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, qx), _mm256_mul_pd(dy, qy)), _mm256_mul_pd(dz, qz)),
        inverse);
    isHit = _mm256_and_pd(isHit, _mm256_and_pd(_mm256_cmp_pd(v, zero, _CMP_GE_OQ),
                                               _mm256_cmp_pd(_mm256_add_pd(u, v), one, _CMP_LE_OQ)));
    const __m256d distance = _mm256_mul_pd(
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(e2x, qx), _mm256_mul_pd(e2y, qy)), _mm256_mul_pd(e2z, qz)),
        inverse);
    isHit = _mm256_and_pd(isHit, _mm256_cmp_pd(distance, zero, _CMP_GE_OQ));
    int hits = _mm256_movemask_pd(isHit) & ((1 << lanes) - 1);
    if (hits == 0) continue;
    alignas(32) double distances[4];
    _mm256_store_pd(distances, distance);
    for (int k = 0; k < lanes; ++k) {
      if (((hits >> k) & 1) == 0 || lane[k] == query.lastHit) continue;
      considerHit(query, bound, lane[k], distances[k], nearest);
    }
  }
}

const bool HAS_WIDE_LEAF = __builtin_cpu_supports("avx2");
#endif

void intersectLeafNode(Query& query, const SpatialIndexNode& leaf, const SpatialIndexBlock& block,
                       const double bound[6]) {
  const uint32_t* items = block.items.data() + leaf.first;
#ifdef PENUMBRAX_WIDE_LEAF
  if (HAS_WIDE_LEAF && leaf.shape > 1) {
    intersectLeafWide(query, leaf, items, bound);
    return;
  }
#endif
  intersectLeaf(query, leaf, items, bound);
}

// One branch on the way of the walk: the sub-cell the ray is in, where it entered it, and the
// ray parameters at which it leaves that sub-cell on each axis (from the origin), worked out only
// once the ray goes past its first sub-cell.
struct BranchVisit {
  const SpatialIndexNode* node;
  const SpatialIndexBlock* block;  // the block that holds node and its children
  double bound[6];
  double middle[3];
  double cell[3];
  double steps[3];
  int subCell;  // bit a set: the upper half on axis a (a position on the middle is upper)
  bool hasSteps;
};

// Across the branch's own face when the ray runs away from the middle, else across the middle.
inline double stepOf(const Query& query, const BranchVisit& visit, int axis) {
  const bool isUpper = ((visit.subCell >> axis) & 1) != 0;
  const bool isNegative = query.direction[axis] < 0.0;  // false for -0
  const double face = isNegative != isUpper ? (isUpper ? visit.bound[axis + 3] : visit.bound[axis])
                                            : visit.middle[axis];
  return (face - query.origin[axis]) / query.direction[axis];
}

inline void enterBranch(BranchVisit& visit, const SpatialIndexNode* node,
                        const SpatialIndexBlock* block, const double bound[6], const double start[3]) {
  visit.node = node;
  visit.block = block;
  visit.subCell = 0;
  for (int axis = 0; axis < 3; ++axis) {
    visit.bound[axis] = bound[axis];
    visit.bound[axis + 3] = bound[axis + 3];
    visit.middle[axis] = (bound[axis + 3] + bound[axis]) * 0.5;
    if (start[axis] >= visit.middle[axis]) visit.subCell |= 1 << axis;
    visit.cell[axis] = start[axis];
  }
  visit.hasSteps = false;
}

// Moves the visit on to the next sub-cell along the ray; false when the ray leaves the branch.
// Only a strictly smaller step replaces the exit axis, so ties go to the higher axis and a NaN
// step never replaces; moving on along one axis changes only that axis's step.
inline bool advance(const Query& query, BranchVisit& visit) {
  if (!visit.hasSteps) {
    visit.steps[2] = stepOf(query, visit, 2);
    visit.steps[1] = stepOf(query, visit, 1);
    visit.steps[0] = stepOf(query, visit, 0);
    visit.hasSteps = true;
  }
  int exitAxis = 2;
  if (visit.steps[exitAxis] > visit.steps[1]) exitAxis = 1;
  if (visit.steps[exitAxis] > visit.steps[0]) exitAxis = 0;
  const bool isUpper = ((visit.subCell >> exitAxis) & 1) != 0;
  if (isUpper != (query.direction[exitAxis] < 0.0)) return false;
  const double step = visit.steps[exitAxis];
  for (int axis = 0; axis < 3; ++axis) {
    visit.cell[axis] = query.direction[axis] * step + query.origin[axis];
  }
  visit.subCell ^= 1 << exitAxis;
  visit.steps[exitAxis] = stepOf(query, visit, exitAxis);
  return true;
}

// After a child found nothing: the innermost branch moves on along the ray; a branch the ray
// leaves is done, and the one around it moves on in turn. False when the ray has left them all.
inline bool moveOn(const Query& query, BranchVisit* visits, int& depth) {
  while (depth > 0) {
    if (advance(query, visits[depth - 1])) return true;
    --depth;
  }
  return false;
}

// The walk, without recursion: each branch visits the sub-cells the ray passes through in order,
// entering each that has a child (starting it where the ray entered that sub-cell), and the first
// leaf that accepts a hit ends the walk. A stub is passed through to the top of the block below
// it, built first when missing.
void intersectTree(Query& query) {
  BranchVisit visits[MAX_LEVEL + 1];
  int depth = 0;
  const SpatialIndexBlock* block = query.index.top.get();
  const SpatialIndexNode* node = &block->nodes[0];
  const double* bound = query.index.rootBound;
  const double* start = query.origin;
  double childBound[6];
  for (;;) {
    if (SpatialIndexIsStub(*node)) {
      block = &SpatialIndexCacheBelow(*query.index.cache, *block, node->first, bound);
      node = &block->nodes[0];
    }
    if (SpatialIndexIsBranch(*node)) {
      enterBranch(visits[depth++], node, block, bound, start);
    } else {
      intersectLeafNode(query, *node, *block, bound);
      if (query.hitTriangle != nullptr || !moveOn(query, visits, depth)) return;
    }
    // The innermost branch's current sub-cell, or the next along the ray that has a child.
    for (;;) {
      BranchVisit& visit = visits[depth - 1];
      const uint32_t mask = visit.node->shape & 0xFFu;
      if ((mask >> visit.subCell) & 1u) {
        block = visit.block;
        node = &block->nodes[visit.node->first + SpatialIndexChildRank(mask, visit.subCell)];
        for (int axis = 0; axis < 3; ++axis) {
          const bool isUpper = ((visit.subCell >> axis) & 1) != 0;
          childBound[axis] = isUpper ? visit.middle[axis] : visit.bound[axis];
          childBound[axis + 3] = isUpper ? visit.bound[axis + 3] : visit.middle[axis];
        }
        bound = childBound;
        start = visit.cell;
        break;
      }
      if (!moveOn(query, visits, depth)) return;
    }
  }
}

// A walk that may enter blocks built on demand, from start to end.
struct ReaderSection {
  SpatialIndexReaderSlot* slot = SpatialIndexReaderEnter();
  ReaderSection() = default;
  ReaderSection(const ReaderSection&) = delete;
  ReaderSection& operator=(const ReaderSection&) = delete;
  ~ReaderSection() { SpatialIndexReaderLeave(slot); }
};

bool isWidenedFloat(double value) {
  const float narrowed = static_cast<float>(value);
  // NaN never equals itself: a NaN vertex keeps every triangle on the double records.
  return static_cast<double>(narrowed) == value;
}

void fillCompactVertices(SpatialIndex& index, const Triangle* triangles, int32_t count) {
  index.vertices.resize(9 * static_cast<size_t>(count));
  float* compact = index.vertices.data();
  for (int32_t i = 0; i < count; ++i) {
    for (const Vector3f& vertex : triangles[i].vertices) {
      for (const double coordinate : {vertex.x, vertex.y, vertex.z}) {
        if (!isWidenedFloat(coordinate)) {
          index.vertices.release();
          return;
        }
        *compact++ = static_cast<float>(coordinate);
      }
    }
  }
}

}  // namespace

SpatialIndexBudget SpatialIndexBudgetDefault(int32_t count) {
  size_t total = machineMemory() / 16;
  if (total < 8 * MIB) total = 8 * MIB;
  size_t eager = EAGER_BYTES_PER_TRIANGLE * static_cast<size_t>(count > 0 ? count : 0);
  if (eager < EAGER_BYTES_MIN) eager = EAGER_BYTES_MIN;
  if (eager > total / 2) eager = total / 2;
  return SpatialIndexBudget{eager, total - eager, BLOCK_BYTES};
}

void SpatialIndexSetBudget(const SpatialIndexBudget* budget) {
  if (budget != nullptr) budgetOverrideValue = *budget;
  budgetOverride = budget != nullptr ? &budgetOverrideValue : nullptr;
}

SpatialIndex SpatialIndexCreate(Vector3f eyePosition, const Triangle* triangles, int32_t count,
                                FailureContext& failure) {
  return SpatialIndexCreate(eyePosition, triangles, count, failure,
                            budgetOverride != nullptr ? *budgetOverride : SpatialIndexBudgetDefault(count));
}

SpatialIndex SpatialIndexCreate(Vector3f eyePosition, const Triangle* triangles, int32_t count,
                                FailureContext& failure, const SpatialIndexBudget& budget) {
  (void)failure;  // storage failures arrive as std::bad_alloc, mapped to ERROR_ALLOCATION in main
  SpatialIndex index;
  index.triangles = triangles;
  GrowingArray<double> bounds;
  bounds.resize(6 * static_cast<size_t>(count));
  double* root = index.rootBound;
  root[0] = root[3] = eyePosition.x;
  root[1] = root[4] = eyePosition.y;
  root[2] = root[5] = eyePosition.z;
  for (int32_t i = count - 1; i >= 0; --i) {
    double* bound = &bounds[6 * static_cast<size_t>(i)];
    TriangleBound(triangles[i], bound);
    for (int axis = 0; axis < 3; ++axis) {
      if (root[axis] > bound[axis]) root[axis] = bound[axis];
      if (!(root[axis + 3] > bound[axis + 3])) root[axis + 3] = bound[axis + 3];
    }
  }
  // A cube: the largest extent (z, then y, then x on ties) on every axis, from the lower corner.
  double size = 0.0;
  for (int axis = 2; axis >= 0; --axis) {
    if (root[axis + 3] - root[axis] > size) size = root[axis + 3] - root[axis];
  }
  for (int axis = 2; axis >= 0; --axis) {
    if (root[axis] + size > root[axis + 3]) root[axis + 3] = root[axis] + size;
  }

  GrowingArray<uint32_t> all;
  all.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) all[static_cast<size_t>(i)] = static_cast<uint32_t>(i);
  index.top.reset(new SpatialIndexBlock);
  SpatialIndexBlockBuild(bounds.data(), index.rootBound, 0, all.data(), static_cast<uint32_t>(count),
                         budget.eagerBytes, *index.top);
  all.release();
  if (index.top->stubs.size() > 0) {
    // The blocks below the stubs are built from the same bounds.
    index.cache.reset(SpatialIndexCacheCreate(static_cast<GrowingArray<double>&&>(bounds),
                                              budget.cacheBytes, budget.blockBytes));
  }
  bounds.release();
  fillCompactVertices(index, triangles, count);
  return index;
}

void SpatialIndexDestruct(SpatialIndex& index) {
  index.cache.reset();
  index.top.reset();
  index.vertices.release();
  index.triangles = nullptr;
}

const Triangle* SpatialIndexIntersection(const SpatialIndex& index, Vector3f rayOrigin,
                                         Vector3f rayDirection, const Triangle* lastHit,
                                         Vector3f& hitPosition) {
#if PENUMBRAX_COUNT_RAYS
  queryCount.fetch_add(1, std::memory_order_relaxed);
#endif
  Query query{index,   {rayOrigin.x, rayOrigin.y, rayOrigin.z},
              {rayDirection.x, rayDirection.y, rayDirection.z},
              lastHit, nullptr, hitPosition};
  if (index.cache != nullptr) {
    ReaderSection section;
    intersectTree(query);
  } else {
    intersectTree(query);
  }
  if (query.hitTriangle != nullptr) hitPosition = query.hitPosition;
  return query.hitTriangle;
}

uint64_t SpatialIndexQueryCount() {
#if PENUMBRAX_COUNT_RAYS
  return queryCount.load();
#else
  return 0;
#endif
}
