// The hierarchy's walk for one query, shared by its three forms: spatial_bvh.cpp (nodes tested with
// SSE2 or one child at a time, leaves one triangle at a time), spatial_bvh_walk_wide.cpp (compiled
// for AVX2: nodes in one register, leaves by the wide test on their four lanes) and
// spatial_bvh_walk_wide8.cpp (AVX-512: leaves of eight lanes). Included inside their unnamed
// namespaces, after each has defined, for both forms of node,
//   uint32_t enteredChildren(const SpatialBvhNode&, const SpatialBvhBoxRay&, float limit,
//                            float entries[SPATIAL_BVH_WIDTH]);
//   uint32_t enteredChildren(const SpatialBvhPackedNode&, ...);
//   LeafRay, leafRayOf(const SpatialBvhWalk&),
//   void testLeaf(const SpatialBvhWalk&, const LeafRay&, uint32_t leaf, uint32_t count,
//                 SpatialBvhHit&) and
//   void prefetchLeaf(const SpatialBvhWalk&, uint32_t leaf), which starts loading its records;
// so every copy is compiled for its own processor and stays private to its file.
#pragma once

// The build's binary tree is at most 48 levels deep before its splits halve the items, so no path
// has more than 80 nodes, each leaving all but one of its children pending.
constexpr int STACK_MAX = (SPATIAL_BVH_WIDTH - 1) * 80;

inline void considerHit(SpatialBvhHit& hit, const Triangle* triangle, double distance) {
  if (!(distance < DBL_MAX)) return;  // never accepted by the octree either
  if (distance < hit.distance) {
    hit.distance = distance;
    hit.triangle = triangle;
    hit.isTied = false;
  } else if (distance == hit.distance) {
    hit.isTied = true;
  }
}

// For a distance >= 0: the nearest float at or above it.
inline float floatAtOrAbove(double distance) {
  if (!(distance <= FLT_MAX)) return INFINITY;
  float narrowed = static_cast<float>(distance);
  if (static_cast<double>(narrowed) < distance) {
    // The next float up: narrowed is neither negative nor infinite.
    uint32_t bits;
    __builtin_memcpy(&bits, &narrowed, sizeof(bits));
    ++bits;
    __builtin_memcpy(&narrowed, &bits, sizeof(bits));
  }
  return narrowed;
}

// A part waiting on the stack: a node, or a leaf (count, its number of triangles, != 0), and where
// the ray enters it.
struct Pending {
  uint32_t child;
  uint32_t count;
  float entry;
};

// Starts loading the lines of a record of bytes at start. Always inlined, as is every caller: GCC
// takes a function that only prefetches for one without effects, and drops calls to it. Records
// whose size is a whole number of lines start on a line (the nodes and eight-lane leaves), so
// their last byte lies on a line already fetched; the others' may not.
template <size_t BYTES>
[[gnu::always_inline]] inline void prefetchLines(const void* start) {
  const char* first = static_cast<const char*>(start);
  for (size_t line = 0; line < BYTES; line += SPATIAL_BVH_LINE) __builtin_prefetch(first + line);
  if constexpr (BYTES % SPATIAL_BVH_LINE != 0) __builtin_prefetch(first + BYTES - 1);
}

// Starts loading a pending part's records.
template <typename Node>
[[gnu::always_inline]] inline void prefetch(const SpatialBvhWalk& walk, const Node* nodes,
                                            const Pending& part) {
  if (part.count == 0) {
    prefetchLines<sizeof(Node)>(&nodes[part.child]);
  } else {
    prefetchLeaf(walk, part.child);
  }
}

// Visits every part the ray enters at a parameter no later than the nearest distance found so far
// (hit, which holds what was found before), nearest first, over nodes of either form.
template <typename Node, bool PREFETCHES>
inline void walkNodes(const SpatialBvhWalk& walk, const Node* nodes, SpatialBvhHit& hit) {
  const LeafRay leafRay = leafRayOf(walk);
  Pending stack[STACK_MAX];
  int depth = 0;
  Pending current{0, 0, 0.0f};
  // The nearest distance so far rounded up: parts entered beyond it hold no distance at or below
  // it. Parts entered at it exactly may, and are visited (which tests more, never less).
  float farthest = floatAtOrAbove(hit.distance);
  for (;;) {
    if (current.count != 0) {
      const double before = hit.distance;
      testLeaf(walk, leafRay, current.child, current.count, hit);
      if (hit.distance < before) farthest = floatAtOrAbove(hit.distance);
    } else {
      const Node& node = nodes[current.child];
      float entries[SPATIAL_BVH_WIDTH];
      uint32_t entered = enteredChildren(node, walk.box, farthest, entries);
      if (entered != 0) {
        // The nearest entered child is visited now; the others are pushed, the farther deeper,
        // and fetched meanwhile.
        int k = __builtin_ctz(entered);
        entered &= entered - 1;
        current = Pending{node.child[k], node.count[k], entries[k]};
        const int base = depth;
        while (entered != 0) {
          k = __builtin_ctz(entered);
          entered &= entered - 1;
          Pending other{node.child[k], node.count[k], entries[k]};
          if (other.entry < current.entry) {
            const Pending nearer = other;
            other = current;
            current = nearer;
          }
          if constexpr (PREFETCHES) prefetch(walk, nodes, other);
          int at = depth++;
          while (at > base && stack[at - 1].entry < other.entry) {
            stack[at] = stack[at - 1];
            --at;
          }
          stack[at] = other;
        }
        continue;
      }
    }
    // The next pending part that may still hold a distance <= the nearest so far (ties count).
    for (;;) {
      if (depth == 0) {
        return;
      }
      const Pending& pending = stack[--depth];
      if (pending.entry <= farthest) {
        current = pending;
        break;
      }
    }
  }
}

inline void walkHierarchy(const SpatialBvhWalk& walk, SpatialBvhHit& hit) {
  if (walk.packedNodes != nullptr) {
    if (walk.prefetches) {
      walkNodes<SpatialBvhPackedNode, true>(walk, walk.packedNodes, hit);
    } else {
      walkNodes<SpatialBvhPackedNode, false>(walk, walk.packedNodes, hit);
    }
  } else if (walk.prefetches) {
    walkNodes<SpatialBvhNode, true>(walk, walk.nodes, hit);
  } else {
    walkNodes<SpatialBvhNode, false>(walk, walk.nodes, hit);
  }
}
