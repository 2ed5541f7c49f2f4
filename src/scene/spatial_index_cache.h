// SpatialIndexCache: the blocks of an octree that are built when a ray first enters them, kept
// while they fit in the cache's share of memory and dropped, least recently used first, when a
// new one does not; a dropped block is built again, identically, when a ray needs it again.
//
// Many threads may walk one index at once. A walk that may enter such blocks holds a reader
// section (scene/spatial_index_reader.h) from start to end; a dropped block is unlinked at once
// but freed only once every section that might have seen it has ended, so a walk never finds its
// blocks freed under it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scene/growing_array.h"
#include "scene/spatial_index_block.h"
#include "scene/spatial_index_reader.h"

struct SpatialIndexCache;

// bounds: six reals per triangle, which the cache takes over (blocks are built from them).
// cacheBytes: what the blocks built on demand may hold together; blockBytes: about what one
// holds. The caller releases the cache with SpatialIndexCacheDestruct, after the last walk.
SpatialIndexCache* SpatialIndexCacheCreate(GrowingArray<double>&& bounds, size_t cacheBytes,
                                           size_t blockBytes);

// Frees every block the cache built, and the cache.
void SpatialIndexCacheDestruct(SpatialIndexCache* cache);

// The block below stub number stub of parent, built now when it is missing; bound is the stub's
// cell. Only inside a reader section; the block stays valid until the section ends. Storage
// failure, when even dropping every other block does not make room, throws std::bad_alloc.
const SpatialIndexBlock& SpatialIndexCacheBelow(SpatialIndexCache& cache,
                                                const SpatialIndexBlock& parent, uint32_t stub,
                                                const double bound[6]);

// The block below stub number stub of parent when it is built now, else nullptr; builds nothing.
// Only inside a reader section, like SpatialIndexCacheBelow.
const SpatialIndexBlock* SpatialIndexCacheBuilt(const SpatialIndexBlock& parent, uint32_t stub);

struct SpatialIndexCacheCounts {
  uint64_t built;     // blocks built on demand so far
  uint64_t dropped;   // blocks dropped to make room
  size_t heldBytes;   // what the blocks held now take (those dropped but not yet freed included)
  size_t peakBytes;   // the most they took at once
};

SpatialIndexCacheCounts SpatialIndexCacheCountsOf(SpatialIndexCache& cache);
