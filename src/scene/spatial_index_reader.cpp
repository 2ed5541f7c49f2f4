#include "scene/spatial_index_reader.h"

#include <atomic>
#include <cstddef>

// A thread's announcement: the epoch at which its current walk began, 0 between walks.
struct SpatialIndexReaderSlot {
  alignas(64) std::atomic<uint64_t> epoch{0};
  std::atomic<bool> isClaimed{false};
};

namespace {

// Every thread that walks an index with blocks on demand takes a slot for its life. Epochs are
// shared by all indexes: a walk in one merely delays freeing in another.
constexpr size_t READER_SLOTS = 256;
SpatialIndexReaderSlot readerSlots[READER_SLOTS];
std::atomic<size_t> readerSlotsUsed{0};  // slots at or beyond this were never claimed
std::atomic<uint64_t> currentEpoch{1};
// Walks on threads beyond READER_SLOTS are counted here instead; while any runs, nothing is freed.
SpatialIndexReaderSlot overflowReaders;

struct ThreadReader {
  SpatialIndexReaderSlot* slot = nullptr;
  ~ThreadReader() {
    if (slot != nullptr && slot != &overflowReaders) slot->isClaimed.store(false, std::memory_order_release);
  }
};
thread_local ThreadReader threadReader;

SpatialIndexReaderSlot* claimSlot() {
  for (size_t i = 0; i < READER_SLOTS; ++i) {
    bool isFree = false;
    if (!readerSlots[i].isClaimed.load(std::memory_order_relaxed) &&
        readerSlots[i].isClaimed.compare_exchange_strong(isFree, true)) {
      size_t used = readerSlotsUsed.load();
      while (used < i + 1 && !readerSlotsUsed.compare_exchange_weak(used, i + 1)) {
      }
      return &readerSlots[i];
    }
  }
  return &overflowReaders;
}

}  // namespace

SpatialIndexReaderSlot* SpatialIndexReaderEnter() {
  ThreadReader& reader = threadReader;
  if (reader.slot == nullptr) reader.slot = claimSlot();
  if (reader.slot == &overflowReaders) {
    overflowReaders.epoch.fetch_add(1);
  } else {
    // Announced before any link is read: a block unlinked before this store is never reached.
    reader.slot->epoch.store(currentEpoch.load());
  }
  return reader.slot;
}

void SpatialIndexReaderLeave(SpatialIndexReaderSlot* slot) {
  if (slot == &overflowReaders) {
    overflowReaders.epoch.fetch_sub(1);
  } else {
    slot->epoch.store(0, std::memory_order_release);
  }
}

uint64_t SpatialIndexReaderNextEpoch() { return currentEpoch.fetch_add(1) + 1; }

uint64_t SpatialIndexReaderOldest() {
  if (overflowReaders.epoch.load() != 0) return 0;
  uint64_t oldest = UINT64_MAX;
  const size_t used = readerSlotsUsed.load();
  for (size_t i = 0; i < used; ++i) {
    const uint64_t epoch = readerSlots[i].epoch.load();
    if (epoch != 0 && epoch < oldest) oldest = epoch;
  }
  return oldest;
}
