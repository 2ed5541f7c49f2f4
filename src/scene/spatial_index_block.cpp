#include "scene/spatial_index_block.h"

#include <cstring>
#include <new>

namespace {

// A node of the block that is still to be filled: it will branch, or become a stub.
struct Pending {
  uint32_t node;
  int32_t level;
  size_t listFirst;  // in the list buffer of its level
  uint32_t count;
  double bound[6];
};

// Lists kept so far, by content: deep in a crowded cell a leaf often holds exactly its parent's
// items, and its siblings and cousins the same ones, so most of them are kept once.
struct KeptList {
  uint64_t hash;
  uint32_t first;
  uint32_t count;   // of words; 0: a free entry
  uint32_t isRuns;  // lists of either kind are told apart, though their words could be equal
};

struct Builder {
  const double* bounds;  // six reals per triangle
  SpatialIndexBlock& block;
  GrowingArray<KeptList> kept;  // open addressing; the capacity is a power of two
  size_t keptCount = 0;
  // Looking lists up pays only where they repeat: each level looks up its first lists and goes
  // on looking only while enough of them were found.
  bool isLookingUp = true;
  uint32_t lookups = 0;
  uint32_t found = 0;
  GrowingArray<uint8_t> subCells;   // per item of the node being split: the sub-cells it overlaps
  GrowingArray<uint32_t> sorted;    // its items dealt out to its sub-cells
  GrowingArray<uint32_t> lists[2];  // the lists of this level's pending nodes and of the next's
  GrowingArray<Pending> pending[2];
};

constexpr uint32_t PREFETCH_DISTANCE = 16;

// Lists this short are many and rarely repeated in full; only longer ones are looked up.
constexpr uint32_t KEPT_ONCE_MIN_COUNT = SPATIAL_INDEX_LEAF_CAPACITY + 1;
// Per level: the lookups that decide whether the level goes on looking up, and the share of them
// that must find their list.
constexpr uint32_t LOOKUPS_SAMPLED = 1024;
constexpr uint32_t FOUND_SHARE_DIVISOR = 4;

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

void growKept(Builder& builder) {
  const size_t capacity = builder.kept.size() == 0 ? 64 : 2 * builder.kept.size();
  GrowingArray<KeptList> grown;
  grown.append(capacity, KeptList{0, 0, 0, 0});
  for (const KeptList& entry : builder.kept) {
    if (entry.count == 0) continue;
    size_t slot = entry.hash & (capacity - 1);
    while (grown[slot].count != 0) slot = (slot + 1) & (capacity - 1);
    grown[slot] = entry;
  }
  builder.kept = static_cast<GrowingArray<KeptList>&&>(grown);
}

// The list just appended at items[first, first + count) is kept once: when an equal list is
// kept already, the new copy is dropped and the place of the old one returned.
uint32_t keepOnce(Builder& builder, uint32_t first, uint32_t count, uint32_t isRuns) {
  // Runs are short however long their lists, and as often repeated.
  if ((isRuns == 0 && count < KEPT_ONCE_MIN_COUNT) || !builder.isLookingUp) return first;
  if (++builder.lookups == LOOKUPS_SAMPLED) {
    builder.isLookingUp = builder.found * FOUND_SHARE_DIVISOR >= builder.lookups;
  }
  GrowingArray<uint32_t>& items = builder.block.items;
  uint64_t hash = 0;
  for (uint32_t i = 0; i < count; ++i) hash = (hash ^ items[first + i]) * 0x9E3779B97F4A7C15ull;
  hash ^= isRuns;
  if (2 * (builder.keptCount + 1) > builder.kept.size()) growKept(builder);
  const size_t mask = builder.kept.size() - 1;
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    KeptList& entry = builder.kept[slot];
    if (entry.count == 0) {
      entry = KeptList{hash, first, count, isRuns};
      ++builder.keptCount;
      return first;
    }
    if (entry.hash == hash && entry.count == count && entry.isRuns == isRuns &&
        std::memcmp(items.data() + entry.first, items.data() + first, count * sizeof(uint32_t)) == 0) {
      ++builder.found;
      items.resize(first);
      return entry.first;
    }
  }
}

