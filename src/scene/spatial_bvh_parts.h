// The records of the bounding-volume hierarchy (scene/spatial_bvh.h) and the steps that make them,
// shared by its three files: the widened triangle boxes (spatial_bvh_widening.cpp), the build
// (spatial_bvh_build.cpp) and the query (spatial_bvh.cpp). Nothing outside them (and their tests)
// includes this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "geometry/triangle.h"
#include "scene/growing_array.h"
#include "scene/spatial_bvh.h"

inline constexpr int SPATIAL_BVH_WIDTH = 8;  // children per node

// A node holds the boxes of its children side by side, for the test of all at once (the nodes
// start on a cache line). Two forms: plain floats, and packed into half the bytes, which large
// models read faster (fewer lines to miss) and small ones slower (the reading adds to every test).
struct SpatialBvhNode {
  float bounds[6][SPATIAL_BVH_WIDTH];  // per child: lower x, y, z, upper x, y, z
  uint32_t child[SPATIAL_BVH_WIDTH];   // an inner child: its node; a leaf: its number
  uint32_t count[SPATIAL_BVH_WIDTH];   // 0 for an inner child (or an unused one, whose box is
                                       // empty); a leaf: its number of triangles
};

// Each bound is a number of steps from the node's lower corner, the step per axis a power of two:
// bound q on axis a reads as base[a] + q × step[a] in floats (SpatialBvhDecoded), and the build
// rounds every bound outward until that reading holds the child's box, so a ray that enters the
// box enters its reading too.
struct SpatialBvhPackedNode {
  float base[3];
  float step[3];
  uint8_t bounds[6][SPATIAL_BVH_WIDTH];  // per child: lower x, y, z, upper x, y, z
  uint32_t child[SPATIAL_BVH_WIDTH];     // as in SpatialBvhNode
  uint8_t count[SPATIAL_BVH_WIDTH];      // as in SpatialBvhNode
  uint8_t used;                          // bit c set when child c exists
  uint8_t unused[15];
};
static_assert(sizeof(SpatialBvhPackedNode) == 128, "two cache lines");

// Triangles from which on the nodes are packed and the leaves have eight lanes where the processor
// tests eight at once: the records' misses then outweigh the longer node test and the wider leaf
// test, which on smaller models, whose records stay in cache, cost more than they save.
inline constexpr uint32_t SPATIAL_BVH_LARGE_MIN = 1u << 17;

// A bound of a packed node as the walk reads it: the multiplication is exact (q has 8 bits, step
// is a power of two of a normal float), the one rounding is the addition's.
inline float SpatialBvhDecoded(float base, float step, uint8_t steps) {
  return base + static_cast<float>(steps) * step;
}

// A leaf's triangles as the wide test reads them: coordinate k (x0 y0 z0 x1 y1 z1 x2 y2 z2) of
// lane j at coordinates[k][j], floats that widen exactly to the triangle's vertices, and the
// triangles' numbers after, read only on a hit. Lanes past the leaf's triangles repeat its first.
struct SpatialBvhLanes {
  float coordinates[9][4];
  uint32_t triangle[4];
};

// The same for leaves of up to eight triangles, for the test of eight lanes at once.
struct SpatialBvhLanes8 {
  float coordinates[9][8];
  uint32_t triangle[8];
};

inline constexpr uint32_t SPATIAL_BVH_LEAF_MAX = 4;             // one wide test
inline constexpr uint32_t SPATIAL_BVH_LEAF8_MAX = 8;            // one test of eight lanes
inline constexpr uint32_t SPATIAL_BVH_LEAF_FLAG = 0x80000000u;  // the build's mark of a leaf
inline constexpr size_t SPATIAL_BVH_LINE = 64;                  // a cache line
inline constexpr uint32_t SPATIAL_BVH_NO_TRIANGLE = 0xFFFFFFFFu;  // a number no triangle has
// Records from which on the walk fetches the parts it pushes: smaller ones stay in a core's own
// cache, where fetching them only adds to every push.
inline constexpr size_t SPATIAL_BVH_PREFETCH_MIN = size_t{1} << 18;

