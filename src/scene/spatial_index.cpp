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

#include "scene/spatial_index_certified.h"
#include "scene/spatial_index_leaf_wide.h"

namespace {

#if PENUMBRAX_COUNT_RAYS
std::atomic<uint64_t> queryCount{0};
std::atomic<uint64_t> leafVisits[SPATIAL_INDEX_LEAF_LEVEL + 1];
#endif

// Set by tests and benchmarks before they build; null: the machine's default.
const SpatialIndexBudget* budgetOverride = nullptr;
SpatialIndexBudget budgetOverrideValue{0, 0, 0};

constexpr size_t MIB = 1024 * 1024;
// Ordinary models need a few hundred bytes of tree per triangle; models whose tree grows far
// beyond that get their upper levels at load and the rest on demand. The deeper the part built at
// load, the fewer rays build blocks. A block built on demand is one split of its stub's cell:
// below the upper levels rays reach few of a cell's grandchildren, and splitting them ahead cost
// three times as much on a fan as building each when a ray comes.
constexpr size_t EAGER_BYTES_PER_TRIANGLE = 2048;
constexpr size_t EAGER_BYTES_MIN = 128 * MIB;
constexpr size_t BLOCK_BYTES = 0;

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
  int negative;  // bit a set when direction[a] < 0 (clear for -0)
  const SpatialIndexBehind* behind;  // cells the walk may pass by, or nullptr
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

// A leaf's entries in the order they are tested, from the last to the first: kept item by item,
struct ListedEntries {
  const uint32_t* items;
  int32_t entry;  // the next one
  uint32_t next() { return items[entry--]; }
};

// or kept as runs (see SpatialIndexListDecode), each read from its end back to its start.
struct RunEntries {
  const uint32_t* run;  // the two words of the run being read, once it is started
  uint32_t left;        // of its items
  uint32_t item;        // the next one
  uint32_t back;        // what goes one item back in the run: 1 when it counts down, else -1
  uint32_t next() {
    if (left == 0) {
      run -= 2;
      left = run[1] & 0x7FFFFFFFu;
      back = (run[1] >> 31) != 0 ? 1u : 0xFFFFFFFFu;
      item = run[0] - back * (left - 1);  // its last item
    }
    --left;
    const uint32_t value = item;
    item += back;
    return value;
  }
};

template <typename Entries>
void intersectLeaf(Query& query, uint32_t count, Entries entries, const double bound[6]) {
  query.hitTriangle = nullptr;
  double nearest = DBL_MAX;
  const Vector3f origin{query.origin[0], query.origin[1], query.origin[2]};
  const Vector3f direction{query.direction[0], query.direction[1], query.direction[2]};
  for (uint32_t left = count; left > 0; --left) {
    const Triangle* triangle = query.index.triangles + entries.next();
    if (triangle == query.lastHit) continue;
    double distance;
    if (TriangleIntersection(*triangle, origin, direction, distance)) {
      considerHit(query, bound, triangle, distance, nearest);
    }
  }
}

const bool HAS_WIDE_LEAF = SpatialIndexLeafWideAvailable();

// The same test four triangles at a time, from the compact vertices; the lanes hold entries in
// the order the narrow test meets them, so taking the hits by lane, lowest first, considers them
// in that order too and the result is the narrow test's.
template <typename Entries>
void intersectLeafWide(Query& query, uint32_t count, Entries entries, const double bound[6]) {
  query.hitTriangle = nullptr;
  double nearest = DBL_MAX;
  const SpatialIndexLeafRay ray{{query.origin[0], query.origin[1], query.origin[2]},
                                {query.direction[0], query.direction[1], query.direction[2]}};
  const float* compact = query.index.vertices.data();
  for (uint32_t left = count; left > 0;) {
    const uint32_t lanes = left >= 4 ? 4 : left;
    left -= lanes;
    uint32_t laneItems[4];
    const float* laneVertices[4];
    for (uint32_t k = 0; k < 4; ++k) {
      // Lanes beyond the leaf's first entry repeat the lane before and are masked off below.
      laneItems[k] = k < lanes ? entries.next() : laneItems[k - 1];
      laneVertices[k] = compact + 9 * static_cast<size_t>(laneItems[k]);
    }
    double distances[4];
    uint32_t hits = SpatialIndexLeafWideTest(ray, laneVertices, distances) & ((1u << lanes) - 1u);
    while (hits != 0) {
      const int lane = __builtin_ctz(hits);
      hits &= hits - 1;
      const Triangle* triangle = query.index.triangles + laneItems[lane];
      if (triangle != query.lastHit) considerHit(query, bound, triangle, distances[lane], nearest);
    }
  }
}

template <typename Entries>
void intersectLeafEntries(Query& query, uint32_t count, Entries entries, const double bound[6]) {
  if (HAS_WIDE_LEAF && count > 1 && query.index.vertices.data() != nullptr) {
    intersectLeafWide(query, count, entries, bound);
  } else {
    intersectLeaf(query, count, entries, bound);
  }
}

void intersectLeafNode(Query& query, const SpatialIndexNode& leaf, const SpatialIndexBlock& block,
                       const double bound[6]) {
  const uint32_t* words = block.items.data() + leaf.first;
  const uint32_t count = leaf.shape & SPATIAL_INDEX_COUNT_MASK;
  if (SpatialIndexIsRuns(leaf)) {
    intersectLeafEntries(query, count, RunEntries{words + 1 + 2 * words[0], 0, 0, 0}, bound);
  } else {
    intersectLeafEntries(query, count, ListedEntries{words, static_cast<int32_t>(count) - 1}, bound);
  }
}

// One branch on the way of the walk: the sub-cell the ray is in, where it entered it, and the
// ray parameters at which it leaves that sub-cell on each axis (from the origin), worked out only
// once the ray goes past its first sub-cell.
struct BranchVisit {
  const SpatialIndexNode* node;
  const SpatialIndexBlock* block;  // the block that holds node and its children
  double bound[6];
  double middle[3];
  double ownFace[3];  // per axis, the face the ray leaves the branch across: lower when negative
  double cell[3];
  double steps[3];
  int subCell;  // bit a set: the upper half on axis a (a position on the middle is upper)
  bool hasSteps;
};

// Across the branch's own face when the ray runs away from the middle (the sub-cell's half on the
// axis differs from the ray's sign there), else across the middle.
inline double stepOf(const Query& query, const BranchVisit& visit, int axis) {
  const bool isTowardMiddle = (((visit.subCell ^ query.negative) >> axis) & 1) == 0;
  const double face = isTowardMiddle ? visit.middle[axis] : visit.ownFace[axis];
  return (face - query.origin[axis]) / query.direction[axis];
}

inline void enterBranch(const Query& query, BranchVisit& visit, const SpatialIndexNode* node,
                        const SpatialIndexBlock* block, const double bound[6], const double start[3]) {
  visit.node = node;
  visit.block = block;
  visit.subCell = 0;
  for (int axis = 0; axis < 3; ++axis) {
    visit.bound[axis] = bound[axis];
    visit.bound[axis + 3] = bound[axis + 3];
    visit.middle[axis] = (bound[axis + 3] + bound[axis]) * 0.5;
    visit.ownFace[axis] = ((query.negative >> axis) & 1) != 0 ? bound[axis] : bound[axis + 3];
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
  // Chosen by arithmetic rather than branches, which the ray's path makes unpredictable.
  const double* steps = visit.steps;
  int exitAxis = 2 - static_cast<int>(steps[2] > steps[1]);
  exitAxis *= static_cast<int>(!(steps[exitAxis] > steps[0]));
  // The ray runs away from the middle on that axis: it leaves the branch.
  if ((((visit.subCell ^ query.negative) >> exitAxis) & 1) != 0) return false;
  const double step = steps[exitAxis];
  for (int axis = 0; axis < 3; ++axis) {
    visit.cell[axis] = query.direction[axis] * step + query.origin[axis];
  }
  // Past the middle, the next face on this axis is the branch's own.
  visit.subCell ^= 1 << exitAxis;
  visit.steps[exitAxis] = (visit.ownFace[exitAxis] - query.origin[exitAxis]) / query.direction[exitAxis];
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
      enterBranch(query, visits[depth++], node, block, bound, start);
    } else {
#if PENUMBRAX_COUNT_RAYS
      leafVisits[depth].fetch_add(1, std::memory_order_relaxed);
#endif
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
        // A child that cannot accept anything returns no hit: passing it by changes nothing.
        if (query.behind != nullptr && SpatialIndexIsBehind(*query.behind, query.direction, childBound)) {
          if (!moveOn(query, visits, depth)) return;
          continue;
        }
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
  // The bounding-volume hierarchy built beside the tree comes out of the blocks built on demand.
  const size_t hierarchy = SpatialBvhBytesEstimate(count);
  const size_t cache = total - eager > 2 * hierarchy ? total - eager - hierarchy : (total - eager) / 2;
  return SpatialIndexBudget{eager, cache, BLOCK_BYTES};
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
  index.bvh.reset(SpatialBvhCreate(triangles, count, index.vertices.data(), index.rootBound));
  return index;
}

void SpatialIndexDestruct(SpatialIndex& index) {
  index.bvh.reset();
  index.cache.reset();
  index.top.reset();
  index.vertices.release();
  index.triangles = nullptr;
}

namespace {

const Triangle* walkTree(const SpatialIndex& index, Vector3f rayOrigin, Vector3f rayDirection,
                         const Triangle* lastHit, const SpatialIndexBehind* behind, Vector3f& hitPosition) {
  Query query{index,   {rayOrigin.x, rayOrigin.y, rayOrigin.z},
              {rayDirection.x, rayDirection.y, rayDirection.z},
              lastHit, nullptr, hitPosition,
              (rayDirection.x < 0.0 ? 1 : 0) | (rayDirection.y < 0.0 ? 2 : 0) | (rayDirection.z < 0.0 ? 4 : 0),
              behind};
  if (index.cache != nullptr) {
    ReaderSection section;
    intersectTree(query);
  } else {
    intersectTree(query);
  }
  if (query.hitTriangle != nullptr) hitPosition = query.hitPosition;
  return query.hitTriangle;
}

}  // namespace

const Triangle* SpatialIndexIntersection(const SpatialIndex& index, Vector3f rayOrigin,
                                         Vector3f rayDirection, const Triangle* lastHit,
                                         Vector3f& hitPosition) {
#if PENUMBRAX_COUNT_RAYS
  queryCount.fetch_add(1, std::memory_order_relaxed);
#endif
  SpatialIndexBehind behind{false, {0, 0, 0}};
#if !PENUMBRAX_AUDIT_QUERIES
  if (index.bvh != nullptr) {
    const Triangle* certified = nullptr;
    if (SpatialIndexIsCertified(SpatialIndexCertifiedNearest(index, rayOrigin, rayDirection, lastHit,
                                                             certified, hitPosition, behind))) {
      return certified;
    }
  }
  return walkTree(index, rayOrigin, rayDirection, lastHit, behind.isKnown ? &behind : nullptr, hitPosition);
#else
  // Every query answered by the plain walk, whose answer is returned, and by the fast path: the
  // certified answer, else the walk that passes cells by.
  const Triangle* certified = nullptr;
  Vector3f certifiedPosition = hitPosition;
  const SpatialIndexCertificate certificate = SpatialIndexCertifiedNearest(
      index, rayOrigin, rayDirection, lastHit, certified, certifiedPosition, behind);
  const Vector3f untouched = hitPosition;
  const Triangle* walked = walkTree(index, rayOrigin, rayDirection, lastHit, nullptr, hitPosition);
  if (!SpatialIndexIsCertified(certificate)) {
    certifiedPosition = untouched;
    certified = walkTree(index, rayOrigin, rayDirection, lastHit, behind.isKnown ? &behind : nullptr,
                         certifiedPosition);
  }
  SpatialIndexAuditRecord(certificate, certified != walked ||
                                           (walked != nullptr &&
                                            std::memcmp(&certifiedPosition, &hitPosition, sizeof(Vector3f)) != 0));
  return walked;
#endif
}

uint64_t SpatialIndexQueryCount() {
#if PENUMBRAX_COUNT_RAYS
  return queryCount.load();
#else
  return 0;
#endif
}

void SpatialIndexLeafVisits(uint64_t visits[SPATIAL_INDEX_LEAF_LEVEL + 1]) {
  for (int depth = 0; depth <= SPATIAL_INDEX_LEAF_LEVEL; ++depth) {
#if PENUMBRAX_COUNT_RAYS
    visits[depth] = leafVisits[depth].load();
#else
    visits[depth] = 0;
#endif
  }
}
