#include "scene/spatial_index_walk.h"

#include <atomic>
#include <cfloat>
#include <cstring>
#include <limits>

#include "scene/spatial_index.h"
#include "scene/spatial_index_certified.h"
#include "scene/spatial_index_leaf_wide.h"
#include "scene/spatial_index_list.h"

namespace {

#if PENUMBRAX_COUNT_RAYS
std::atomic<uint64_t> queryCount{0};
std::atomic<uint64_t> leafVisits[SPATIAL_INDEX_LEAF_LEVEL + 1];
#endif

#include "scene/spatial_index_leaf.h"

constexpr int32_t MAX_LEVEL = SPATIAL_INDEX_LEAF_LEVEL;

// Set by benchmarks before they render.
SpatialIndexWalk walkOverride = SPATIAL_INDEX_WALK_DEFAULT;

// One query as the walk sees it: what its leaves see, and what decides the faces it crosses.
struct Query : LeafQuery {
  int negative;  // bit a set when direction[a] < 0 (clear for -0)
  int ownFace[3];  // per axis, the place in a bound of the face the ray leaves a cell across
  const SpatialIndexBehind* behind;  // cells the walk may pass by, or nullptr
};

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
      if (const SpatialIndexNode* child = SpatialIndexChild(*visit.block, *visit.node, visit.subCell)) {
        block = visit.block;
        node = child;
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

// The octree walk of one query, passing by the cells behind (where not nullptr) says cannot
// accept anything.
const Triangle* walkTree(SpatialIndexWalk walk, const SpatialIndex& index, Vector3f rayOrigin,
                         Vector3f rayDirection, const Triangle* lastHit,
                         const SpatialIndexBehind* behind, Vector3f& hitPosition) {
  TestMemo memo;  // cleared only for the walks that use it
  const SpatialIndexLeafRay ray{{rayOrigin.x, rayOrigin.y, rayOrigin.z},
                                {rayDirection.x, rayDirection.y, rayDirection.z}};
  Query query{{index, ray, lastHit, nullptr, hitPosition, walk, memo},
              (rayDirection.x < 0.0 ? 1 : 0) | (rayDirection.y < 0.0 ? 2 : 0) | (rayDirection.z < 0.0 ? 4 : 0),
              {rayDirection.x < 0.0 ? 0 : 3, rayDirection.y < 0.0 ? 1 : 4, rayDirection.z < 0.0 ? 2 : 5},
              behind};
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