// Deals the items of list out to the sub-cells they overlap, in one pass from the last item to
// the first, so that each child's list is the reverse of its parent's. Sub-cell s's list starts
// at sorted[start[s]]; every list has one slot more than it receives, written by the passes that
// skip it, so that no pass needs a branch.
void dealReversed(const uint32_t* list, const uint8_t* subCells, uint32_t count,
                  const size_t start[8], uint32_t* sorted) {
  uint32_t* cursors[8];
  for (int subCell = 0; subCell < 8; ++subCell) cursors[subCell] = sorted + start[subCell];
  for (uint32_t item = count; item-- > 0;) {
    const uint32_t value = list[item];
    const uint32_t overlapped = subCells[item];
    for (int subCell = 0; subCell < 8; ++subCell) {
      *cursors[subCell] = value;
      cursors[subCell] += (overlapped >> subCell) & 1u;
    }
  }
}

// Stores a list in the block's items, as runs where that takes at most half the words, once when
// an equal list is kept already; returns its first word.
uint32_t storeList(Builder& builder, const uint32_t* list, uint32_t count, bool& isRuns) {
  GrowingArray<uint32_t>& items = builder.block.items;
  const uint32_t first = static_cast<uint32_t>(items.size());
  const SpatialIndexListForm form = SpatialIndexListFormOf(list, count);
  isRuns = form.isRuns;
  items.resize(first + form.words);
  SpatialIndexListEncode(list, count, form, items.data() + first);
  return keepOnce(builder, first, form.words, isRuns ? 1 : 0);
}

// Splits a pending node into its sub-cells: children that branch become pending nodes of the
// next level, the others leaves. Children lie side by side in sub-cell order.
void split(Builder& builder, const Pending& node, const uint32_t* list,
           GrowingArray<uint32_t>& nextLists, GrowingArray<Pending>& nextPending) {
  SpatialIndexBlock& block = builder.block;
  const uint32_t count = node.count;
  double middle[3];
  for (int axis = 0; axis < 3; ++axis) {
    middle[axis] = (node.bound[axis + 3] + node.bound[axis]) * 0.5;
  }
  builder.subCells.resize(count);
  uint8_t* subCells = builder.subCells.data();
  uint32_t received[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (uint32_t item = 0; item < count; ++item) {
    // The bounds are read through the list, all over the array in the upper levels.
    if (item + PREFETCH_DISTANCE < count) {
      __builtin_prefetch(builder.bounds + 6 * static_cast<size_t>(list[item + PREFETCH_DISTANCE]));
    }
    const uint8_t overlapped =
        overlappedSubCells(builder.bounds + 6 * static_cast<size_t>(list[item]), node.bound, middle);
    subCells[item] = overlapped;
    for (int subCell = 0; subCell < 8; ++subCell) received[subCell] += (overlapped >> subCell) & 1;
  }
  // Empty sub-cells get no node.
  uint32_t mask = 0;
  for (int subCell = 0; subCell < 8; ++subCell) {
    if (received[subCell] > 0) mask |= 1u << subCell;
  }
  size_t start[8];
  size_t dealt = 0;
  for (int subCell = 0; subCell < 8; ++subCell) {
    start[subCell] = dealt;
    dealt += received[subCell] + 1;
  }
  builder.sorted.resize(dealt);
  dealReversed(list, subCells, count, start, builder.sorted.data());
  const uint32_t* sorted = builder.sorted.data();
  const uint32_t firstChild = static_cast<uint32_t>(block.nodes.size());
  block.nodes.append(SpatialIndexChildRank(mask, 8), SpatialIndexNode{0, 0});
  block.nodes[node.node] = SpatialIndexNode{firstChild, SPATIAL_INDEX_BRANCH | mask};

  int fullCount = 0;  // sub-cells so far whose list received every item
  for (int subCell = 7; subCell >= 0; --subCell) {
    const uint32_t childCount = received[subCell];
    if (childCount == count) ++fullCount;
    if (childCount == 0) continue;
    Pending child{firstChild + SpatialIndexChildRank(mask, subCell), 0, 0, childCount, {}};
    SpatialIndexSubCellBound(node.bound, subCell, child.bound);
    const bool isFinal =
        fullCount > 1 || (child.bound[3] - child.bound[0]) < SPATIAL_INDEX_MIN_CELL_EXTENT;
    child.level = isFinal ? SPATIAL_INDEX_LEAF_LEVEL : node.level + 1;
    if (childCount > static_cast<uint32_t>(SPATIAL_INDEX_LEAF_CAPACITY) &&
        child.level < SPATIAL_INDEX_BRANCH_LEVEL_LIMIT) {
      child.listFirst = nextLists.size();
      nextLists.resize(child.listFirst + childCount);
      std::memcpy(nextLists.data() + child.listFirst, sorted + start[subCell], childCount * sizeof(uint32_t));
      nextPending.push_back(child);
      continue;
    }
    bool isRuns = false;
    const uint32_t first = storeList(builder, sorted + start[subCell], childCount, isRuns);
    block.nodes[child.node] = SpatialIndexNode{first, childCount | (isRuns ? SPATIAL_INDEX_RUNS : 0u)};
  }
}

void makeStub(Builder& builder, const Pending& node, const uint32_t* list) {
  SpatialIndexBlock& block = builder.block;
  bool isRuns = false;
  const uint32_t first = storeList(builder, list, node.count, isRuns);
  block.nodes[node.node] = SpatialIndexNode{static_cast<uint32_t>(block.stubs.size()), SPATIAL_INDEX_STUB};
  block.stubs.push_back(SpatialIndexStub{first, node.count, node.level, isRuns ? 1u : 0u});
}

// What the block would take if the building stopped here: its records, and the pending lists,
// which would then be copied into it as stubs.
size_t bytesSoFar(const Builder& builder, size_t pendingLeft, size_t listsLeft) {
  const SpatialIndexBlock& block = builder.block;
  return block.nodes.size() * sizeof(SpatialIndexNode) + block.items.size() * sizeof(uint32_t) +
         builder.kept.size() * sizeof(KeptList) +
         pendingLeft * (sizeof(Pending) + sizeof(SpatialIndexStub) + sizeof(void*)) +
         2 * listsLeft * sizeof(uint32_t);
}

}  // namespace

