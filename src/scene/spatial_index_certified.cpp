#include "scene/spatial_index_certified.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "scene/spatial_bvh.h"
#include "scene/spatial_index.h"

// Why a certified answer is the walk's.
//
// Let t* be the smallest distance the triangle test reports over every triangle but the last hit
// (below the largest finite double), T* the one triangle at it, P* = direction × t* + origin per
// component (as the leaf computes its hit point), and L* the leaf whose cell holds P*, found by
// the walk's own rule (upper half when on the middle) and with the walk's own cell arithmetic.
// The walk returns (T*, P*) when:
//   1. T* is the only triangle at t*;
//   2. no direction component is -0;
//   3. |origin|, |root corners| <= 2^34, |direction| <= 1 per component, t* <= 2^34;
//   4. on every face of L*, (P* − lower) > A and (upper − P*) > A, with A = (M + t*) × 2^-40 and
//      M the largest magnitude of the root's corners (which bounds the origin's);
//   5. on every axis with direction > 0, (P* − L* lower) > 1/1024, and with direction < 0,
//      (L* upper − P*) > 1/1024, unless that face of L* is a face of the root (every sub-cell on
//      the way down took the lower, resp. upper, half on that axis);
//   6. T*'s bound overlaps L*'s cell by the build's rule (upper >= cell lower, lower < cell upper
//      on every axis): the cells are nested, so T* then reached L* through every ancestor.
// Proof sketch. Walk reaches L*: in each ancestor the walk flips the sub-cell bit of an axis at
// the step (face − origin) / direction. Every value the walk computes on the way to P* is below
// 2(M + t*) in magnitude, so each step, hit point and cell position carries a rounding below
// 5 × 2^-53 × (M + t*), far below A; by 4 the steps of the axes on which L*'s sub-cell lies past the middle
// are < t* and every other step (other middles, the ancestor's own faces) is > t*; the walk thus
// takes exactly those flips, in some order, before anything else and enters L*'s sub-cell. The
// cell positions it hands down are direction × s + origin with s < t*, monotone in s, so on each
// axis they lie on the origin's side of P*: a child's first sub-cell is never past L*'s. On an
// axis of direction +0 the steps are +infinity (origin = P* lies strictly inside L*, hence off
// every face of its ancestors), never taken; a -0 would make them -infinity and taken, which 2
// excludes. No earlier leaf L accepts: L and L* part in a common ancestor whose walk moved from
// L's sub-cell to L*'s by flips on axes of non-zero direction, so on such an axis L ends where
// L*'s entry face begins or before, and every point the leaf computes at a distance >= t* lies
// at or beyond P* (the rounded product and sum are monotone in the distance); by 5 (that face
// is inside the root) its difference to L's face exceeds 1/1024 as computed, and L rejects it.
// L* accepts T*: it holds T* (6), P* lies within its cell (4), and every other triangle there is
// strictly farther (1), whatever the order of the entries. No hit at all: the walk accepts only
// hits the test reports, and the hierarchy is exhaustive for those.
//
// L* without the descent. The cells on the way down nest: a middle (upper + lower) × 0.5 lies in
// [lower, upper], rounding being monotone and (x + x) × 0.5 being x, so a child's bound lies in
// its parent's and every cell below a node in that node's. Let C be the cell of a leaf L, as a
// descent from the root computed it, and let P* pass 4 in C. Then lower < P* < upper on every
// axis of C (a rounded difference exceeds A >= 0 only when the exact one is positive), and the
// descent for P* reaches L: in each ancestor, on an axis where L lies in the upper half,
// P* > C's lower >= the middle, so P* >= middle takes the upper half; where L lies in the lower
// half, P* < C's upper <= the middle takes the lower one; every node on the way exists, L
// being there. So it ends at L, with C's bound and root flags, bit for bit: conditions 4 to 6
// read nothing else. Those are pure geometry of the tree, the same whatever blocks are built or
// dropped, so a thread may remember the leaf cells it found and locate P* in one of them. The
// same steps show more: for any node B of the tree with cell D (as the descent computed it), if
// D's lower <= P* < D's upper on every axis, the descent for P* reaches B (P* >= D's lower >= the
// middle, or P* < D's upper <= the middle, in each ancestor), and from there it goes on as it
// would from the root, with D's bound and flags. So a point in no remembered leaf but within a
// remembered parent (kept only where it lies in the top block, which lives as long as the index)
// descends from that parent. The blocks the descent from the root would have built on the way
// are the walk's business: the certified answer needs none of them, and a walk builds each when
// it enters it, identically, so skipping those builds changes which blocks are held when, never
// an answer.
//
// Across the entry face. Where 5 fails, the walk may still return (T*, P*): it returns what the
// first leaf on its way that accepts anything accepts, and a leaf that holds T* and accepts P*
// by its own check (within its cell widened by the margin) accepts exactly (T*, P*), by 1 and
// whatever the order of its entries. Let B be a leaf the walk visits before L* that accepts a hit
// at a distance >= t*. The walk enters B at a cell position direction × s + origin with s at
// most the step at which it enters L*, which is below t* (above); so on an axis of positive
// component B's lower face lies at most a rounding (far below A) past P*, and as the hit's point
// lies at P* or beyond, B accepts it only where P* − B's upper <= 1/1024, as computed; mirrored
// for a negative component; and on an axis of +0 component B holds the origin, which is P*.
// So B's cell meets the neighbourhood [P* − (1/1024 + A), P* + A] on axes of positive component,
// [P* − A, P* + 1/1024 + A] on negative ones and [P* − A, P* + A] on the others. When every leaf
// whose cell meets it holds T* (by the build's rule, as 6) and accepts P*, or holds nothing,
// each leaf the walk visits before L* accepts nothing (t* is the smallest distance, and the last
// hit is never taken) or exactly (T*, P*); and if none does, the walk reaches L* (by 4) and
// accepts (T*, P*) there (by 6). The search for those leaves goes down into the sub-cells that
// meet the neighbourhood (closed intervals, so touching counts), from the root or from a
// remembered parent whose cell holds the whole neighbourhood (every cell meeting it lies below
// that parent, and the parent's descent computes the bounds the root's would, as below). It
// passes a stub only where P* lies in the stub's cell and passes 4 and 5 there (the walk then
// enters it, as for L*, and builds its block); any other stub ends it without a certificate,
// built or not, so that the outcome depends on the tree alone and the search builds only blocks
// the walk builds too.
//
// The remembered cells' shortcuts. (a) A quick test first asks, per face, that the difference
// exceed max(A, 1/1024) where the direction comes from that face (lower faces for a positive
// component, upper ones for a negative one) and A elsewhere, whatever the face's root flag. The
// differences are those of 4 and 5 bit for bit (upper − P* is computed as −(P* − upper), and
// rounding to nearest is symmetric), and d > max(A, 1/1024) is d > A and d > 1/1024; so a cell
// passing it holds P* well inside (it is the leaf, as above) and passes 4 and 5: certified, as
// the exact tests would find. A cell failing it gets the exact tests, in the same order as
// without it. An empty slot has NaN bounds, which fail both. (b) Condition 6 compares two
// bounds, the triangle's and the cell's, both fixed: a remembered cell keeps the last triangle
// that passed it there, and that triangle passes again.

