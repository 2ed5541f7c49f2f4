#include "scene/spatial_index_cache.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "scene/spatial_index_list.h"
#include "scene/spatial_index_reader.h"

struct SpatialIndexCache {
  struct Dropped {
    SpatialIndexBlock* block;
    uint64_t epoch;  // the epoch that began after it was unlinked
  };

  GrowingArray<double> bounds;
  size_t cacheBytes;
  size_t blockBytes;

  std::mutex mutex;  // guards everything below, and the links below stubs
  std::condition_variable isBuilt;
  std::vector<SpatialIndexBlock*> clock;  // the blocks held, swept for the least recently used
  size_t hand = 0;
  std::vector<Dropped> dropped;           // unlinked, freed once no walk can hold them
  size_t liveBytes = 0;
  size_t droppedBytes = 0;
  size_t peakBytes = 0;
  uint64_t builtCount = 0;
  uint64_t droppedCount = 0;
};

namespace {

// Room for more records without a move on each: a vector reserved one more each time would
// reallocate, and copy all it holds, on every block built.
template <typename T>
void reserveFor(std::vector<T>& records, size_t more) {
  const size_t wanted = records.size() + more;
  if (wanted > records.capacity()) records.reserve(wanted > 2 * records.capacity() ? wanted : 2 * records.capacity());
}

// Marks a link whose block is being built by some thread; others wait for it.
SpatialIndexBlock buildingMark;
SpatialIndexBlock* const BUILDING = &buildingMark;

// Frees the dropped blocks that no running walk began early enough to have seen.
void freeUnseen(SpatialIndexCache& cache) {
  if (cache.dropped.empty()) return;
  const uint64_t oldest = SpatialIndexReaderOldest();
  size_t kept = 0;
  for (const SpatialIndexCache::Dropped& entry : cache.dropped) {
    if (entry.epoch <= oldest) {
      cache.droppedBytes -= entry.block->bytes;
      delete entry.block;
    } else {
      cache.dropped[kept++] = entry;
    }
  }
  cache.dropped.resize(kept);
}

// Takes a held block and every block below it out of the clock; their memory waits in dropped.
void dropTree(SpatialIndexCache& cache, SpatialIndexBlock* block,
              std::vector<SpatialIndexBlock*>& unlinked) {
  block->isRetired = true;
  SpatialIndexBlock* last = cache.clock.back();
  cache.clock[block->clockPosition] = last;
  last->clockPosition = block->clockPosition;
  cache.clock.pop_back();
  cache.liveBytes -= block->bytes;
  cache.droppedBytes += block->bytes;
  ++cache.droppedCount;
  unlinked.push_back(block);
  for (size_t stub = 0; stub < block->stubs.size(); ++stub) {
    SpatialIndexBlock* below = block->below[stub].load();
    if (below != nullptr && below != BUILDING && !below->isRetired) dropTree(cache, below, unlinked);
  }
}

// Unlinks the blocks and hands them to dropped with the epoch that begins after the unlinking:
// a walk that announced that epoch or a later one cannot reach them.
void retire(SpatialIndexCache& cache, const std::vector<SpatialIndexBlock*>& unlinked) {
  if (unlinked.empty()) return;
  const uint64_t epoch = SpatialIndexReaderNextEpoch();
  for (SpatialIndexBlock* block : unlinked) cache.dropped.push_back({block, epoch});
}

// A clock sweep: a block used since the hand last passed gets another round.
SpatialIndexBlock* nextVictim(SpatialIndexCache& cache, const SpatialIndexBlock* keep) {
  for (size_t tries = 0; tries < 2 * cache.clock.size() + 2; ++tries) {
    if (cache.hand >= cache.clock.size()) cache.hand = 0;
    SpatialIndexBlock* block = cache.clock[cache.hand];
    ++cache.hand;
    if (block == keep) continue;
    if (block->isRecentlyUsed.load(std::memory_order_relaxed)) {
      block->isRecentlyUsed.store(false, std::memory_order_relaxed);
      continue;
    }
    return block;
  }
  return nullptr;
}

// Drops blocks until the held ones fit (keep, just built, stays) or, with keep null, all of them.
void makeRoom(SpatialIndexCache& cache, const SpatialIndexBlock* keep) {
  std::vector<SpatialIndexBlock*> unlinked;
  while (!cache.clock.empty() && (keep == nullptr || cache.liveBytes > cache.cacheBytes)) {
    SpatialIndexBlock* victim = keep == nullptr ? cache.clock.back() : nextVictim(cache, keep);
    if (victim == nullptr) break;
    victim->parent->below[victim->stubInParent].store(nullptr);
    dropTree(cache, victim, unlinked);
  }
  reserveFor(cache.dropped, unlinked.size());
  retire(cache, unlinked);
}

std::unique_ptr<SpatialIndexBlock> buildBlock(SpatialIndexCache& cache,
                                              const SpatialIndexBlock& parent, uint32_t stub,
                                              const double bound[6]) {
  std::unique_ptr<SpatialIndexBlock> block(new SpatialIndexBlock);
  const SpatialIndexStub& top = parent.stubs[stub];
  GrowingArray<uint32_t> list;
  list.resize(top.count);
  SpatialIndexListDecode(parent.items.data() + top.first, top.isRuns != 0, top.count, list.data());
  SpatialIndexBlockBuild(cache.bounds.data(), bound, top.level, list.data(), top.count, cache.blockBytes,
                         *block);
  block->parent = &parent;
  block->stubInParent = stub;
  return block;
}

SpatialIndexBlock* buildBelow(SpatialIndexCache& cache, const SpatialIndexBlock& parent,
                              uint32_t stub, const double bound[6]) {
  std::atomic<SpatialIndexBlock*>& link = parent.below[stub];
  std::unique_lock<std::mutex> lock(cache.mutex);
  for (;;) {
    SpatialIndexBlock* seen = link.load();
    if (seen == nullptr) break;
    if (seen != BUILDING) return seen;
    cache.isBuilt.wait(lock);
  }
  link.store(BUILDING);
  lock.unlock();

  std::unique_ptr<SpatialIndexBlock> fresh;
  try {
    try {
      fresh = buildBlock(cache, parent, stub, bound);
    } catch (const std::bad_alloc&) {
      // Room may be had by dropping every other block and freeing what no walk holds.
      lock.lock();
      makeRoom(cache, nullptr);
      freeUnseen(cache);
      lock.unlock();
      fresh = buildBlock(cache, parent, stub, bound);
    }
    lock.lock();
    reserveFor(cache.clock, 1);
    reserveFor(cache.dropped, 1);
  } catch (...) {
    if (!lock.owns_lock()) lock.lock();
    link.store(nullptr);
    cache.isBuilt.notify_all();
    throw;
  }

  SpatialIndexBlock* block = fresh.release();
  ++cache.builtCount;
  link.store(block);
  if (parent.isRetired) {
    // Dropped while this one was being built: it serves the walks that are in it, then goes too.
    block->isRetired = true;
    cache.droppedBytes += block->bytes;
    retire(cache, {block});
  } else {
    block->clockPosition = cache.clock.size();
    cache.clock.push_back(block);
    cache.liveBytes += block->bytes;
    makeRoom(cache, block);
  }
  if (cache.liveBytes + cache.droppedBytes > cache.peakBytes) {
    cache.peakBytes = cache.liveBytes + cache.droppedBytes;
  }
  freeUnseen(cache);
  cache.isBuilt.notify_all();
  return block;
}

}  // namespace

