// SpatialIndexReader: the epochs that tell when a block dropped from the cache (scene/
// spatial_index_cache.h) may be freed. A walk that may enter blocks built on demand announces
// the epoch it began in and withdraws it when done; a block unlinked in some epoch can be seen
// only by walks that began before it, so it is freed once none of them runs any more. Epochs
// are shared by every index in the process.
#pragma once

#include <cstdint>

struct SpatialIndexReaderSlot;

// Brackets one walk that may enter blocks of a cache; sections do not nest on one thread.
SpatialIndexReaderSlot* SpatialIndexReaderEnter();
void SpatialIndexReaderLeave(SpatialIndexReaderSlot* slot);

// Begins a new epoch and gives it: a walk announced in it or later cannot reach what was
// unlinked before.
uint64_t SpatialIndexReaderNextEpoch();

// The oldest epoch a running walk began in: UINT64_MAX when none runs, 0 while a walk without a
// slot of its own runs (then nothing may be freed).
uint64_t SpatialIndexReaderOldest();
