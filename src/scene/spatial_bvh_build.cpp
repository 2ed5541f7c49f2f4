// The hierarchy's build: a binary tree by the binned surface-area heuristic, collapsed to wide
// nodes, its leaves laid out for the wide test.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "scene/spatial_bvh_parts.h"

namespace {

constexpr int BINS = 16;
constexpr uint32_t MIDDLE_SPLIT_MIN = 1u << 16;  // larger ranges are split at their middle
constexpr int BALANCED_DEPTH = 48;  // below it, splits halve the items, which bounds the depth
void boxInclude(SpatialBvhBox& box, const SpatialBvhBox& other) {
  for (int axis = 0; axis < 3; ++axis) {
    box.lower[axis] = std::min(box.lower[axis], other.lower[axis]);
    box.upper[axis] = std::max(box.upper[axis], other.upper[axis]);
  }
}

SpatialBvhBox emptyBox() {
  return SpatialBvhBox{{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
}

double halfArea(const SpatialBvhBox& box) {
  const double x = static_cast<double>(box.upper[0]) - box.lower[0];
  const double y = static_cast<double>(box.upper[1]) - box.lower[1];
  const double z = static_cast<double>(box.upper[2]) - box.lower[2];
  return x * y + y * z + z * x;
}

// The hierarchy is built with two children per node, then collapsed.
struct BinaryNode {
  SpatialBvhBox boxes[2];
  uint32_t child[2];
  uint32_t count[2];
};

struct Builder {
  GrowingArray<SpatialBvhItem>& items;  // the boxed triangles, in the order being built
  GrowingArray<uint8_t> bins;           // per item of the range being split
};

// A range of items with the box of their boxes and the box of their centres.
struct Range {
  uint32_t begin;
  uint32_t end;
  SpatialBvhBox box;
  SpatialBvhBox centres;
};

struct BuildItem {
  Range range;
  int depth;
  uint32_t parent;  // the node whose child this range becomes
  int slot;
};

void includeItem(Range& range, const SpatialBvhItem& item) {
  boxInclude(range.box, item.box);
  boxInclude(range.centres, SpatialBvhBox{{item.centre[0], item.centre[1], item.centre[2]},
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
  SpatialBvhItem* items = builder.items.data();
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
    SpatialBvhBox right = emptyBox();
    uint32_t count = 0;
    for (int bin = binCount - 1; bin > 0; --bin) {
      boxInclude(right, bins[bin].box);
      count += bins[bin].end;
      rightAreas[bin] = halfArea(right);
      rightCounts[bin] = count;
    }
    SpatialBvhBox left = emptyBox();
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
                   [axis](const SpatialBvhItem& a, const SpatialBvhItem& b) {
                     return a.centre[axis] < b.centre[axis];
                   });
  parts[0] = rangeOf(builder, begin, middle);
  parts[1] = rangeOf(builder, middle, end);
}

// Ranges of at most leafMax items become leaves.
void buildBinary(Builder& builder, uint32_t boxedCount, uint32_t leafMax,
                 GrowingArray<BinaryNode>& nodes) {
  nodes.reserve(static_cast<size_t>(boxedCount / 2 + 1));
  nodes.push_back(BinaryNode{});
  GrowingArray<BuildItem> work;
  // The root's range is split at once (in two leaves when small), its parts the children of node 0.
  Range parts[2];
  if (boxedCount <= leafMax) {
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
    uint32_t count = SPATIAL_BVH_LEAF_FLAG | (range.end - range.begin);
    if (range.end - range.begin > leafMax) {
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
  SpatialBvhBox box;
  uint32_t child;
  uint32_t count;
};

// A leaf's lanes: lane j holds the leaf's triangle j, or past count its first.
template <typename LeafLanes>
uint32_t addLanes(GrowingArray<LeafLanes>& all, const SpatialBvhItem* items, uint32_t count,
                  const float* compact) {
  constexpr uint32_t WIDTH = sizeof(LeafLanes::triangle) / sizeof(uint32_t);
  LeafLanes lanes;
  for (uint32_t j = 0; j < WIDTH; ++j) {
    const uint32_t triangle = items[j < count ? j : 0].triangle;
    const float* coordinates = compact + 9 * static_cast<size_t>(triangle);
    for (int k = 0; k < 9; ++k) lanes.coordinates[k][j] = coordinates[k];
    lanes.triangle[j] = triangle;
  }
  all.push_back(lanes);
  return static_cast<uint32_t>(all.size() - 1);
}

// A leaf's triangles in the records of the hierarchy: with the compact copy their lanes (eight
// when isEight), else their numbers. Returns the leaf's number.
uint32_t addLeaf(SpatialBvh& bvh, const SpatialBvhItem* items, uint32_t count, const float* compact,
                 bool isEight) {
  if (compact == nullptr) {
    const uint32_t leaf = static_cast<uint32_t>(bvh.order.size() / SPATIAL_BVH_LEAF_MAX);
    for (uint32_t j = 0; j < SPATIAL_BVH_LEAF_MAX; ++j) {
      bvh.order.push_back(items[j < count ? j : 0].triangle);
    }
    return leaf;
  }
  return isEight ? addLanes(bvh.lanes8, items, count, compact)
                 : addLanes(bvh.lanes, items, count, compact);
}

// The leaves' records moved, within their array, onto a cache line: realloc aligns to 16 bytes
// only. One more record gives the room (records are larger than a line), so the array grows by
// one record, not by twice its size. Returns the first leaf's record, or nullptr when none.
template <typename LeafLanes>
const LeafLanes* alignLeaves(GrowingArray<LeafLanes>& all) {
  static_assert(sizeof(LeafLanes) >= SPATIAL_BVH_LINE, "one record of room reaches a line");
  const size_t count = all.size();
  if (count == 0) return nullptr;
  all.reserve(count + 1);
  all.resize(count + 1);
  unsigned char* start = reinterpret_cast<unsigned char*>(all.data());
  const size_t misalignment = reinterpret_cast<uintptr_t>(start) % SPATIAL_BVH_LINE;
  const size_t shift = misalignment == 0 ? 0 : SPATIAL_BVH_LINE - misalignment;
  std::memmove(start + shift, start, count * sizeof(LeafLanes));
  return reinterpret_cast<const LeafLanes*>(start + shift);
}

// The nodes moved to storage of their own that starts on a line (a pair of lines for packed
// nodes, which then never straddle three).
template <typename Node>
const Node* placeNodes(SpatialBvh& bvh, const GrowingArray<Node>& nodes) {
  constexpr size_t ALIGNMENT = sizeof(Node) < 128 ? sizeof(Node) : 128;
  const size_t bytes = nodes.size() * sizeof(Node);
  bvh.nodeStorage.resize(bytes + ALIGNMENT);
  unsigned char* storage = bvh.nodeStorage.data();
  const size_t misalignment = reinterpret_cast<uintptr_t>(storage) % ALIGNMENT;
  unsigned char* start = storage + (misalignment == 0 ? 0 : ALIGNMENT - misalignment);
  std::memcpy(start, nodes.data(), bytes);
  bvh.nodeCount = nodes.size();
  return reinterpret_cast<const Node*>(start);
}

// About the smallest power of two (at least the smallest normal float) whose 255 steps from base
// read, by the walk's arithmetic, at or above top.
float stepOver(float base, float top) {
  int exponent;
  std::frexp((static_cast<double>(top) - base) / 255.0, &exponent);
  float step = std::ldexp(1.0f, std::max(exponent, FLT_MIN_EXP - 1));
  while (SpatialBvhDecoded(base, step, 255) < top) step *= 2.0f;
  return step;
}

// Each binary node becomes a node of SPATIAL_BVH_WIDTH: its two parts, and while fewer, the inner
// part of the largest area replaced by its own two. Nodes and leaves are numbered as they are
// met, depth first, so that a node's children lie together.
void collapse(SpatialBvh& bvh, const GrowingArray<BinaryNode>& binary, const SpatialBvhItem* items,
              const float* compact, bool isEight, GrowingArray<SpatialBvhNode>& nodes) {
  nodes.reserve(binary.size() / 2 + 1);
  struct Pending {
    uint32_t binary;
    uint32_t node;
  };
  GrowingArray<Pending> work;
  nodes.push_back(SpatialBvhNode{});
  work.push_back(Pending{0, 0});
  while (work.size() > 0) {
    const Pending item = work[work.size() - 1];
    work.resize(work.size() - 1);
    const BinaryNode& top = binary[item.binary];
    Part parts[SPATIAL_BVH_WIDTH];
    int partCount = 2;
    for (int k = 0; k < 2; ++k) parts[k] = Part{top.boxes[k], top.child[k], top.count[k]};
    while (partCount < SPATIAL_BVH_WIDTH) {
      int widest = -1;
      for (int k = 0; k < partCount; ++k) {
        if (parts[k].count == 0 &&
            (widest < 0 || halfArea(parts[k].box) > halfArea(parts[widest].box)))
          widest = k;
      }
      if (widest < 0) break;
      const BinaryNode& opened = binary[parts[widest].child];
      parts[widest] = Part{opened.boxes[0], opened.child[0], opened.count[0]};
      parts[partCount++] = Part{opened.boxes[1], opened.child[1], opened.count[1]};
    }
    SpatialBvhNode node{};
    for (int k = 0; k < SPATIAL_BVH_WIDTH; ++k) {
      const Part part = k < partCount ? parts[k] : Part{emptyBox(), 0, SPATIAL_BVH_LEAF_FLAG};
      for (int axis = 0; axis < 3; ++axis) {
        node.bounds[axis][k] = part.box.lower[axis];
        node.bounds[axis + 3][k] = part.box.upper[axis];
      }
      if (part.count == 0) {
        node.child[k] = static_cast<uint32_t>(nodes.size());
        nodes.push_back(SpatialBvhNode{});
        work.push_back(Pending{part.child, node.child[k]});
      } else if (part.count != SPATIAL_BVH_LEAF_FLAG) {
        node.count[k] = part.count & ~SPATIAL_BVH_LEAF_FLAG;
        node.child[k] = addLeaf(bvh, items + part.child, node.count[k], compact, isEight);
      }
    }
    nodes[item.node] = node;
  }
  bvh.order.shrinkToFit();
  bvh.lanes.shrinkToFit();
  bvh.lanes8.shrinkToFit();
}

// The nodes packed, child for child; a child with an empty box is unused.
void packNodes(const GrowingArray<SpatialBvhNode>& nodes,
               GrowingArray<SpatialBvhPackedNode>& packed) {
  packed.resize(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const SpatialBvhNode& node = nodes[i];
    SpatialBvhPackedNode into{};
    SpatialBvhBox boxes[SPATIAL_BVH_WIDTH];
    for (int k = 0; k < SPATIAL_BVH_WIDTH; ++k) {
      for (int axis = 0; axis < 3; ++axis) {
        boxes[k].lower[axis] = node.bounds[axis][k];
        boxes[k].upper[axis] = node.bounds[axis + 3][k];
      }
      into.child[k] = node.child[k];
      into.count[k] = static_cast<uint8_t>(node.count[k]);
      if (boxes[k].lower[0] <= boxes[k].upper[0]) into.used |= static_cast<uint8_t>(1u << k);
    }
    SpatialBvhQuantiseBoxes(boxes, into);
    packed[i] = into;
  }
}

}  // namespace

// Per axis the steps from the lowest lower bound, rounded down for lower bounds and up for upper
// ones until their readings, by the walk's very arithmetic, hold the boxes (decoded lower <= lower,
// decoded upper >= upper); 0 steps read the lowest lower bound itself and 255 steps at least the
// highest upper one.
void SpatialBvhQuantiseBoxes(const SpatialBvhBox boxes[SPATIAL_BVH_WIDTH],
                             SpatialBvhPackedNode& node) {
  for (int axis = 0; axis < 3; ++axis) {
    float base = INFINITY;
    float top = -INFINITY;
    for (int k = 0; k < SPATIAL_BVH_WIDTH; ++k) {
      if ((node.used >> k & 1u) == 0) continue;
      base = std::min(base, boxes[k].lower[axis]);
      top = std::max(top, boxes[k].upper[axis]);
    }
    if (!(base <= top)) base = top = 0.0f;  // no child
    const float step = stepOver(base, top);
    node.base[axis] = base;
    node.step[axis] = step;
    for (int k = 0; k < SPATIAL_BVH_WIDTH; ++k) {
      if ((node.used >> k & 1u) == 0) continue;
      const float lower = boxes[k].lower[axis];
      const float upper = boxes[k].upper[axis];
      int below = static_cast<int>(std::floor((static_cast<double>(lower) - base) / step));
      below = std::min(std::max(below, 0), 255);
      while (below > 0 && SpatialBvhDecoded(base, step, static_cast<uint8_t>(below)) > lower)
        --below;
      int above = static_cast<int>(std::ceil((static_cast<double>(upper) - base) / step));
      above = std::min(std::max(above, 0), 255);
      while (above < 255 && SpatialBvhDecoded(base, step, static_cast<uint8_t>(above)) < upper)
        ++above;
      node.bounds[axis][k] = static_cast<uint8_t>(below);
      node.bounds[axis + 3][k] = static_cast<uint8_t>(above);
    }
  }
}

void SpatialBvhBuildTree(SpatialBvh& bvh, GrowingArray<SpatialBvhItem>& items, const float* compact,
                         SpatialBvhForm form) {
  const uint32_t boxedCount = static_cast<uint32_t>(items.size());
  if (boxedCount == 0) return;
  const bool isEight = form.hasEightLanes && compact != nullptr;
  Builder builder{items, {}};
  GrowingArray<BinaryNode> binary;
  buildBinary(builder, boxedCount, isEight ? SPATIAL_BVH_LEAF8_MAX : SPATIAL_BVH_LEAF_MAX, binary);
  builder.bins.release();
  // About two to three triangles per leaf of four, four to six per leaf of eight.
  if (isEight) {
    bvh.lanes8.reserve(static_cast<size_t>(boxedCount) / 4 + 1);
  } else if (compact != nullptr) {
    bvh.lanes.reserve(static_cast<size_t>(boxedCount) / 2 + 1);
  } else {
    bvh.order.reserve(static_cast<size_t>(boxedCount) * 2);
  }
  GrowingArray<SpatialBvhNode> nodes;
  collapse(bvh, binary, items.data(), compact, isEight, nodes);
  // The nodes are moved onto a line once the build's own records are gone.
  binary.release();
  items.release();
  if (!form.isPacked) {
    bvh.nodes = placeNodes(bvh, nodes);
  } else {
    GrowingArray<SpatialBvhPackedNode> packed;
    packNodes(nodes, packed);
    nodes.release();
    bvh.packedNodes = placeNodes(bvh, packed);
  }
  bvh.lanesStart = alignLeaves(bvh.lanes);
  bvh.lanes8Start = alignLeaves(bvh.lanes8);
  bvh.prefetches = SpatialBvhBytes(bvh) >= SPATIAL_BVH_PREFETCH_MIN;
}
