// The test of one leaf of the octree against a query's ray, in any of the walk's ways
// (SpatialIndexWalk), every way accepting the same triangle at the same position.
//
// Included inside the unnamed namespace of its one user, the walk (scene/spatial_index_walk.cpp),
// after the headers it needs, so that the walk's loop compiles the tests in: called across files,
// once per leaf, the plain walk ran 3 % slower.
#pragma once

#if PENUMBRAX_COUNT_RAYS
std::atomic<uint64_t> triangleTests{0};
std::atomic<uint64_t> rememberedTests{0};
#endif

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

// One query as its leaves see it: the ray, what it must not hit, and what the last leaf tested
// found.
struct LeafQuery {
  const SpatialIndex& index;
  SpatialIndexLeafRay ray;
  const Triangle* lastHit;
  const Triangle* hitTriangle;  // the last leaf's hit, or nullptr
  Vector3f hitPosition;         // with a hit: where
  SpatialIndexWalk walk;
  TestMemo& memo;  // apart, so that making the query does not fill it with zeros
};

// The one-at-a-time test, TriangleIntersection on the query's ray.
inline bool isHit(const SpatialIndexLeafRay& ray, const Triangle& triangle, double& distance) {
  return TriangleIntersection(triangle, {ray.origin[0], ray.origin[1], ray.origin[2]},
                              {ray.direction[0], ray.direction[1], ray.direction[2]}, distance);
}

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
inline void considerHit(LeafQuery& query, const double* bound, const Triangle* triangle, double distance,
                        uint32_t place, LeafNearest& nearest) {
  const bool isNearer =
      distance < nearest.distance || (IS_LATE && distance == nearest.distance && place < nearest.place);
  if (!isNearer || triangle == query.lastHit) return;
  const Vector3f hit{query.ray.direction[0] * distance + query.ray.origin[0],
                     query.ray.direction[1] * distance + query.ray.origin[1],
                     query.ray.direction[2] * distance + query.ray.origin[2]};
  if (TriangleIsWithinBound(bound, hit.x, hit.y, hit.z)) {
    nearest.distance = distance;
    nearest.place = place;
    query.hitTriangle = triangle;
    query.hitPosition = hit;
  }
}

// The plain test: every entry in turn, from the triangle records.
template <typename Entries>
void intersectLeaf(LeafQuery& query, uint32_t count, Entries entries, const double bound[6]) {
  query.hitTriangle = nullptr;
  LeafNearest nearest;
  for (uint32_t place = 0; place < count; ++place) {
    const Triangle* triangle = query.index.triangles + entries.next();
    if (triangle == query.lastHit) continue;
    double distance;
#if PENUMBRAX_COUNT_RAYS
    triangleTests.fetch_add(1, std::memory_order_relaxed);
#endif
    if (isHit(query.ray, *triangle, distance)) {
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
void testFresh(LeafQuery& query, FreshTriangles& fresh, const double bound[6], LeafNearest& nearest) {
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
void intersectLeafRemembered(LeafQuery& query, uint32_t count, Entries entries, const double bound[6]) {
  query.hitTriangle = nullptr;
  LeafNearest nearest;
  TestMemo& memo = query.memo;
  FreshTriangles fresh;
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
      if (!isHit(query.ray, query.index.triangles[item], distance)) {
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
inline void testLanes(LeafQuery& query, uint32_t place, uint32_t lanes, Entries& entries, const double bound[6],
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
void intersectLeafWide(LeafQuery& query, uint32_t count, Entries entries, const double bound[6]) {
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
void intersectLeafEntries(LeafQuery& query, uint32_t count, Entries entries, const double bound[6]) {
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

// Tests the triangles of leaf, kept in block, whose cell is bound: hitTriangle becomes the
// nearest hit that lies within the cell widened by the bound margin (among equal distances, the
// item nearer the end of the leaf), or nullptr.
inline void intersectLeafNode(LeafQuery& query, const SpatialIndexNode& leaf, const SpatialIndexBlock& block,
                              const double bound[6]) {
  const uint32_t* words = block.items.data() + leaf.first;
  const uint32_t count = leaf.shape & SPATIAL_INDEX_COUNT_MASK;
  if (SpatialIndexIsRuns(leaf)) {
    intersectLeafEntries(query, count, SpatialIndexListRunsFromEnd(words), bound);
  } else {
    intersectLeafEntries(query, count, SpatialIndexListItemsFromEnd(words, count), bound);
  }
}