size_t SpatialIndexBlockBytes(const SpatialIndexBlock& block) {
  return sizeof(SpatialIndexBlock) + block.nodes.size() * sizeof(SpatialIndexNode) +
         block.items.size() * sizeof(uint32_t) +
         block.stubs.size() * (sizeof(SpatialIndexStub) + sizeof(void*));
}

void SpatialIndexBlockBuild(const double* bounds, const double bound[6], int32_t level,
                            const uint32_t* list, uint32_t count, size_t limitBytes,
                            SpatialIndexBlock& block) {
  Builder builder{bounds, block, {}, 0, true, 0, 0, {}, {}, {}, {}};
  block.nodes.push_back(SpatialIndexNode{0, 0});
  if (!(count > static_cast<uint32_t>(SPATIAL_INDEX_LEAF_CAPACITY) &&
        level < SPATIAL_INDEX_BRANCH_LEVEL_LIMIT)) {
    block.items.resize(count);
    if (count > 0) std::memcpy(block.items.data(), list, count * sizeof(uint32_t));
    block.nodes[0] = SpatialIndexNode{0, count};
  } else {
    Pending top{0, level, 0, count, {}};
    for (int i = 0; i < 6; ++i) top.bound[i] = bound[i];
    builder.lists[0].resize(count);
    std::memcpy(builder.lists[0].data(), list, count * sizeof(uint32_t));
    builder.pending[0].push_back(top);
    // Level by level, so that a block cut short by its limit is as deep on every side.
    int now = 0;
    bool isTop = true;
    bool isCut = false;
    while (builder.pending[now].size() > 0 && !isCut) {
      const int next = 1 - now;
      for (size_t i = 0; i < builder.pending[now].size(); ++i) {
        const Pending node = builder.pending[now][i];
        const size_t listsLeft =
            builder.lists[now].size() - node.listFirst + builder.lists[next].size();
        const size_t pendingLeft = builder.pending[now].size() - i + builder.pending[next].size();
        if (!isTop && bytesSoFar(builder, pendingLeft, listsLeft) > limitBytes) {
          for (size_t j = i; j < builder.pending[now].size(); ++j) {
            const Pending& stub = builder.pending[now][j];
            makeStub(builder, stub, builder.lists[now].data() + stub.listFirst);
          }
          for (const Pending& stub : builder.pending[next]) {
            makeStub(builder, stub, builder.lists[next].data() + stub.listFirst);
          }
          isCut = true;
          break;
        }
        isTop = false;
        split(builder, node, builder.lists[now].data() + node.listFirst, builder.lists[next],
              builder.pending[next]);
      }
      builder.pending[now].clear();
      builder.lists[now].clear();
      builder.isLookingUp = true;
      builder.lookups = 0;
      builder.found = 0;
      if (isCut) builder.pending[next].clear();
      now = next;
    }
  }
  block.nodes.shrinkToFit();
  block.items.shrinkToFit();
  block.stubs.shrinkToFit();
  if (block.stubs.size() > 0) {
    block.below = new std::atomic<SpatialIndexBlock*>[block.stubs.size()]();
  }
  block.bytes = SpatialIndexBlockBytes(block);
}