namespace {

constexpr double MAGNITUDE_MAX = 17179869184.0;    // 2^34
constexpr double ALLOWANCE_SCALE = 1.0 / 1099511627776.0;  // 2^-40: A per unit of M + t*

const char* const NAMES[SPATIAL_INDEX_CERTIFICATE_COUNT] = {
    "certified_hit", "certified_none", "certified_across", "no_hierarchy", "outside",       "tie",
    "negative_zero", "magnitude",      "empty_cell",       "near_face",    "entry_face",    "not_referenced"};

// Whether any of the three is -0, by their bits: one test instead of a branch per component.
bool isAnyNegativeZero(const double values[3]) {
  constexpr uint64_t NEGATIVE_ZERO = 0x8000000000000000ull;
  uint64_t bits[3];
  std::memcpy(bits, values, sizeof(bits));
  return ((bits[0] == NEGATIVE_ZERO) | (bits[1] == NEGATIVE_ZERO) | (bits[2] == NEGATIVE_ZERO)) != 0;
}

// The smaller and the larger of two reals that are not NaN.
template <typename Real>
Real smaller(Real a, Real b) {
  return b < a ? b : a;
}
template <typename Real>
Real larger(Real a, Real b) {
  return b > a ? b : a;
}

// The query's point and what conditions 4 and 5 measure it by. The point is held twice (x y z
// x y z), one copy per row of a cell's faces, for the quick test of a remembered cell
// (isSurelyCertified); with it, per face, the smallest difference that passes both conditions,
// whatever the face's root flag: on the lower faces the allowance, or the larger of it and the
// entry margin where the direction is positive; on the upper ones likewise where it is negative.
struct Located {
  alignas(16) double point[6];
  alignas(16) double least[6];
  double direction[3];
  double allowance;
};

// A cell on the way down to the point, with per axis (bit a) whether its lower and its upper face
// are the root's.
struct Cell {
  double bound[6];
  int lowerIsRoot;
  int upperIsRoot;
};

// Condition 4: the point more than the allowance inside the cell on every face.
bool isWellInside(const Located& located, const double bound[6]) {
  const double* point = located.point;
  for (int axis = 0; axis < 3; ++axis) {
    if (!(point[axis] - bound[axis] > located.allowance && bound[axis + 3] - point[axis] > located.allowance)) {
      return false;
    }
  }
  return true;
}

// Condition 5, for a point well inside the cell whose lower and upper faces are the root's on the
// axes of the flags: certified, or near the entry face.
SpatialIndexCertificate entryFaceOf(const Located& located, const double bound[6], int lowerIsRoot,
                                    int upperIsRoot) {
  const double* point = located.point;
  for (int axis = 0; axis < 3; ++axis) {
    if (located.direction[axis] > 0.0 && ((lowerIsRoot >> axis) & 1) == 0 &&
        !(point[axis] - bound[axis] > TRIANGLE_BOUND_MARGIN)) {
      return SPATIAL_INDEX_ENTRY_FACE;
    }
    if (located.direction[axis] < 0.0 && ((upperIsRoot >> axis) & 1) == 0 &&
        !(bound[axis + 3] - point[axis] > TRIANGLE_BOUND_MARGIN)) {
      return SPATIAL_INDEX_ENTRY_FACE;
    }
  }
  return SPATIAL_INDEX_CERTIFIED_HIT;
}

// Conditions 4 and 5 for the point in cell: certified, near a face, or near the entry face.
SpatialIndexCertificate pointInside(const Located& located, const Cell& cell) {
  return isWellInside(located, cell.bound) ? entryFaceOf(located, cell.bound, cell.lowerIsRoot, cell.upperIsRoot)
                                           : SPATIAL_INDEX_NEAR_FACE;
}

// Conditions 4 and 5 at once, stricter than they are where a face is the root's: true only where
// both hold. Each difference is the one the conditions compute: upper − point is the negated
// point − upper, rounding to nearest being symmetric. A cell never filled has NaN bounds and
// passes nothing.
#if defined(__SSE2__)
bool isSurelyCertified(const Located& located, const double bound[6]) {
  const __m128d upperSigns = _mm_set1_pd(-0.0);
  const __m128d lowerThenUpper = _mm_set_pd(-0.0, 0.0);  // lanes: lower z, upper x
  const __m128d first = _mm_sub_pd(_mm_loadu_pd(located.point), _mm_loadu_pd(bound));
  const __m128d second =
      _mm_xor_pd(_mm_sub_pd(_mm_loadu_pd(located.point + 2), _mm_loadu_pd(bound + 2)), lowerThenUpper);
  const __m128d third =
      _mm_xor_pd(_mm_sub_pd(_mm_loadu_pd(located.point + 4), _mm_loadu_pd(bound + 4)), upperSigns);
  const __m128d passing = _mm_and_pd(_mm_and_pd(_mm_cmpgt_pd(first, _mm_loadu_pd(located.least)),
                                                _mm_cmpgt_pd(second, _mm_loadu_pd(located.least + 2))),
                                     _mm_cmpgt_pd(third, _mm_loadu_pd(located.least + 4)));
  return _mm_movemask_pd(passing) == 3;
}
#else
bool isSurelyCertified(const Located& located, const double bound[6]) {
  bool isPassing = true;
  for (int face = 0; face < 3; ++face) isPassing &= located.point[face] - bound[face] > located.least[face];
  for (int face = 3; face < 6; ++face) isPassing &= bound[face] - located.point[face] > located.least[face];
  return isPassing;
}
#endif

// Narrows the cell of a branch to its sub-cell that holds the point by the walk's rule (the upper
// half when on the middle), leaving the branch's middles in middle; returns that sub-cell.
int narrowTo(Cell& cell, const double point[3], double middle[3]) {
  double* bound = cell.bound;
  int subCell = 0;
  for (int axis = 0; axis < 3; ++axis) {
    middle[axis] = (bound[axis + 3] + bound[axis]) * 0.5;
    if (point[axis] >= middle[axis]) {
      subCell |= 1 << axis;
      bound[axis] = middle[axis];
      cell.lowerIsRoot &= ~(1 << axis);
    } else {
      bound[axis + 3] = middle[axis];
      cell.upperIsRoot &= ~(1 << axis);
    }
  }
  return subCell;
}

// A branch of the top block (which lives as long as the index) with its cell, as a descent from
// the root reached it; node nullptr for none.
struct Branch {
  const SpatialIndexNode* node;
  Cell cell;
};

// Finds the leaf whose cell holds the point, by the walk's rule, descending from node of block
// whose cell is in cell, into cell; returns certified, or the reason to leave the query to the
// walk, and whether cell is a leaf's; parent is then the leaf's parent when that lies in the top
// block. A block not built yet is built only when the point passes conditions 4 and 5 in the
// stub's cell: the argument for L* then holds for that cell, so the walk enters it too (and
// builds it); when the point fails them, it fails them in every leaf below as well, whose faces
// are no farther from it.
SpatialIndexCertificate descend(const SpatialIndex& index, const Located& located, const SpatialIndexBlock* block,
                                const SpatialIndexNode* node, Cell& cell, bool& isLeaf, Branch& parent) {
  isLeaf = false;
  double* bound = cell.bound;
  for (;;) {
    if (SpatialIndexIsStub(*node)) {
      const SpatialIndexBlock* below = SpatialIndexCacheBuilt(*block, node->first);
      if (below == nullptr) {
        const SpatialIndexCertificate inside = pointInside(located, cell);
        if (!SpatialIndexIsCertified(inside)) return inside;
        below = &SpatialIndexCacheBelow(*index.cache, *block, node->first, bound);
      }
      block = below;
      node = &block->nodes[0];
    }
    if (!SpatialIndexIsBranch(*node)) {
      isLeaf = true;
      return pointInside(located, cell);
    }
    parent.node = block == index.top.get() ? node : nullptr;
    parent.cell = cell;
    double middle[3];
    node = SpatialIndexChild(*block, *node, narrowTo(cell, located.point, middle));
    if (node == nullptr) return SPATIAL_INDEX_EMPTY_CELL;
  }
}

// The root's cell, every face the root's.
Cell rootCellOf(const SpatialIndex& index) {
  Cell cell;
  for (int i = 0; i < 6; ++i) cell.bound[i] = index.rootBound[i];
  cell.lowerIsRoot = cell.upperIsRoot = 7;
  return cell;
}

// descend from the root.
SpatialIndexCertificate leafOf(const SpatialIndex& index, const Located& located, Cell& cell, bool& isLeaf,
                               Branch& parent) {
  cell = rootCellOf(index);
  return descend(index, located, index.top.get(), &index.top->nodes[0], cell, isLeaf, parent);
}

// Whether lower <= point < upper on every axis of the cell: a descent from the root then
// reaches the node of that cell (see the proof comment).
bool isWithin(const double point[3], const Cell& cell) {
  const double* bound = cell.bound;
  for (int axis = 0; axis < 3; ++axis) {
    if (!(point[axis] >= bound[axis] && point[axis] < bound[axis + 3])) return false;
  }
  return true;
}

// A point location that may enter blocks built on demand, from start to end.
struct ReaderSection {
  SpatialIndexReaderSlot* slot;
  explicit ReaderSection(bool isNeeded) : slot(isNeeded ? SpatialIndexReaderEnter() : nullptr) {}
  ReaderSection(const ReaderSection&) = delete;
  ReaderSection& operator=(const ReaderSection&) = delete;
  ~ReaderSection() {
    if (slot != nullptr) SpatialIndexReaderLeave(slot);
  }
};

// Leaf cells this thread located by descending, in sets of a few, the set chosen by the hit
// triangle's number (the light's triangles and the walls are hit over and over, each at points
// spread over several leaves). A point well inside a remembered cell lies in that leaf whichever
// triangle put it there, and a point within a remembered parent's cell (kept only where it lies
// in the top block) descends from that parent as from the root (see the proof comment). A cell is
// pure geometry of the tree, right even after its block was dropped; nothing is shared between
// threads, and every cell is of the index named by rememberedIdentity (0: of none). An empty
// slot has NaN bounds, which no point lies inside, and no parent.
//
// What a query that finds its leaf reads lies in one cache line: the cell's bound as the descent
// computed it, its root-face flags, and the last triangle found to overlap it (condition 6 is a
// pure function of the triangle's bound and the cell's, so that triangle overlaps it again). The
// parents, needed only when no leaf holds the point, lie apart.
constexpr uint32_t NO_TRIANGLE = 0xFFFFFFFFu;
struct alignas(64) RememberedCell {
  double bound[6];
  uint32_t referenced;  // a triangle whose bound overlaps the cell by the build's rule, or NO_TRIANGLE
  uint8_t lowerIsRoot;
  uint8_t upperIsRoot;
};
static_assert(sizeof(RememberedCell) == 64, "a remembered cell fills one cache line");
constexpr size_t REMEMBERED_SETS = 32;
constexpr size_t REMEMBERED_WAYS = 4;
thread_local RememberedCell rememberedCells[REMEMBERED_SETS][REMEMBERED_WAYS];
thread_local Branch rememberedParents[REMEMBERED_SETS][REMEMBERED_WAYS];
thread_local uint64_t rememberedIdentity = 0;
thread_local uint64_t rememberedLocations = 0;

void forgetCells() {
  for (size_t set = 0; set < REMEMBERED_SETS; ++set) {
    for (size_t way = 0; way < REMEMBERED_WAYS; ++way) {
      RememberedCell& remembered = rememberedCells[set][way];
      for (double& face : remembered.bound) face = std::numeric_limits<double>::quiet_NaN();
      remembered.referenced = NO_TRIANGLE;
      rememberedParents[set][way].node = nullptr;
    }
  }
}

#if PENUMBRAX_AUDIT_QUERIES
std::atomic<uint64_t> auditLocatedDifferent{0};

Cell cellOf(const RememberedCell& remembered) {
  Cell cell;
  std::memcpy(cell.bound, remembered.bound, sizeof(cell.bound));
  cell.lowerIsRoot = remembered.lowerIsRoot;
  cell.upperIsRoot = remembered.upperIsRoot;
  return cell;
}

// The descent from the root must find the same outcome, and the same leaf.
void auditRemembered(const SpatialIndex& index, const Located& located, const Cell& cell, bool isLeaf,
                     SpatialIndexCertificate outcome) {
  Cell descended;
  bool isDescendedLeaf;
  Branch parent;
  ReaderSection section(index.cache != nullptr);
  if (leafOf(index, located, descended, isDescendedLeaf, parent) != outcome || isDescendedLeaf != isLeaf ||
      (isLeaf && std::memcmp(&descended, &cell, sizeof(Cell)) != 0)) {
    auditLocatedDifferent.fetch_add(1, std::memory_order_relaxed);
  }
}
#endif

// Conditions 4 and 5 in the leaf whose cell holds the point: from a cell this thread remembers
// when the point lies well inside it, else by a descent from a remembered parent whose cell holds
// the point or from the root; a leaf found so is remembered in place of the set's oldest. With
// the point certified so far, leaf is its remembered cell.
SpatialIndexCertificate locate(const SpatialIndex& index, const Located& located, size_t triangleNumber,
                               RememberedCell*& leaf) {
  if (rememberedIdentity != index.identity) {
    forgetCells();
    rememberedIdentity = index.identity;
  }
  const size_t setNumber = triangleNumber % REMEMBERED_SETS;
  RememberedCell* set = rememberedCells[setNumber];
  // Most points pass both conditions well inside a remembered cell; that cell is then the leaf.
  for (size_t way = 0; way < REMEMBERED_WAYS; ++way) {
    if (isSurelyCertified(located, set[way].bound)) {
      ++rememberedLocations;
      leaf = &set[way];
#if PENUMBRAX_AUDIT_QUERIES
      auditRemembered(index, located, cellOf(set[way]), true, SPATIAL_INDEX_CERTIFIED_HIT);
#endif
      return SPATIAL_INDEX_CERTIFIED_HIT;
    }
  }
  for (size_t way = 0; way < REMEMBERED_WAYS; ++way) {
    RememberedCell& remembered = set[way];
    if (isWellInside(located, remembered.bound)) {
      ++rememberedLocations;
      leaf = &remembered;
      const SpatialIndexCertificate outcome =
          entryFaceOf(located, remembered.bound, remembered.lowerIsRoot, remembered.upperIsRoot);
#if PENUMBRAX_AUDIT_QUERIES
      auditRemembered(index, located, cellOf(remembered), true, outcome);
#endif
      return outcome;
    }
  }
  Branch* parents = rememberedParents[setNumber];
  Cell cell;
  bool isLeaf = false;
  Branch parent{nullptr, {}};
  SpatialIndexCertificate outcome = SPATIAL_INDEX_CERTIFICATE_COUNT;
  ReaderSection section(index.cache != nullptr);
  for (size_t way = 0; way < REMEMBERED_WAYS; ++way) {
    const Branch& remembered = parents[way];
    if (remembered.node != nullptr && isWithin(located.point, remembered.cell)) {
      ++rememberedLocations;
      cell = remembered.cell;
      outcome = descend(index, located, index.top.get(), remembered.node, cell, isLeaf, parent);
#if PENUMBRAX_AUDIT_QUERIES
      auditRemembered(index, located, cell, isLeaf, outcome);
#endif
      break;
    }
  }
  if (outcome == SPATIAL_INDEX_CERTIFICATE_COUNT) outcome = leafOf(index, located, cell, isLeaf, parent);
  if (isLeaf) {
    for (size_t way = REMEMBERED_WAYS - 1; way > 0; --way) {
      set[way] = set[way - 1];
      parents[way] = parents[way - 1];
    }
    RememberedCell& remembered = set[0];
    std::memcpy(remembered.bound, cell.bound, sizeof(remembered.bound));
    remembered.referenced = NO_TRIANGLE;
    remembered.lowerIsRoot = static_cast<uint8_t>(cell.lowerIsRoot);
    remembered.upperIsRoot = static_cast<uint8_t>(cell.upperIsRoot);
    parents[0] = parent;
    leaf = &remembered;
  }
  return outcome;
}

// Condition 6: whether the triangle's bound overlaps the cell by the build's rule. The bound: per
// axis the smallest coordinate less the margin and the largest plus it, which is what
// TriangleBound gives, rounding being monotone (a hit triangle has no NaN, and a -0 against a +0
// gives the same bound whichever is taken). Read from the compact copy where there is one
// (widening is exact and monotone, so the smallest float widens to the smallest coordinate): the
// hierarchy's leaf test has just read it, so it is at hand, and the triangles' own records often
// are not.
bool isReferenced(const SpatialIndex& index, size_t number, const double bound[6]) {
  bool isOverlapping = true;
  if (index.vertices.data() != nullptr) {
    const float* compact = index.vertices.data() + 9 * number;
    for (int axis = 0; axis < 3; ++axis) {
      const float a = compact[axis], b = compact[3 + axis], c = compact[6 + axis];
      const double lower = static_cast<double>(smaller(smaller(a, b), c)) - TRIANGLE_BOUND_MARGIN;
      const double upper = static_cast<double>(larger(larger(a, b), c)) + TRIANGLE_BOUND_MARGIN;
      isOverlapping = isOverlapping && upper >= bound[axis] && lower < bound[axis + 3];
    }
  } else {
    const Vector3f* vertices = index.triangles[number].vertices;
    const double coordinates[3][3] = {{vertices[0].x, vertices[1].x, vertices[2].x},
                                      {vertices[0].y, vertices[1].y, vertices[2].y},
                                      {vertices[0].z, vertices[1].z, vertices[2].z}};
    for (int axis = 0; axis < 3; ++axis) {
      const double* along = coordinates[axis];
      const double lower = smaller(smaller(along[0], along[1]), along[2]) - TRIANGLE_BOUND_MARGIN;
      const double upper = larger(larger(along[0], along[1]), along[2]) + TRIANGLE_BOUND_MARGIN;
      isOverlapping = isOverlapping && upper >= bound[axis] && lower < bound[axis + 3];
    }
  }
  return isOverlapping;
}

#if PENUMBRAX_AUDIT_QUERIES
std::atomic<uint64_t> auditReferencedDifferent{0};
std::atomic<uint64_t> auditAroundDifferent{0};
#endif

// The neighbourhood behind the point where a leaf the walk visits before the point's own may
// accept a hit at a distance >= t* (see the proof comment), per axis [low, high], and what every
// leaf there must accept.
struct Neighbourhood {
  const SpatialIndex& index;
  const Located& located;
  size_t number;  // the triangle
  double low[3];
  double high[3];
};

// Whether every leaf below node of block (with cell) whose cell meets the neighbourhood holds the
// triangle and accepts the point, or holds nothing. A stub is passed (its block built when
// missing) only where the point lies in its cell and passes conditions 4 and 5 there, as in
// descend: the walk enters it too. Any other stub gives the answer no, whether its block is built
// or not, so that the answer is the tree's alone.
bool isAcceptedAround(const Neighbourhood& around, const SpatialIndexBlock* block, const SpatialIndexNode* node,
                      const Cell& cell) {
  if (SpatialIndexIsStub(*node)) {
    if (!isWithin(around.located.point, cell) || !SpatialIndexIsCertified(pointInside(around.located, cell))) {
      return false;
    }
    block = &SpatialIndexCacheBelow(*around.index.cache, *block, node->first, cell.bound);
    node = &block->nodes[0];
  }
  if (!SpatialIndexIsBranch(*node)) {
    const double* point = around.located.point;
    return SpatialIndexEntryCount(*node) == 0 || (isReferenced(around.index, around.number, cell.bound) &&
                                                  TriangleIsWithinBound(cell.bound, point[0], point[1], point[2]));
  }
  // Per axis, the halves that meet the neighbourhood: the lower one [lower, middle] when the
  // middle is not below it, the upper one [middle, upper] when the middle is not above it.
  double middle[3];
  uint32_t meeting = 0xFFu;
  static constexpr uint32_t LOWER_HALF[3] = {0x55u, 0x33u, 0x0Fu};
  for (int axis = 0; axis < 3; ++axis) {
    middle[axis] = (cell.bound[axis + 3] + cell.bound[axis]) * 0.5;
    meeting &= (middle[axis] >= around.low[axis] ? LOWER_HALF[axis] : 0u) |
               (middle[axis] <= around.high[axis] ? ~LOWER_HALF[axis] & 0xFFu : 0u);
  }
  meeting &= node->shape & 0xFFu;
  for (; meeting != 0; meeting &= meeting - 1) {
    const int subCell = __builtin_ctz(meeting);
    Cell child = cell;
    for (int axis = 0; axis < 3; ++axis) {
      if (((subCell >> axis) & 1) != 0) {
        child.bound[axis] = middle[axis];
        child.lowerIsRoot &= ~(1 << axis);
      } else {
        child.bound[axis + 3] = middle[axis];
        child.upperIsRoot &= ~(1 << axis);
      }
    }
    if (!isAcceptedAround(around, block, SpatialIndexChild(*block, *node, subCell), child)) return false;
  }
  return true;
}

// For a point that fails condition 5 in its leaf: certified when every leaf whose cell meets
// the neighbourhood behind the point holds the triangle and accepts the point, or holds nothing
// (see the proof comment). The leaves are sought from a remembered parent whose cell holds the
// whole neighbourhood, or from the root.
SpatialIndexCertificate acrossEntryFace(const SpatialIndex& index, const Located& located, size_t number,
                                        const Branch* parents) {
  const double* point = located.point;
  const double reach = TRIANGLE_BOUND_MARGIN + located.allowance;
  Neighbourhood around{index, located, number, {}, {}};
  for (int axis = 0; axis < 3; ++axis) {
    around.low[axis] = point[axis] - (located.direction[axis] > 0.0 ? reach : located.allowance);
    around.high[axis] = point[axis] + (located.direction[axis] < 0.0 ? reach : located.allowance);
  }
  const SpatialIndexBlock* top = index.top.get();
  for (size_t way = 0; way < REMEMBERED_WAYS; ++way) {
    const Branch& parent = parents[way];
    if (parent.node == nullptr) continue;
    bool isHolding = true;
    for (int axis = 0; axis < 3; ++axis) {
      isHolding = isHolding && (parent.cell.bound[axis] < around.low[axis] || ((parent.cell.lowerIsRoot >> axis) & 1) != 0) &&
                  (parent.cell.bound[axis + 3] > around.high[axis] || ((parent.cell.upperIsRoot >> axis) & 1) != 0);
    }
    if (!isHolding) continue;
    ReaderSection section(index.cache != nullptr);
    const bool isAccepting = isAcceptedAround(around, top, parent.node, parent.cell);
#if PENUMBRAX_AUDIT_QUERIES
    if (isAcceptedAround(around, top, &top->nodes[0], rootCellOf(index)) != isAccepting) {
      auditAroundDifferent.fetch_add(1, std::memory_order_relaxed);
    }
#endif
    return isAccepting ? SPATIAL_INDEX_CERTIFIED_ACROSS : SPATIAL_INDEX_ENTRY_FACE;
  }
  ReaderSection section(index.cache != nullptr);
  return isAcceptedAround(around, top, &top->nodes[0], rootCellOf(index)) ? SPATIAL_INDEX_CERTIFIED_ACROSS
                                                                          : SPATIAL_INDEX_ENTRY_FACE;
}

// point: direction × t* + origin, as SpatialIndexCertifiedNearest computed it for behind.
SpatialIndexCertificate certify(const SpatialIndex& index, const SpatialBvhHit& hit, const double point[3],
                                const Vector3f& rayDirection, Vector3f& hitPosition) {
  if (hit.isTied) return SPATIAL_INDEX_TIE;
  const double direction[3] = {rayDirection.x, rayDirection.y, rayDirection.z};
  if (isAnyNegativeZero(direction)) {
    return SPATIAL_INDEX_NEGATIVE_ZERO;
  }
  // The hierarchy answers only for origins and directions within 3, and the root within it.
  if (!(hit.distance <= MAGNITUDE_MAX)) return SPATIAL_INDEX_MAGNITUDE;
  // The largest magnitude of the root's corners, kept by the hierarchy.
  const double magnitude = SpatialBvhOriginLimit(*index.bvh);
  Located located;
  located.allowance = (magnitude + hit.distance) * ALLOWANCE_SCALE;
  const double both = larger(located.allowance, TRIANGLE_BOUND_MARGIN);
  for (int axis = 0; axis < 3; ++axis) {
    located.point[axis] = located.point[axis + 3] = point[axis];
    located.direction[axis] = direction[axis];
    located.least[axis] = direction[axis] > 0.0 ? both : located.allowance;
    located.least[axis + 3] = direction[axis] < 0.0 ? both : located.allowance;
  }
  const size_t number = static_cast<size_t>(hit.triangle - index.triangles);
  RememberedCell* leaf = nullptr;
  SpatialIndexCertificate inside = locate(index, located, number, leaf);
  if (inside == SPATIAL_INDEX_ENTRY_FACE && leaf != nullptr) {
    inside = acrossEntryFace(index, located, number, rememberedParents[number % REMEMBERED_SETS]);
  }
  if (!SpatialIndexIsCertified(inside)) return inside;
  if (leaf->referenced != number) {
    if (!isReferenced(index, number, leaf->bound)) return SPATIAL_INDEX_NOT_REFERENCED;
    leaf->referenced = static_cast<uint32_t>(number);
  } else {
#if PENUMBRAX_AUDIT_QUERIES
    if (!isReferenced(index, number, leaf->bound)) auditReferencedDifferent.fetch_add(1, std::memory_order_relaxed);
#endif
  }
  hitPosition = Vector3f{located.point[0], located.point[1], located.point[2]};
  return inside;
}

std::atomic<uint64_t> auditOutcomes[SPATIAL_INDEX_CERTIFICATE_COUNT];
std::atomic<uint64_t> auditDifferent{0};
std::atomic<bool> auditUsed{false};

// Prints the audit line once, at exit, when queries were audited.
struct AuditReport {
  ~AuditReport() {
    if (!auditUsed.load()) return;
    const SpatialIndexAuditCounts counts = SpatialIndexAuditCountsNow();
    std::fprintf(stderr, "penumbrax-audit queries=%llu certified=%llu different=%llu",
                 static_cast<unsigned long long>(counts.queries),
                 static_cast<unsigned long long>(counts.certified),
                 static_cast<unsigned long long>(counts.different));
    std::fprintf(stderr, " certified.%s=%llu", NAMES[SPATIAL_INDEX_CERTIFIED_ACROSS],
                 static_cast<unsigned long long>(counts.outcomes[SPATIAL_INDEX_CERTIFIED_ACROSS]));
    for (int outcome = 0; outcome < SPATIAL_INDEX_CERTIFICATE_COUNT; ++outcome) {
      const auto certificate = static_cast<SpatialIndexCertificate>(outcome);
      if (SpatialIndexIsCertified(certificate)) continue;
      std::fprintf(stderr, " uncertified.%s=%llu", NAMES[outcome],
                   static_cast<unsigned long long>(counts.outcomes[outcome]));
    }
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }
};
AuditReport auditReport;

}  // namespace

