#include "scene/spatial_index.h"

#include <atomic>
#include <cfloat>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>

#include "scene/spatial_index_certified.h"
#include "scene/spatial_index_leaf_wide.h"

namespace {

#if PENUMBRAX_COUNT_RAYS
std::atomic<uint64_t> queryCount{0};
std::atomic<uint64_t> leafVisits[SPATIAL_INDEX_LEAF_LEVEL + 1];
std::atomic<uint64_t> triangleTests{0};
std::atomic<uint64_t> rememberedTests{0};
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
// The share of the machine's memory the index takes where no limit is tighter, and the least it
// takes: below that it fails at once rather than on the first ray that finds no room.
constexpr size_t MACHINE_SHARE = 16;
constexpr size_t TOTAL_BYTES_FLOOR = 8 * MIB;
constexpr size_t TOTAL_BYTES_MIN = 1 * MIB;
// Besides its blocks, per triangle: the bounds (kept for the blocks built on demand), the compact
// vertices, and the build's item lists.
constexpr size_t BUILD_BYTES_PER_TRIANGLE = 6 * sizeof(double) + 9 * sizeof(float) + 8 * sizeof(uint32_t);

constexpr int32_t MAX_LEVEL = SPATIAL_INDEX_LEAF_LEVEL;

// Set by benchmarks before they render.
SpatialIndexWalk walkOverride = SPATIAL_INDEX_WALK_DEFAULT;

// What one query has learned from the triangles it tested. The test depends on nothing but the
// triangle and the ray, and a triangle referenced by several leaves is often met again in the
// next leaf along the ray; its result is looked up instead. A small table of fixed size, filled
// by triangle number: a slot holds the last triangle tested whose number falls on it.
struct TestMemo {
  static constexpr uint32_t SLOTS = 64;
  uint32_t items[SLOTS];    // 0xFFFFFFFF, which numbers no triangle, in a slot not used yet
  double distances[SLOTS];  // the hit distance, or NaN for no hit; read only where items says