SpatialIndexCache* SpatialIndexCacheCreate(GrowingArray<double>&& bounds, size_t cacheBytes,
                                           size_t blockBytes) {
  SpatialIndexCache* cache = new SpatialIndexCache;
  cache->bounds = static_cast<GrowingArray<double>&&>(bounds);
  cache->cacheBytes = cacheBytes;
  cache->blockBytes = blockBytes;
  return cache;
}

void SpatialIndexCacheDestruct(SpatialIndexCache* cache) {
  if (cache == nullptr) return;
  for (SpatialIndexBlock* block : cache->clock) delete block;
  for (const SpatialIndexCache::Dropped& entry : cache->dropped) delete entry.block;
  delete cache;
}

const SpatialIndexBlock& SpatialIndexCacheBelow(SpatialIndexCache& cache,
                                                const SpatialIndexBlock& parent, uint32_t stub,
                                                const double bound[6]) {
  SpatialIndexBlock* block = parent.below[stub].load();
  if (block == nullptr || block == BUILDING) block = buildBelow(cache, parent, stub, bound);
  if (!block->isRecentlyUsed.load(std::memory_order_relaxed)) {
    block->isRecentlyUsed.store(true, std::memory_order_relaxed);
  }
  return *block;
}

const SpatialIndexBlock* SpatialIndexCacheBuilt(const SpatialIndexBlock& parent, uint32_t stub) {
  SpatialIndexBlock* block = parent.below[stub].load();
  if (block == nullptr || block == BUILDING) return nullptr;
  if (!block->isRecentlyUsed.load(std::memory_order_relaxed)) {
    block->isRecentlyUsed.store(true, std::memory_order_relaxed);
  }
  return block;
}

SpatialIndexCacheCounts SpatialIndexCacheCountsOf(SpatialIndexCache& cache) {
  std::lock_guard<std::mutex> lock(cache.mutex);
  return SpatialIndexCacheCounts{cache.builtCount, cache.droppedCount,
                                 cache.liveBytes + cache.droppedBytes, cache.peakBytes};
}
