#include "render/render_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <new>
#include <thread>
#include <vector>

#include "light/ray_tracer.h"
#include "render/render_tiles.h"

namespace {

// The single stream's batches are large, so that handing them over costs little beside tracing
// them, and several to a pass, so that the skeleton traces on while a save's tiles are collected.
constexpr int STREAM_TILES_PER_PASS = 4;
constexpr int STREAM_TILE_MIN = 32;
constexpr int STREAM_TILE_MAX = 4096;
constexpr int STREAM_SLOTS_MAX = 8;  // the skeleton is the slower side: few batches are in flight
constexpr size_t HITS_RESERVED_PER_PATH = 4;  // more grows the storage once
// The shader next in line spins for up to twice as long as the latest batch took to trace, when
// that was short; beside a longer one waking it costs the skeleton little.
constexpr std::chrono::nanoseconds SHADER_SPIN_MAX{2000000};
constexpr std::chrono::nanoseconds SKELETON_SPIN{50000};  // a shader is about to free a slot
constexpr int SPINS_PER_CLOCK_LOOK = 64;
constexpr int BATCHES_PER_SHADER = 2;  // one being shaded, one waiting for it

// Batches are numbered in the stream's order: batch n holds tile n % tiles of pass n / tiles + 1
// and is traced into slot n % slots of a ring. The skeleton thread traces batch n once its slot
// is free and publishes it by counting it traced. Each shading thread claims the next batch
// number with one atomic increment, waits for it, shades it, adds it to its pixels after the
// tile's previous pass and frees the slot. Only the shader next in line (whose batch is being
// traced) may spin while it waits, when batches are quick to trace; it hands that on to the next
// one as its batch comes, and the others sleep. So the skeleton takes no lock and makes no system
// call for a quick batch, and one, to wake the next in line, for a longer one. When the ring is
// full (the shaders are the slower side) the skeleton shades too.

// The traced paths of one tile of one pass, in the stream's order.
struct Batch {
  int pass = 0;
  int tile = 0;
  std::vector<PathEnd> ends;
  std::vector<size_t> hitsEnd;  // per path: one past its last hit in hits
  std::vector<PathHit> hits;
  std::vector<Vector3f> radiance;
};

// A batch is the skeleton's from its slot being free for it until it is counted traced, then its
// shader's until the slot is free again: the counters hand it over, no lock.
struct BatchSlot {
  alignas(64) std::atomic<int64_t> freeFor{0};  // the batch it may take next
  Batch batch;
};

// Beside the board; its fields are guarded as the board's are ("before start", "lock"), or are
// atomic.
struct StreamWork {
  const Camera& camera;
  const Scene& scene;
  Image& image;                  // a tile's pixels: whoever holds the tile's next pass
  Random& random;                // the skeleton's alone
  std::vector<ImageTile> tiles;  // before start
  std::vector<int> takenPass;    // lock: per tile, the last pass added to its pixels
  std::deque<BatchSlot> slots;   // before start, each batch handed over as above
  alignas(64) std::atomic<int64_t> traced{0};              // batches traced and published, in order
  std::atomic<int64_t> traceNanoseconds{INT64_MAX};        // how long the latest one took
  alignas(64) std::atomic<int64_t> nextClaim{0};           // the next batch number a shader takes
  alignas(64) std::atomic<int64_t> batchesEnd{INT64_MAX};  // how many there are, once traced
};

void relaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins for up to spinTime until isReady(); false when it is not, or on a stop.
template <typename IsReady>
bool spinUntil(RenderBoard& board, std::chrono::nanoseconds spinTime, IsReady isReady) {
  if (isReady()) return true;
  if (spinTime.count() <= 0) return false;
  const auto spinEnd = std::chrono::steady_clock::now() + spinTime;
  for (int spin = 1;; ++spin) {
    if (isReady()) return true;
    if (board.isStopping) return false;
    relaxCpu();
    if (spin % SPINS_PER_CLOCK_LOOK == 0) {
      if (std::chrono::steady_clock::now() > spinEnd) return false;
      std::this_thread::yield();  // on a crowded machine, to the thread it may be delaying
    }
  }
}

// Sleeps on bell until isReady(). The sleeper counts itself before its last look (all of it
// sequentially consistent), so whoever makes it ready either sees the count and rings, or was
// seen by that look. False on a stop.
template <typename IsReady>
bool sleepUntil(RenderBoard& board, RenderBell& bell, IsReady isReady) {
  RenderLock lock(board.lock);
  bell.sleepers.fetch_add(1);
  bell.wakes.wait(lock, [&] { return board.isStopping || isReady(); });
  bell.sleepers.fetch_sub(1);
  return !board.isStopping;
}

// Waits until isReady(), first spinning for up to spinTime, then asleep on bell. False on a stop.
template <typename IsReady>
bool awaitBell(RenderBoard& board, RenderBell& bell, std::chrono::nanoseconds spinTime,
               IsReady isReady) {
  return spinUntil(board, spinTime, isReady) ||
         (!board.isStopping && sleepUntil(board, bell, isReady));
}

// After a change someone asleep on bell may wait for: wakes them, if anyone sleeps there.
void ringBell(RenderBoard& board, RenderBell& bell) {
  if (bell.sleepers.load() == 0) return;
  { const RenderLock lock(board.lock); }  // the sleeper is in its wait, or has not looked yet
  bell.wakes.notify_all();
}

// Where the shader of batch number waits. Fewer seats than shaders waiting at once would only
// ring some of them in vain.
RenderBell& seatOf(RenderBoard& board, int64_t number) {
  const int64_t seats = static_cast<int64_t>(board.bells.size()) - 1;
  return board.bells[1 + static_cast<size_t>(number % seats)];
}

RenderBell& skeletonBell(RenderBoard& board) { return board.bells[0]; }

// Adds the first hits of a shaded batch's paths to the features of their pixels.
void addFeatures(StreamWork& work, const Batch& batch, const ImageTile& tile) {
  size_t path = 0;
  size_t firstHit = 0;
  ImageTileForEachPixel(tile, [&](int x, int y) {
    const PathEnd& end = batch.ends[path];
    const RayTracerFirstHit first =
        RayTracerFirstHitOf(batch.hits.data() + firstHit, batch.hitsEnd[path] - firstHit, end);
    ImageAddFeatures(work.image, x, y, batch.radiance[path],
                     RayTracerFeatures(work.scene, end.rayOrigin, first));
    firstHit = batch.hitsEnd[path];
    ++path;
  });
}

// Waits for batch number, shades it and adds it to its pixels after its tile's previous pass.
// False on a stop, or when every batch is taken.
bool shadeBatch(RenderBoard& board, StreamWork& work, int64_t number) {
  RenderBell& seat = seatOf(board, number);
  const auto isPastTheLast = [&] { return number >= work.batchesEnd.load(); };
  // Asleep until next in line, then maybe spinning until the batch is traced.
  if (!awaitBell(board, seat, std::chrono::nanoseconds(0),
                 [&] { return work.traced.load() >= number || isPastTheLast(); })) {
    return false;
  }
  const std::chrono::nanoseconds traceTime(work.traceNanoseconds.load(std::memory_order_relaxed));
  if (!awaitBell(board, seat, traceTime <= SHADER_SPIN_MAX ? 2 * traceTime : traceTime.zero(),
                 [&] { return work.traced.load() > number || isPastTheLast(); }) ||
      isPastTheLast()) {
    return false;
  }
  ringBell(board, seatOf(board, number + 1));  // that one is next in line now

  const int64_t slots = static_cast<int64_t>(work.slots.size());
  BatchSlot& slot = work.slots[static_cast<size_t>(number % slots)];
  Batch& batch = slot.batch;
  if (batch.tile == 0 && batch.pass > 1) board.mainWakes.notify_one();  // the pass has begun
  batch.radiance.clear();
  size_t firstHit = 0;
  for (size_t path = 0; path < batch.ends.size(); ++path) {
    batch.radiance.push_back(RayTracerShade(work.scene, batch.hits.data() + firstHit,
                                            batch.hitsEnd[path] - firstHit, batch.ends[path]));
    firstHit = batch.hitsEnd[path];
  }

  const size_t tileIndex = static_cast<size_t>(batch.tile);
  const ImageTile& tile = work.tiles[tileIndex];
  const int pass = batch.pass;
  {
    RenderLock lock(board.lock);
    board.workersWake.wait(lock, [&] {
      return board.isStopping ||
             (work.takenPass[tileIndex] == pass - 1 && RenderBoardIsGateOpen(board, pass));
    });
    if (board.isStopping) return false;
  }
  const Vector3f* radiance = batch.radiance.data();
  ImageTileForEachPixel(tile,
                        [&](int x, int y) { ImageAddToPixel(work.image, x, y, *radiance++); });
  if (ImageHasFeatures(work.image)) addFeatures(work, batch, tile);
  {
    RenderLock lock(board.lock);
    work.takenPass[tileIndex] = pass;
    RenderBoardCollect(board, lock, work.image, tile, tileIndex, pass);
  }
  board.workersWake.notify_all();  // a shader may be waiting for this tile's pass
  slot.freeFor.store(number + slots);
  ringBell(board, skeletonBell(board));
  return true;
}

// A traced batch that no shader has claimed yet, claimed, when at least one more waits besides
// it (so that every shader is busy and the next to finish would not take it at once); -1 when
// there is none.
int64_t claimTracedBatch(StreamWork& work) {
  int64_t next = work.nextClaim.load();
  while (next + 1 < work.traced.load()) {
    if (work.nextClaim.compare_exchange_weak(next, next + 1)) return next;
  }
  return -1;
}

// A shading thread: claims the batches in stream order and shades them.
void shadeSkeletons(RenderBoard& board, StreamWork& work) {
  while (shadeBatch(board, work, work.nextClaim.fetch_add(1))) {
  }
}

// The skeleton thread: the only one that draws, in stream order. While the ring is full (the
// shaders are the slower side) it shades the batches they have not claimed yet, and once every
// pass is traced it shades with them.
void traceSkeletons(RenderBoard& board, StreamWork& work) {
  const CameraPass cameraPass = CameraPassCreate(work.camera, work.image.width, work.image.height);
  const int tiles = static_cast<int>(work.tiles.size());
  const int64_t slots = static_cast<int64_t>(work.slots.size());
  int64_t number = 0;
  for (int pass = 1;; ++pass) {
    {
      const RenderLock lock(board.lock);
      if (board.isStopping) return;
      // Whether a pass is wanted is settled as it begins: the limit never cuts a begun one.
      // Main hears of a later pass from the shader of its first batch.
      if (pass > board.iterations) break;
      board.startedPass = pass;
      if (pass == 1) board.mainWakes.notify_one();
    }
    for (int tileIndex = 0; tileIndex < tiles; ++tileIndex, ++number) {
      BatchSlot& slot = work.slots[static_cast<size_t>(number % slots)];
      const auto isFree = [&] { return slot.freeFor.load() == number; };
      // A slot that a shader is about to free is worth a short spin; then a batch to shade, if
      // the shaders have fallen behind, or sleep.
      if (!spinUntil(board, SKELETON_SPIN, isFree)) {
        while (!isFree()) {
          if (board.isStopping) return;
          const int64_t unclaimed = claimTracedBatch(work);
          if (unclaimed >= 0 ? !shadeBatch(board, work, unclaimed)
                             : !sleepUntil(board, skeletonBell(board), isFree)) {
            return;
          }
        }
      }
      Batch& batch = slot.batch;
      batch.pass = pass;
      batch.tile = tileIndex;
      batch.ends.clear();
      batch.hitsEnd.clear();
      batch.hits.clear();
      const ImageTile& tile = work.tiles[static_cast<size_t>(tileIndex)];
      const auto began = std::chrono::steady_clock::now();
      ImageTileForEachPixel(tile, [&](int x, int y) {
        const Vector3f direction = CameraJitteredDirection(cameraPass, x, y, work.random);
        batch.ends.push_back(RayTracerTrace(work.scene, work.camera.viewPosition, direction,
                                            work.random, nullptr, batch.hits));
        batch.hitsEnd.push_back(batch.hits.size());
      });
      const auto traceTime = std::chrono::steady_clock::now() - began;
      work.traceNanoseconds.store(
          std::chrono::duration_cast<std::chrono::nanoseconds>(traceTime).count(),
          std::memory_order_relaxed);
      work.traced.store(number + 1);
      ringBell(board, seatOf(board, number));
    }
  }
  work.batchesEnd.store(number);
  for (size_t seat = 1; seat < board.bells.size(); ++seat) ringBell(board, board.bells[seat]);
  shadeSkeletons(board, work);
}

// The pixels of a stream batch, of an image of pixels pixels.
int streamTilePixels(int pixels) {
  return std::clamp(pixels / STREAM_TILES_PER_PASS, STREAM_TILE_MIN, STREAM_TILE_MAX);
}

// The batches in flight at once, for shaders shading threads.
int streamSlots(int shaders) {
  return std::min(BATCHES_PER_SHADER * shaders + 2, STREAM_SLOTS_MAX);
}

// Reserves room for count items and writes it once, so that the system maps its pages now
// rather than when the skeleton thread first fills it.
template <typename Item>
void reserveTouched(std::vector<Item>& items, size_t count) {
  items.resize(count);
  items.clear();
}

}  // namespace

