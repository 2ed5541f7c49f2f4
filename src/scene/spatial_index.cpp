#include "scene/spatial_index.h"

#include <cfloat>
#include <cstring>

namespace {

#if PENUMBRAX_COUNT_RAYS
uint64_t queryCount = 0;
#endif

constexpr int32_t MAX_LEVEL = 44;
constexpr int32_t BRANCH_LEVEL_LIMIT = 43;
constexpr int32_t LEAF_CAPACITY = 8;
constexpr double MIN_CELL_EXTENT = 1.0 / 256.0;

struct Builder {
  SpatialIndex& index;
  const GrowingArray<double>& bounds;  // six reals per triangle, computed once
  GrowingArray<uint32_t> lists;        // the item lists of the nodes being built, as a stack
  GrowingArray<uint8_t> subCells;      // per item of a branch being built: the sub-cells it overlaps
};

// The sub-cells (bit s for sub-cell s) whose bound an item's bound overlaps. Per axis, sub-cell
// s spans [lower, middle] or [middle, upper]; an item overlaps it when item upper >= sub-cell
// lower and item lower < sub-cell upper: touching the lower face counts, touching the upper does not.
uint8_t overlappedSubCells(const double* item, const double bound[6], const double middle[3]) {
  static const uint8_t LOWER_HALF[3] = {0x55, 0x33, 0x0F};  // sub-cells with the axis bit clear
  uint8_t subCells = 0xFF;
  for (int axis = 0; axis < 3; ++axis) {
    const bool inLower = item[axis + 3] >= bound[axis] && item[axis] < middle[axis];
    const bool inUpper = item[axis + 3] >= middle[axis] && item[axis] < bound[axis + 3];
    subCells &= static_cast<uint8_t>((inLower ? LOWER_HALF[axis] : 0) |
                                     (inUpper ? static_cast<uint8_t>(~LOWER_HALF[axis]) : 0));
  }
  return subCells;
}

// Fills node nodeIndex (its bound already set) from the count items at builder.lists[listStart].
void construct(Builder& builder, size_t listStart, int32_t count, int32_t level, size_t nodeIndex) {
  SpatialIndex& index = builder.index;
  if (!(count > LEAF_CAPACITY && level < BRANCH_LEVEL_LIMIT)) {
    const uint32_t first = static_cast<uint32_t>(index.items.size());
    index.items.resize(index.items.size() + static_cast<size_t>(count));
    std::memcpy(index.items.data() + first, builder.lists.data() + listStart,
                static_cast<size_t>(count) * sizeof(uint32_t));
    SpatialIndexNode& leaf = index.nodes[nodeIndex];
    leaf.hasChildren = 0;
    leaf.entryCount = count;
    leaf.first = first;
    return;
  }
  double bound[6];
  std::memcpy(bound, index.nodes[nodeIndex].bound, sizeof(bound));
  double middle[3];
  for (int axis = 0; axis < 3; ++axis) middle[axis] = (bound[axis + 3] + bound[axis]) * 0.5;

  const uint32_t slotsStart = static_cast<uint32_t>(index.childSlots.size());
  index.childSlots.append(8, SPATIAL_INDEX_EMPTY_SLOT);
  {
    SpatialIndexNode& branch = index.nodes[nodeIndex];
    branch.hasChildren = 1;
    branch.entryCount = 8;
    branch.first = slotsStart;
  }
  // Which sub-cells each item overlaps, and how many items each sub-cell receives.
  const size_t subCellsStart = builder.subCells.size();
  builder.subCells.resize(subCellsStart + static_cast<size_t>(count));
  int32_t received[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int32_t item = 0; item < count; ++item) {
    const uint32_t triangle = builder.lists[listStart + static_cast<size_t>(item)];
    const uint8_t subCells =
        overlappedSubCells(&builder.bounds[6 * static_cast<size_t>(triangle)], bound, middle);
    builder.subCells[subCellsStart + static_cast<size_t>(item)] = subCells;
    for (int subCell = 0; subCell < 8; ++subCell) received[subCell] += (subCells >> subCell) & 1;
  }

  int fullCount = 0;  // sub-cells so far whose list received every item
  for (int subCell = 7; subCell >= 0; --subCell) {
    const int32_t childCount = received[subCell];
    if (childCount == count) ++fullCount;
    if (childCount == 0) continue;  // no node for an empty sub-cell
    // Items are taken from the last to the first, so each child's list is the reverse of ours.
    const size_t childStart = builder.lists.size();
    builder.lists.resize(childStart + static_cast<size_t>(childCount));
    uint32_t* childList = builder.lists.data() + childStart;
    const uint32_t* list = builder.lists.data() + listStart;
    const uint8_t* subCells = builder.subCells.data() + subCellsStart;
    for (int32_t item = count - 1; item >= 0; --item) {
      if ((subCells[item] >> subCell) & 1) *childList++ = list[item];
    }
    SpatialIndexNode child{};
    for (int axis = 0; axis < 3; ++axis) {
      const bool isUpper = ((subCell >> axis) & 1) != 0;
      child.bound[axis] = isUpper ? middle[axis] : bound[axis];
      child.bound[axis + 3] = isUpper ? bound[axis + 3] : middle[axis];
    }
    const size_t childIndex = index.nodes.size();
    index.nodes.push_back(child);
    index.childSlots[slotsStart + static_cast<uint32_t>(subCell)] = static_cast<int32_t>(childIndex);
    const bool isFinal =
        fullCount > 1 || (child.bound[3] - child.bound[0]) < MIN_CELL_EXTENT;
    construct(builder, childStart, childCount, isFinal ? MAX_LEVEL : level + 1, childIndex);
    builder.lists.resize(childStart);
  }
  builder.subCells.resize(subCellsStart);
}

// Per axis: a sub-cell bit set means the upper half.
int subCellOf(const double bound[6], Vector3f position) {
  const double coordinates[3] = {position.x, position.y, position.z};
  int subCell = 0;
  for (int axis = 0; axis < 3; ++axis) {
    const double middle = (bound[axis + 3] + bound[axis]) * 0.5;
    if (coordinates[axis] >= middle) subCell |= 1 << axis;
  }
  return subCell;
}

double component(Vector3f v, int axis) { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

struct Query {
  const SpatialIndex& index;
  Vector3f rayOrigin;
  Vector3f rayDirection;
  const Triangle* lastHit;
  const Triangle* hitTriangle;
  Vector3f hitPosition;
};

void intersectLeaf(Query& query, const SpatialIndexNode& leaf) {
  query.hitTriangle = nullptr;
  double nearest = DBL_MAX;
  const uint32_t* items = query.index.items.data() + leaf.first;
  for (int32_t entry = leaf.entryCount - 1; entry >= 0; --entry) {
    const Triangle* triangle = query.index.triangles + items[entry];
    if (triangle == query.lastHit) continue;
    double distance;
    if (!TriangleIntersection(*triangle, query.rayOrigin, query.rayDirection, distance) ||
        !(distance < nearest)) {
      continue;
    }
    const Vector3f hit = query.rayDirection * distance + query.rayOrigin;
    const double* bound = leaf.bound;
    if (bound[0] - hit.x <= TRIANGLE_BOUND_MARGIN && bound[1] - hit.y <= TRIANGLE_BOUND_MARGIN &&
        bound[2] - hit.z <= TRIANGLE_BOUND_MARGIN && hit.x - bound[3] <= TRIANGLE_BOUND_MARGIN &&
        hit.y - bound[4] <= TRIANGLE_BOUND_MARGIN && hit.z - bound[5] <= TRIANGLE_BOUND_MARGIN) {
      nearest = distance;
      query.hitTriangle = triangle;
      query.hitPosition = hit;
    }
  }
}

void intersectNode(Query& query, const SpatialIndexNode& node, Vector3f startPosition) {
  if (node.hasChildren == 0) {
    intersectLeaf(query, node);
    return;
  }
  const double* bound = node.bound;
  Vector3f cellPosition = startPosition;
  int subCell = subCellOf(bound, cellPosition);
  const int32_t* slots = query.index.childSlots.data() + node.first;
  for (;;) {
    if (slots[subCell] != SPATIAL_INDEX_EMPTY_SLOT) {
      intersectNode(query, query.index.nodes[static_cast<size_t>(slots[subCell])], cellPosition);
      if (query.hitTriangle != nullptr) return;
    }
    double steps[3];
    for (int axis = 2; axis >= 0; --axis) {
      const bool isUpper = ((subCell >> axis) & 1) != 0;
      const double direction = component(query.rayDirection, axis);
      const bool isNegative = direction < 0.0;
      const double face = isNegative != isUpper ? (isUpper ? bound[axis + 3] : bound[axis])
                                                : (bound[axis + 3] + bound[axis]) * 0.5;
      steps[axis] = (face - component(query.rayOrigin, axis)) / direction;
    }
    // Only a strictly smaller step replaces, so ties go to the higher axis; NaN never replaces.
    int exitAxis = 2;
    for (int axis = 2; axis >= 0; --axis) {
      if (steps[exitAxis] > steps[axis]) exitAxis = axis;
    }
    const bool isUpper = ((subCell >> exitAxis) & 1) != 0;
    if (isUpper != (component(query.rayDirection, exitAxis) < 0.0)) return;  // leaves this node
    cellPosition = query.rayDirection * steps[exitAxis] + query.rayOrigin;
    subCell ^= 1 << exitAxis;
  }
}

}  // namespace

SpatialIndex SpatialIndexCreate(Vector3f eyePosition, const Triangle* triangles, int32_t count,
                                FailureContext& failure) {
  (void)failure;  // storage failures arrive as std::bad_alloc, mapped to ERROR_ALLOCATION in main
  SpatialIndex index;
  index.triangles = triangles;
  GrowingArray<double> bounds;
  bounds.resize(6 * static_cast<size_t>(count));
  SpatialIndexNode root{};
  root.bound[0] = root.bound[3] = eyePosition.x;
  root.bound[1] = root.bound[4] = eyePosition.y;
  root.bound[2] = root.bound[5] = eyePosition.z;
  for (int32_t i = count - 1; i >= 0; --i) {
    double* bound = &bounds[6 * static_cast<size_t>(i)];
    TriangleBound(triangles[i], bound);
    for (int axis = 0; axis < 3; ++axis) {
      if (root.bound[axis] > bound[axis]) root.bound[axis] = bound[axis];
      if (!(root.bound[axis + 3] > bound[axis + 3])) root.bound[axis + 3] = bound[axis + 3];
    }
  }
  // A cube: the largest extent (z, then y, then x on ties) on every axis, from the lower corner.
  double size = 0.0;
  for (int axis = 2; axis >= 0; --axis) {
    if (root.bound[axis + 3] - root.bound[axis] > size) size = root.bound[axis + 3] - root.bound[axis];
  }
  for (int axis = 2; axis >= 0; --axis) {
    if (root.bound[axis] + size > root.bound[axis + 3]) root.bound[axis + 3] = root.bound[axis] + size;
  }
  index.nodes.push_back(root);

  Builder builder{index, bounds, {}, {}};
  builder.lists.reserve(2 * static_cast<size_t>(count) + 64);
  builder.lists.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) builder.lists[static_cast<size_t>(i)] = static_cast<uint32_t>(i);
  construct(builder, 0, count, 0, 0);
  return index;
}

void SpatialIndexDestruct(SpatialIndex& index) {
  index.nodes.release();
  index.childSlots.release();
  index.items.release();
  index.triangles = nullptr;
}

const Triangle* SpatialIndexIntersection(const SpatialIndex& index, Vector3f rayOrigin,
                                         Vector3f rayDirection, const Triangle* lastHit,
                                         Vector3f& hitPosition) {
#if PENUMBRAX_COUNT_RAYS
  ++queryCount;
#endif
  Query query{index, rayOrigin, rayDirection, lastHit, nullptr, hitPosition};
  intersectNode(query, index.nodes[0], rayOrigin);
  if (query.hitTriangle != nullptr) hitPosition = query.hitPosition;
  return query.hitTriangle;
}

uint64_t SpatialIndexQueryCount() {
#if PENUMBRAX_COUNT_RAYS
  return queryCount;
#else
  return 0;
#endif
}