  void clear() { std::memset(items, 0xFF, sizeof(items)); }
  bool find(uint32_t item, double& distance) const {
    const uint32_t slot = item & (SLOTS - 1);
    if (items[slot] != item) return false;
    distance = distances[slot];
    return true;
  }
  void keep(uint32_t item, double distance) {
    const uint32_t slot = item & (SLOTS - 1);
    items[slot] = item;
    distances[slot] = distance;
  }
};

struct Query {
  const SpatialIndex& index;
  SpatialIndexLeafRay ray;
  const Triangle* lastHit;
  const Triangle* hitTriangle;
  Vector3f hitPosition;
  int negative;  // bit a set when direction[a] < 0 (clear for -0)
  int ownFace[3];  // per axis, the place in a bound of the face the ray leaves a cell across
  SpatialIndexWalk walk;
  TestMemo& memo;  // apart, so that making the query does not fill it with zeros
  const SpatialIndexBehind* behind;  // cells the walk may pass by, or nullptr
};

// The nearest hit a leaf has accepted so far, and its place in the leaf's order of testing.
struct LeafNearest {
  double distance = DBL_MAX;
  uint32_t place = 0;
};

// Considers a hit at distance on triangle, the place-th entry in the leaf's order. Taken one by
// one in that order, each hit must be strictly nearer than the nearest so far (so the first of
// equal distances stays) and lie within the leaf's cell widened by the bound margin; the last hit
// is never taken. The result is the nearest accepted hit, the first in order among equal ones,
// which is also what hits considered out of order give when IS_LATE (a hit considered after some
// that follow it in the leaf's order) lets an earlier place win a tie.
template <bool IS_LATE = false>
inline void considerHit(Query& query, const double* bound, const Triangle* triangle, double distance,
                        uint32_t place, LeafNearest& nearest) {
  const bool isNearer =
      distance < nearest.distance || (IS_LATE && distance == nearest.distance && place < nearest.place);
  if (!isNearer || triangle == query.lastHit) return;
  const Vector3f hit{query.ray.direction[0] * distance + query.ray.origin[0],
                     query.ray.direction[1] * distance + query.ray.origin[1],
                     query.ray.direction[2] * distance + query.ray.origin[2]};
  if (bound[0] - hit.x <= TRIANGLE_BOUND_MARGIN && bound[1] - hit.y <= TRIANGLE_BOUND_MARGIN &&
      bound[2] - hit.z <= TRIANGLE_BOUND_MARGIN && hit.x - bound[3] <= TRIANGLE_BOUND_MARGIN &&
      hit.y - bound[4] <= TRIANGLE_BOUND_MARGIN && hit.z - bound[5] <= TRIANGLE_BOUND_MARGIN) {
    nearest.distance = distance;
    nearest.place = place;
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

// The plain test: every entry in turn, from the triangle records.
template <typename Entries>
void intersectLeaf(Query& query, uint32_t count, Entries entries, const double bound[6]) {
  query.hitTriangle = nullptr;
  LeafNearest nearest;
  const Vector3f origin{query.ray.origin[0], query.ray.origin[1], query.ray.origin[2]};
  const Vector3f direction{query.ray.direction[0], query.ray.direction[1], query.ray.direction[2]};
  for (uint32_t place = 0; place < count; ++place) {
    const Triangle* triangle = query.index.triangles + entries.next();
    if (triangle == query.lastHit) continue;
    double distance;
#if PENUMBRAX_COUNT_RAYS
    triangleTests.fetch_add(1, std::memory_order_relaxed);
#endif
    if (TriangleIntersection(*triangle, origin, direction, distance)) {
      considerHit(query, bound, triangle, distance, place, nearest);
    }
  }
}

const bool HAS_WIDE_LEAF = SpatialIndexLeafWideAvailable();
constexpr uint32_t WIDE_LANES = 4;

// The triangles of a leaf not yet tested by the query, gathered to be tested together.
struct FreshTriangles {
  const float* lanes[WIDE_LANES];
  uint32_t items[WIDE_LANES];
  uint32_t places[WIDE_LANES];
  uint32_t count = 0;
};

// Tests the gathered triangles at once, keeps their results and considers their hits, which
// come after the later entries already considered from the memo.
void testFresh(Query& query, FreshTriangles& fresh, const double bound[6], LeafNearest& nearest) {
  // Lanes past the last triangle repeat it, and are not looked at.
  for (uint32_t k = fresh.count; k < WIDE_LANES; ++k) fresh.lanes[k] = fresh.lanes[fresh.count - 1];
  double distances[WIDE_LANES];
  SpatialIndexLeafWideTest(query.ray, fresh.lanes, distances);
  for (uint32_t j = 0; j < fresh.count; ++j) {
    query.memo.keep(fresh.items[j], distances[j]);
    considerHit<true>(query, bound, query.index.triangles + fresh.items[j], distances[j], fresh.places[j],
                      nearest);
  }
#if PENUMBRAX_COUNT_RAYS
  triangleTests.fetch_add(fresh.count, std::memory_order_relaxed);
#endif
  fresh.count = 0;
}

// A leaf with the query's memo: a triangle the query has tested already is considered at once
// from its remembered result, as if tested here; the others are tested (several at a time when
// IS_WIDE) and considered then. A miss is remembered as NaN, which is never nearer than anything.
template <bool IS_WIDE, typename Entries>
void intersectLeafRemembered(Query& query, uint32_t count, Entries entries, const double bound[6]) {
  query.hitTriangle = nullptr;
  LeafNearest nearest;
  TestMemo& memo = query.memo;
  FreshTriangles fresh;
  const Vector3f origin{query.ray.origin[0], query.ray.origin[1], query.ray.origin[2]};
  const Vector3f direction{query.ray.direction[0], query.ray.direction[1], query.ray.direction[2]};
  for (uint32_t place = 0; place < count; ++place) {
    const uint32_t item = entries.next();
    double distance;
    if (memo.find(item, distance)) {
#if PENUMBRAX_COUNT_RAYS
      rememberedTests.fetch_add(1, std::memory_order_relaxed);
#endif
      considerHit(query, bound, query.index.triangles + item, distance, place, nearest);
    } else if (IS_WIDE) {
      fresh.lanes[fresh.count] = query.index.vertices.data() + 9 * static_cast<size_t>(item);
      fresh.items[fresh.count] = item;
      fresh.places[fresh.count] = place;
      if (++fresh.count == WIDE_LANES) testFresh(query, fresh, bound, nearest);
    } else {
#if PENUMBRAX_COUNT_RAYS
      triangleTests.fetch_add(1, std::memory_order_relaxed);
#endif
      if (!TriangleIntersection(query.index.triangles[item], origin, direction, distance)) {
        distance = std::numeric_limits<double>::quiet_NaN();
      }
      memo.keep(item, distance);
      considerHit(query, bound, query.index.triangles + item, distance, place, nearest);
    }
  }
  if (IS_WIDE && fresh.count > 0) testFresh(query, fresh, bound, nearest);
}

const bool HAS_WIDE8_LEAF = SpatialIndexLeafWide8Available();

// Tests the next lanes entries (up to LANES) at once from the compact vertices and considers their
// hits in the leaf's order, the order of the lanes; place is the first one's.
template <uint32_t LANES, typename Entries>
inline void testLanes(Query& query, uint32_t place, uint32_t lanes, Entries& entries, const double bound[6],
                      LeafNearest& nearest) {
  const float* compact = query.index.vertices.data();
  uint32_t laneItems[LANES];
  const float* laneVertices[LANES];
  if (lanes == LANES) {
    for (uint32_t k = 0; k < LANES; ++k) laneItems[k] = entries.next();
  } else {
    // Lanes beyond the leaf's first entry repeat the lane before and are masked off below.
    for (uint32_t k = 0; k < LANES; ++k) laneItems[k] = k < lanes ? entries.next() : laneItems[k - 1];
  }
  for (uint32_t k = 0; k < LANES; ++k) laneVertices[k] = compact + 9 * static_cast<size_t>(laneItems[k]);
#if PENUMBRAX_COUNT_RAYS
  triangleTests.fetch_add(lanes, std::memory_order_relaxed);
#endif
  double distances[LANES];
  uint32_t hits = LANES == 8 ? SpatialIndexLeafWide8Test(query.ray, laneVertices, distances)
                             : SpatialIndexLeafWideTest(query.ray, laneVertices, distances);
  hits &= (1u << lanes) - 1u;
  while (hits != 0) {
    const uint32_t lane = static_cast<uint32_t>(__builtin_ctz(hits));
    hits &= hits - 1;
    considerHit(query, bound, query.index.triangles + laneItems[lane], distances[lane], place + lane, nearest);
  }
}

// Every entry tested, eight or four at a time.
template <typename Entries>
void intersectLeafWide(Query& query, uint32_t count, Entries entries, const double bound[6]) {
  query.hitTriangle = nullptr;
  LeafNearest nearest;
  for (uint32_t place = 0; place < count;) {
    const uint32_t left = count - place;
    if (HAS_WIDE8_LEAF && left > 4) {
      const uint32_t lanes = left >= 8 ? 8 : left;
      testLanes<8>(query, place, lanes, entries, bound, nearest);
      place += lanes;
    } else {
      const uint32_t lanes = left >= 4 ? 4 : left;
      testLanes<4>(query, place, lanes, entries, bound, nearest);
      place += lanes;
    }
  }
}

template <typename Entries>
void intersectLeafEntries(Query& query, uint32_t count, Entries entries, const double bound[6]) {
  const bool isWide = HAS_WIDE_LEAF && query.index.vertices.data() != nullptr;
  switch (query.walk) {
    case SPATIAL_INDEX_WALK_DEFAULT:
      // With the wide test a lane costs less than looking a triangle up in the memo.
      if (!isWide) {
        intersectLeafRemembered<false>(query, count, entries, bound);
      } else if (count > 1) {
        intersectLeafWide(query, count, entries, bound);
      } else {
        intersectLeaf(query, count, entries, bound);
      }
      return;
    case SPATIAL_INDEX_WALK_WIDE_REMEMBERED:
      if (isWide) {
        intersectLeafRemembered<true>(query, count, entries, bound);
      } else {
        intersectLeafRemembered<false>(query, count, entries, bound);
      }
      return;
    case SPATIAL_INDEX_WALK_NARROW_REMEMBERED:
      intersectLeafRemembered<false>(query, count, entries, bound);
      return;
    case SPATIAL_INDEX_WALK_PLAIN:
      intersectLeaf(query, count, entries, bound);
      return;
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

// One branch on the way of the walk: its cell, the sub-cell the ray is in, where it entered it,
// and the ray parameters at which it leaves that sub-cell on each axis (from the origin), worked
// out only once the ray goes past its first sub-cell. The cell is written by the walk on its way
// down, in the place of the branch's visit, so entering the branch copies nothing.
struct BranchVisit {
  const SpatialIndexNode* node;
  const SpatialIndexBlock* block;  // the block that holds node and its children
  const double* start;             // where the ray entered the current sub-cell
  double bound[6];
  double middle[3];
  double steps[3];
  double cell[3];  // where the ray entered the current sub-cell, once past the first one
  int subCell;     // bit a set: the upper half on axis a (a position on the middle is upper)
  bool hasSteps;
};

// Across the branch's own face when the ray runs away from the middle (the sub-cell's half on the
// axis differs from the ray's sign there), else across the middle. The own face is the lower one
// where the ray runs toward lower values, else the upper one.
inline double stepOf(const Query& query, const BranchVisit& visit, int axis) {
  const bool isTowardMiddle = (((visit.subCell ^ query.negative) >> axis) & 1) == 0;
  const double face = isTowardMiddle ? visit.middle[axis] : visit.bound[query.ownFace[axis]];
  return (face - query.ray.origin[axis]) / query.ray.direction[axis];
}

inline void enterBranch(BranchVisit& visit, const SpatialIndexNode* node, const SpatialIndexBlock* block,
                        const double* start) {
  visit.node = node;
  visit.block = block;
  visit.start = start;
  int subCell = 0;
  for (int axis = 0; axis < 3; ++axis) {
    visit.middle[axis] = (visit.bound[axis + 3] + visit.bound[axis]) * 0.5;
    if (start[axis] >= visit.middle[axis]) subCell |= 1 << axis;
  }
  visit.subCell = subCell;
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
    visit.cell[axis] = query.ray.direction[axis] * step + query.ray.origin[axis];
  }
  visit.start = visit.cell;
  // Past the middle, the next face on this axis is the branch's own.
  visit.subCell ^= 1 << exitAxis;
  visit.steps[exitAxis] =
      (visit.bound[query.ownFace[exitAxis]] - query.ray.origin[exitAxis]) / query.ray.direction[exitAxis];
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
  // One more than the deepest branch: a leaf's cell goes where its visit would be.
  BranchVisit visits[MAX_LEVEL + 2];
  int depth = 0;
  const SpatialIndexBlock* block = query.index.top.get();
  const SpatialIndexNode* node = &block->nodes[0];
  const double* bound = query.index.rootBound;
  const double* start = query.ray.origin;
  if (SpatialIndexIsBranch(*node) || SpatialIndexIsStub(*node)) {
    std::memcpy(visits[0].bound, bound, sizeof(visits[0].bound));
    bound = visits[0].bound;
  }
  for (;;) {
    if (SpatialIndexIsStub(*node)) {
      block = &SpatialIndexCacheBelow(*query.index.cache, *block, node->first, bound);
      node = &block->nodes[0];
    }
    if (SpatialIndexIsBranch(*node)) {
      enterBranch(visits[depth++], node, block, start);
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
        double* childBound = visits[depth].bound;
        for (int axis = 0; axis < 3; ++axis) {
          const bool isUpper = ((visit.subCell >> axis) & 1) != 0;
          childBound[axis] = isUpper ? visit.middle[axis] : visit.bound[axis];
          childBound[axis + 3] = isUpper ? visit.bound[axis + 3] : visit.middle[axis];
        }
        bound = childBound;
        start = visit.start;
        // A child that cannot accept anything returns no hit: passing it by changes nothing.
        if (query.behind != nullptr && SpatialIndexIsBehind(*query.behind, query.ray.direction, childBound)) {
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

SpatialIndexBudget SpatialIndexBudgetWithin(int32_t count, MemoryBudget& memory) {
  const size_t triangles = static_cast<size_t>(count > 0 ? count : 0);
  // The hierarchy built beside the tree is kept per triangle like the build's arrays.
  const size_t arrays = BUILD_BYTES_PER_TRIANGLE * triangles + SpatialBvhBytesEstimate(count);
  const size_t left = MemoryBudgetLeft(memory);
  if (left < arrays || left - arrays < TOTAL_BYTES_MIN) throw std::bad_alloc();
  // A sixteenth of the machine, or less where the parts to come want the rest, but never below
  // the floor while there is room for that.
  const size_t room = left - arrays;
  size_t total = memory.machineBytes / MACHINE_SHARE;
  if (total < TOTAL_BYTES_FLOOR) total = TOTAL_BYTES_FLOOR;
  const size_t spared = room > memory.wantedLaterBytes ? room - memory.wantedLaterBytes : 0;
  if (total > spared) total = spared > TOTAL_BYTES_FLOOR ? spared : TOTAL_BYTES_FLOOR;
  if (total > room) total = room;
  MemoryBudgetTake(memory, arrays + total, arrays + total);
  size_t eager = EAGER_BYTES_PER_TRIANGLE * triangles;
  if (eager < EAGER_BYTES_MIN) eager = EAGER_BYTES_MIN;
  if (eager > total / 2) eager = total / 2;
  return SpatialIndexBudget{eager, total - eager, BLOCK_BYTES};
}

SpatialIndexBudget SpatialIndexBudgetDefault(int32_t count) {
  MemoryBudget memory = MemoryBudgetOfMachine();
  return SpatialIndexBudgetWithin(count, memory);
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
                                FailureContext& failure, MemoryBudget& memory) {
  return SpatialIndexCreate(eyePosition, triangles, count, failure,
                            budgetOverride != nullptr ? *budgetOverride : SpatialIndexBudgetWithin(count, memory));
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
  static std::atomic<uint64_t> identities{0};
  index.identity = identities.fetch_add(1, std::memory_order_relaxed) + 1;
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

// The octree walk of one query, passing by the cells behind (where not nullptr) says cannot
// accept anything.
const Triangle* walkTree(SpatialIndexWalk walk, const SpatialIndex& index, Vector3f rayOrigin,
                         Vector3f rayDirection, const Triangle* lastHit,
                         const SpatialIndexBehind* behind, Vector3f& hitPosition) {
  TestMemo memo;  // cleared only for the walks that use it
  Query query{index,   {{rayOrigin.x, rayOrigin.y, rayOrigin.z}, {rayDirection.x, rayDirection.y, rayDirection.z}},
              lastHit, nullptr, hitPosition,
              (rayDirection.x < 0.0 ? 1 : 0) | (rayDirection.y < 0.0 ? 2 : 0) | (rayDirection.z < 0.0 ? 4 : 0),
              {rayDirection.x < 0.0 ? 0 : 3, rayDirection.y < 0.0 ? 1 : 4, rayDirection.z < 0.0 ? 2 : 5},
              walk, memo, behind};
  if (walk != SPATIAL_INDEX_WALK_DEFAULT || !HAS_WIDE_LEAF || index.vertices.data() == nullptr) {
    memo.clear();
    // The last hit is never taken, so it need not be tested: it is remembered as a miss (and
    // refused by identity should another triangle take its slot).
    if (lastHit != nullptr) {
      memo.keep(static_cast<uint32_t>(lastHit - index.triangles), std::numeric_limits<double>::quiet_NaN());
    }
  }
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

void SpatialIndexSetWalk(SpatialIndexWalk walk) { walkOverride = walk; }

const Triangle* SpatialIndexIntersection(const SpatialIndex& index, Vector3f rayOrigin,
                                         Vector3f rayDirection, const Triangle* lastHit,
                                         Vector3f& hitPosition) {
  // A walk chosen for a benchmark or test answers alone, as the octree does.
  if (walkOverride != SPATIAL_INDEX_WALK_DEFAULT) {
    return SpatialIndexIntersectionBy(walkOverride, index, rayOrigin, rayDirection, lastHit,
                                      hitPosition);
  }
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
  return walkTree(SPATIAL_INDEX_WALK_DEFAULT, index, rayOrigin, rayDirection, lastHit,
                  behind.isKnown ? &behind : nullptr, hitPosition);
#else
  // Every query answered by the plain walk, the octree walk as it is defined, whose answer is
  // returned, and by the fast path: the certified answer, else the default walk (wide leaves, the
  // memo) that passes cells by.
  const Triangle* certified = nullptr;
  Vector3f certifiedPosition = hitPosition;
  const SpatialIndexCertificate certificate = SpatialIndexCertifiedNearest(
      index, rayOrigin, rayDirection, lastHit, certified, certifiedPosition, behind);
  const Vector3f untouched = hitPosition;
  const Triangle* walked = walkTree(SPATIAL_INDEX_WALK_PLAIN, index, rayOrigin, rayDirection,
                                    lastHit, nullptr, hitPosition);
  if (!SpatialIndexIsCertified(certificate)) {
    certifiedPosition = untouched;
    certified = walkTree(SPATIAL_INDEX_WALK_DEFAULT, index, rayOrigin, rayDirection, lastHit,
                         behind.isKnown ? &behind : nullptr, certifiedPosition);
  }
  SpatialIndexAuditRecord(certificate, certified != walked ||
                                           (walked != nullptr &&
                                            std::memcmp(&certifiedPosition, &hitPosition, sizeof(Vector3f)) != 0));
  return walked;
#endif
}

const Triangle* SpatialIndexIntersectionBy(SpatialIndexWalk walk, const SpatialIndex& index,
                                           Vector3f rayOrigin, Vector3f rayDirection,
                                           const Triangle* lastHit, Vector3f& hitPosition) {
#if PENUMBRAX_COUNT_RAYS
  queryCount.fetch_add(1, std::memory_order_relaxed);
#endif
  return walkTree(walk, index, rayOrigin, rayDirection, lastHit, nullptr, hitPosition);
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

void SpatialIndexTestCounts(uint64_t& tested, uint64_t& remembered) {
#if PENUMBRAX_COUNT_RAYS
  tested = triangleTests.load();
  remembered = rememberedTests.load();
#else
  tested = 0;
  remembered = 0;
#endif
}