size_t RenderStreamScratchBytes(int width, int height, int threads) {
  // The batches in flight, their hits counted at twice the room reserved for them, as paths
  // longer than that grow the storage.
  const size_t tile = static_cast<size_t>(streamTilePixels(width * height));
  const size_t batch = tile * (sizeof(PathEnd) + sizeof(size_t) +
                               2 * HITS_RESERVED_PER_PATH * sizeof(PathHit) + sizeof(Vector3f));
  return static_cast<size_t>(streamSlots(threads - 1)) * batch;
}

bool RenderStream(FailureContext& failure, int iterations, const Camera& camera, const Scene& scene,
                  Random& random, Image& image, int threads, const RenderSaveWriter& writer,
                  Progress& progress) {
  StreamWork work{camera, scene, image, random, {}, {}, {}};
  RenderBoard board;  // after the work, which its threads use until they are joined
  const int shaders = threads - 1;
  const int pixels = image.width * image.height;
  try {
    work.tiles = RenderStreamTiles(image.width, image.height, streamTilePixels(pixels));
    work.takenPass.assign(work.tiles.size(), 0);
    const int slots = streamSlots(shaders);
    size_t largestTile = 0;
    for (const ImageTile& tile : work.tiles) {
      largestTile = std::max(largestTile, static_cast<size_t>(ImageTilePixels(tile)));
    }
    for (int bell = 0; bell < 1 + shaders + 1; ++bell) board.bells.emplace_back();
    for (int slotIndex = 0; slotIndex < slots; ++slotIndex) {
      BatchSlot& slot = work.slots.emplace_back();
      slot.freeFor.store(slotIndex);
      Batch& batch = slot.batch;
      reserveTouched(batch.ends, largestTile);
      reserveTouched(batch.hitsEnd, largestTile);
      reserveTouched(batch.hits, largestTile * HITS_RESERVED_PER_PATH);
      reserveTouched(batch.radiance, largestTile);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  RenderBoardPrepare(board, iterations, static_cast<int>(work.tiles.size()), writer);
  if (!RenderBoardAddThread(board, [&] { traceSkeletons(board, work); })) return false;
  for (int shader = 0; shader < shaders; ++shader) {
    if (!RenderBoardAddThread(board, [&] { shadeSkeletons(board, work); })) return false;
  }
  RenderBoardStart(board);
  RenderBoardSupervise(board, failure, progress);
  return true;
}