struct SpatialBvh {
  GrowingArray<unsigned char> nodeStorage;  // room for the nodes and for aligning them
  // nodes[0] holds the root's parts, in one of the two forms (neither: nothing boxed).
  const SpatialBvhNode* nodes = nullptr;
  const SpatialBvhPackedNode* packedNodes = nullptr;
  size_t nodeCount = 0;
  // Per leaf: its lanes when the wide test reads the compact copy (eight lanes where the
  // processor tests eight at once), else four triangle numbers (the unused repeat the first).
  GrowingArray<SpatialBvhLanes> lanes;
  GrowingArray<SpatialBvhLanes8> lanes8;
  // The first leaf's lanes, on a cache line of the array above that holds them (nullptr when
  // it holds none): its records are moved there after the build, so that none straddles a line
  // more than its size needs.
  const SpatialBvhLanes* lanesStart = nullptr;
  const SpatialBvhLanes8* lanes8Start = nullptr;
  GrowingArray<uint32_t> order;
  GrowingArray<uint32_t> always;  // triangles without a bounded widening: tested on every ray
  const Triangle* triangles = nullptr;
  uint32_t triangleCount = 0;
  bool prefetches = false;  // whether the walk fetches the parts it pushes (set by the build)
  double originLimit = 0.0;  // the magnitude of origin components the widening allows for
};

// A ray as the node test reads it.
struct SpatialBvhBoxRay {
  float origin[3];   // the origin and 1 / direction rounded to floats (the inverse infinite where
  float inverse[3];  // the double one exceeds the float range)
  int nearFace[3];   // per axis, the row of a node's bounds the ray enters by: lower, or upper
                     // when the inverse is negative (a -0 component included)
};

// What the walk of one query reads (scene/spatial_bvh_walk.h).
struct SpatialBvhWalk {
  const SpatialBvhNode* nodes;  // one of the two forms, the other nullptr
  const SpatialBvhPackedNode* packedNodes;
  const SpatialBvhLanes* lanes;    // nullptr (and no lanes8): the leaves are tested one triangle
  const SpatialBvhLanes8* lanes8;  // at a time
  const uint32_t* order;           // without lanes
  const Triangle* triangles;
  const Triangle* lastHit;  // never taken
  uint32_t lastHitNumber;   // its number, or SPATIAL_BVH_NO_TRIANGLE when it is none of ours
  bool prefetches;          // as the hierarchy's
  SpatialBvhBoxRay box;
  double origin[3];
  double direction[3];
};

// The walk compiled for AVX2 (spatial_bvh_walk_wide.cpp), for hierarchies with lanes: whether this
// build and processor have it, and the walk, which lowers hit to the nearest distance it finds.
bool SpatialBvhWalkWideAvailable();
void SpatialBvhWalkWide(const SpatialBvhWalk& walk, SpatialBvhHit& hit);

// The same compiled for AVX-512 (spatial_bvh_walk_wide8.cpp), for hierarchies with lanes8.
bool SpatialBvhWalkWide8Available();
void SpatialBvhWalkWide8(const SpatialBvhWalk& walk, SpatialBvhHit& hit);

struct SpatialBvhBox {
  float lower[3];
  float upper[3];
};

// Magnitudes beyond which no hierarchy is built (and no query certified): the octree's certificate
// needs every rounding in its walk far below its margins.
inline constexpr double SPATIAL_BVH_MAGNITUDE_MAX = 17179869184.0;  // 2^34

// The nearest float at or below, and at or above, a double (infinite beyond the float range).
float SpatialBvhFloatBelow(double value);
float SpatialBvhFloatAbove(double value);

// The box of the triangle widened for rays from origins within originLimit (per component);
// false when the triangle has no bounded widening and must be tested on every ray.
bool SpatialBvhTriangleBox(const Triangle& triangle, double originLimit, SpatialBvhBox& box);

// A boxed triangle: its number and its box.
struct SpatialBvhItem {
  SpatialBvhBox box;
  float centre[3];
  uint32_t triangle;
};

// Fills node's base, steps and bounds for the boxes of the children whose bit of node.used is set,
// so that each decoded box holds its box.
void SpatialBvhQuantiseBoxes(const SpatialBvhBox boxes[SPATIAL_BVH_WIDTH],
                             SpatialBvhPackedNode& node);

// The records' forms: packed nodes or not; leaves of up to eight triangles in eight lanes, or of
// four (always four without the compact copy or a processor that tests eight at once).
struct SpatialBvhForm {
  bool isPacked;
  bool hasEightLanes;
};

// Builds the nodes and leaves of bvh in form over items, which it reorders and then releases;
// compact, the index's nine floats per triangle, fills the leaves' lanes when not nullptr.
void SpatialBvhBuildTree(SpatialBvh& bvh, GrowingArray<SpatialBvhItem>& items, const float* compact,
                         SpatialBvhForm form);

// SpatialBvhCreate with the records' form chosen rather than by the model's size and processor.
SpatialBvh* SpatialBvhCreateIn(const Triangle* triangles, int32_t count, const float* compact,
                               const double rootBound[6], SpatialBvhForm form);