const char* SpatialIndexCertificateName(SpatialIndexCertificate certificate) { return NAMES[certificate]; }

uint64_t SpatialIndexCertifiedRememberedLocations() { return rememberedLocations; }

void SpatialIndexCertifiedForget() {
  forgetCells();
  rememberedIdentity = 0;
}

SpatialIndexCertificate SpatialIndexCertifiedNearest(const SpatialIndex& index, const Vector3f& rayOrigin,
                                                     const Vector3f& rayDirection, const Triangle* lastHit,
                                                     const Triangle*& hitTriangle, Vector3f& hitPosition,
                                                     SpatialIndexBehind& behind) {
  behind.isKnown = false;
  if (index.bvh == nullptr) return SPATIAL_INDEX_NO_HIERARCHY;
  SpatialBvhHit hit;
  if (!SpatialBvhNearest(*index.bvh, rayOrigin, rayDirection, lastHit, hit)) return SPATIAL_INDEX_OUTSIDE;
  hitTriangle = hit.triangle;
  if (hit.triangle == nullptr) return SPATIAL_INDEX_CERTIFIED_NONE;
  behind = SpatialIndexBehind{true,
                              {rayDirection.x * hit.distance + rayOrigin.x, rayDirection.y * hit.distance + rayOrigin.y,
                               rayDirection.z * hit.distance + rayOrigin.z}};
  return certify(index, hit, behind.point, rayDirection, hitPosition);
}

void SpatialIndexAuditRecord(SpatialIndexCertificate certificate, bool isDifferent) {
  auditUsed.store(true, std::memory_order_relaxed);
  auditOutcomes[certificate].fetch_add(1, std::memory_order_relaxed);
  if (isDifferent) auditDifferent.fetch_add(1, std::memory_order_relaxed);
}

SpatialIndexAuditCounts SpatialIndexAuditCountsNow() {
  SpatialIndexAuditCounts counts{0, 0, auditDifferent.load(), {}};
#if PENUMBRAX_AUDIT_QUERIES
  counts.different += auditLocatedDifferent.load() + auditReferencedDifferent.load() + auditAroundDifferent.load();
#endif
  for (int outcome = 0; outcome < SPATIAL_INDEX_CERTIFICATE_COUNT; ++outcome) {
    counts.outcomes[outcome] = auditOutcomes[outcome].load();
    counts.queries += counts.outcomes[outcome];
    if (SpatialIndexIsCertified(static_cast<SpatialIndexCertificate>(outcome))) {
      counts.certified += counts.outcomes[outcome];
    }
  }
  return counts;
}
