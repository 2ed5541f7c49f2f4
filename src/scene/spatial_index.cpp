#include "scene/spatial_index.h"

#include <cfloat>

namespace {

constexpr int32_t MAX_LEVEL = 44;
constexpr int32_t BRANCH_LEVEL_LIMIT = 43;
constexpr int32_t LEAF_CAPACITY = 8;
constexpr double MIN_CELL_EXTENT = 1.0 / 256.0;

struct Builder {
  SpatialIndex& index;
  const std::vector<double>& bounds;  // six reals per triangle, computed once
  std::vector<uint32_t> lists;        // the item lists of the nodes being built, as a stack
};

void subCellBound(const double bound[6], int subCell, double subBound[6]) {
  for (int axis = 0; axis < 3; ++axis) {
    const double middle = (bound[axis + 3] + bound[axis]) * 0.5;
    const bool isUpper = ((subCell >> axis) & 1) != 0;
    subBound[axis] = isUpper ? middle : bound[axis];
    subBound[axis + 3] = isUpper ? bound[axis + 3] : middle;
  }
}

// Touching the sub-cell's lower face counts as inside, touching its upper face does not.
bool overlaps(const double* item, const double subBound[6]) {
  for (int axis = 0; axis < 3; ++axis) {
    if (!(item[axis + 3] >= subBound[axis] && item[axis] < subBound[axis + 3])) return false;
  }
  return true;
}

// Fills node nodeIndex (its bound already set) from the count items at builder.lists[listStart].
void construct(Builder& builder, size_t listStart, int32_t count, int32_t level, size_t nodeIndex) {
  SpatialIndex& index = builder.index;
  if (!(count > LEAF_CAPACITY && level < BRANCH_LEVEL_LIMIT)) {
    SpatialIndexNode& leaf = index.nodes[nodeIndex];
    leaf.hasChildren = 0;
    leaf.entryCount = count;
    leaf.first = static_cast<uint32_t>(index.items.size());
    index.items.insert(index.items.end(), builder.lists.begin() + listStart,
                       builder.lists.begin() + listStart + count);
    return;
  }
  const uint32_t slotsStart = static_cast<uint32_t>(index.childSlots.size());
  index.childSlots.insert(index.childSlots.end(), 8, SPATIAL_INDEX_EMPTY_SLOT);
  {
    SpatialIndexNode& branch = index.nodes[nodeIndex];
    branch.hasChildren = 1;
    branch.entryCount = 8;
    branch.first = slotsStart;
  }
  int fullCount = 0;  // sub-cells so far whose list received every item
  for (int subCell = 7; subCell >= 0; --subCell) {
    double subBound[6];
    subCellBound(index.nodes[nodeIndex].bound, subCell, subBound);
    // Items are scanned from the last to the first, so each child's list is the reverse of ours.
    const size_t childStart = builder.lists.size();
    for (int32_t item = count - 1; item >= 0; --item) {
      const uint32_t triangle = builder.lists[listStart + static_cast<size_t>(item)];
      if (overlaps(&builder.bounds[6 * static_cast<size_t>(triangle)], subBound)) {
        builder.lists.push_back(triangle);
      }
    }
    const int32_t childCount = static_cast<int32_t>(builder.lists.size() - childStart);
    if (childCount == count) ++fullCount;
    if (childCount > 0) {
      const size_t childIndex = index.nodes.size();
      SpatialIndexNode child{};
      for (int i = 0; i < 6; ++i) child.bound[i] = subBound[i];
      index.nodes.push_back(child);
      index.childSlots[slotsStart + static_cast<uint32_t>(subCell)] = static_cast<int32_t>(childIndex);
      const bool isFinal = fullCount > 1 || (subBound[3] - subBound[0]) < MIN_CELL_EXTENT;
      construct(builder, childStart, childCount, isFinal ? MAX_LEVEL : level + 1, childIndex);
    }
    builder.lists.resize(childStart);
  }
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
  std::vector<double> bounds(6 * static_cast<size_t>(count));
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

  Builder builder{index, bounds, {}};
  builder.lists.reserve(2 * static_cast<size_t>(count) + 64);
  for (int32_t i = 0; i < count; ++i) builder.lists.push_back(static_cast<uint32_t>(i));
  construct(builder, 0, count, 0, 0);
  index.nodes.shrink_to_fit();
  index.childSlots.shrink_to_fit();
  index.items.shrink_to_fit();
  return index;
}

void SpatialIndexDestruct(SpatialIndex& index) {
  index.nodes = {};
  index.childSlots = {};
  index.items = {};
  index.triangles = nullptr;
}

const Triangle* SpatialIndexIntersection(const SpatialIndex& index, Vector3f rayOrigin,
                                         Vector3f rayDirection, const Triangle* lastHit,
                                         Vector3f& hitPosition) {
  Query query{index, rayOrigin, rayDirection, lastHit, nullptr, hitPosition};
  intersectNode(query, index.nodes[0], rayOrigin);
  if (query.hitTriangle != nullptr) hitPosition = query.hitPosition;
  return query.hitTriangle;
}
