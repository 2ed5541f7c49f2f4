#include "render/render_threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "core/machine.h"
#include "platform/platform.h"
#include "render/progress.h"
#include "light/ray_tracer.h"

namespace {

using Lock = std::unique_lock<std::mutex>;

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
constexpr int UNSPECIFIED_FAILURE = -1;

// Where threads that wait without the lock sleep (with the lock), and how many do.
struct Bell {
  std::condition_variable wakes;
  alignas(64) std::atomic<int> sleepers{0};
};

// What the main thread and the rendering threads share, all of it under lock (isStopping and
// the bells' sleepers are also read without it).
//
// A tile takes pass p only after pass p - 1, so every pixel's sum receives its iterations in
// order. No tile takes a pass beyond gatePass, the earliest saving point whose save is not yet
// collected: once every tile has taken that pass, its sums are complete for the save. With a
// snapshot, each tile's sums are copied into it as the tile takes the saving pass, and the gate
// moves on as soon as the last one is copied, while the main thread writes the snapshot; without
// one (when its storage could not be had) the gate waits until the image itself is written.
//
// A time limit lowers iterations, once, to a pass that no tile has taken yet (so that its save
// collects from every tile) and no thread has gone beyond.
struct Board {
  std::mutex lock;
  std::condition_variable mainWakes;     // a pass began, a save is collected, a thread failed
  std::condition_variable workReady;     // work for an idle thread: a due tile
  std::condition_variable workersWake;   // rarer news: a tile took a pass, the gate moved, the
                                         // snapshot is free, the start, stop
  int iterations = 0;           // the last pass: lowered when the time limit is reached
  int tilesCount = 0;
  bool isStarted = false;       // every thread exists: the work may begin
  std::atomic<bool> isStopping{false};
  int failureCode = 0;          // a rendering thread failed (storage), for main to raise
  int startedPass = 0;          // the latest pass whose rendering has begun
  int takenPass = 0;            // the latest pass that a tile has taken
  int gatePass = 0;
  int collectedTiles = 0;       // tiles of gatePass's save collected so far
  int collectedPass = 0;        // a collected save for main to write; 0 when none
  bool hasSnapshot = false;
  bool isSnapshotBusy = false;  // main is writing from the snapshot
  Image snapshot;
  std::deque<Bell> bells;  // the single stream's: the skeleton's, then the shaders' seats
};

// Marks the work for main to see once a thread begins on pass.
void announcePass(Board& board, int pass) {
  if (pass <= board.startedPass) return;
  board.startedPass = pass;
  board.mainWakes.notify_one();
}

// Whether tile may now take pass, having taken the passes before it (for whoever holds the
// tile's pass already knows that).
bool isGateOpen(const Board& board, int pass) { return board.isStopping || pass <= board.gatePass; }

// Records that a tile has taken pass into image; at a saving point, collects the tile's sums
// for the save. Called under lock.
void collect(Board& board, Lock& lock, const Image& image, const ImageTile& tile, int pass) {
  board.takenPass = std::max(board.takenPass, pass);
  if (!RenderIsSavingPoint(pass, board.iterations)) return;
  if (board.hasSnapshot) {
    board.workersWake.wait(lock, [&] { return board.isStopping || !board.isSnapshotBusy; });
    if (board.isStopping) return;
    ImageCopyTile(image, tile, board.snapshot);
  }
  if (++board.collectedTiles < board.tilesCount) return;
  board.collectedTiles = 0;
  board.collectedPass = pass;
  if (board.hasSnapshot) {
    board.isSnapshotBusy = true;
    board.gatePass = RenderNextSavingPoint(pass, board.iterations);
    board.workersWake.notify_all();
    board.workReady.notify_all();
  }
  board.mainWakes.notify_one();
}

void wakeEveryone(Board& board) {
  board.workersWake.notify_all();
  board.workReady.notify_all();
  for (Bell& bell : board.bells) bell.wakes.notify_all();
  board.mainWakes.notify_one();
}

void failFrom(Board& board, int code) {
  {
    const Lock lock(board.lock);
    if (board.failureCode == 0) board.failureCode = code;
    board.isStopping = true;
  }
  wakeEveryone(board);
}

// The body of a rendering thread: waits for the start and hands a failure to main instead of
// ending the process. Signals go to the main thread, which wakes at every pass.
template <typename Work>
void runRendering(Board& board, Work work) {
  PlatformHoldSignalsOffThisThread();
  try {
    {
      Lock lock(board.lock);
      board.workersWake.wait(lock, [&] { return board.isStarted || board.isStopping; });
      if (board.isStopping) return;
    }
    work();
  } catch (const std::bad_alloc&) {
    failFrom(board, ERROR_ALLOCATION);
  } catch (...) {
    failFrom(board, UNSPECIFIED_FAILURE);
  }
}

// The rendering threads; leaving the scope stops and joins them, also when a save fails.
struct Crew {
  Board& board;
  std::vector<std::thread> threads;

  explicit Crew(Board& board) : board(board) {}
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew() {
    {
      const Lock lock(board.lock);
      board.isStopping = true;
    }
    wakeEveryone(board);
    for (std::thread& thread : threads) thread.join();
  }

  // False when the system has no more threads to give; those started wait for the start.
  template <typename Work>
  bool add(Work work) {
    try {
      threads.emplace_back([this, work] { runRendering(board, work); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void start() {
    {
      const Lock lock(board.lock);
      board.isStarted = true;
    }
    board.workersWake.notify_all();
  }
};

// Makes the pass in progress the last one: the latest begun, unless a tile has taken it
// already (it was then collected only if it is a saving point), or else the one after it.
// Returns the next save to write after writtenPass. Called under lock.
int lowerIterations(Board& board, int writtenPass) {
  int last = board.takenPass < board.startedPass ? board.startedPass : board.startedPass + 1;
  last = std::max(last, 1);
  if (last < board.iterations) {
    board.iterations = last;
    board.gatePass = std::min(board.gatePass, last);
    board.workReady.notify_all();
    board.workersWake.notify_all();
  }
  return RenderNextSavingPoint(writtenPass, board.iterations);
}

// The main thread's part: prints each pass's progress line once its rendering has begun and
// writes each save once it is collected, until the last one is written. A pass's line waits for
// the saves before it, so that the lines, the saves and a failing save's line come out in the
// order of a run on one thread.
void supervise(Board& board, FailureContext& failure, const std::string& outputPath,
               const Image& image, Progress& progress) {
  int printedPass = 0;
  int writtenPass = 0;
  int unwrittenSave = RenderNextSavingPoint(0, board.iterations);
  const Progress::Clock::time_point deadline = ProgressDeadline(progress);
  bool isLimitPending = progress.timeLimit >= 0.0;
  const auto isPrintable = [&] {
    return printedPass < board.startedPass && printedPass < unwrittenSave;
  };
  Lock lock(board.lock);
  for (;;) {
    const auto isNews = [&] {
      return board.failureCode != 0 || isPrintable() || board.collectedPass != 0;
    };
    if (!isLimitPending) {
      board.mainWakes.wait(lock, isNews);
    } else if (!board.mainWakes.wait_until(lock, deadline, isNews)) {
      isLimitPending = false;
      unwrittenSave = lowerIterations(board, writtenPass);
      continue;
    }
    if (board.failureCode != 0) {
      const int code = board.failureCode;
      lock.unlock();
      FailureRaise(failure, code);
    }
    while (isPrintable()) {
      ++printedPass;
      lock.unlock();
      ProgressIteration(progress, printedPass);
      lock.lock();
    }
    if (board.collectedPass == 0) continue;
    const int pass = board.collectedPass;
    board.collectedPass = 0;
    lock.unlock();
    RenderSave(board.hasSnapshot ? board.snapshot : image, 1.0 / static_cast<double>(pass),
               outputPath, failure);
    lock.lock();
    writtenPass = pass;
    unwrittenSave = RenderNextSavingPoint(pass, board.iterations);
    if (board.hasSnapshot) {
      board.isSnapshotBusy = false;
    } else {
      board.gatePass = RenderNextSavingPoint(pass, board.iterations);
      board.workReady.notify_all();
    }
    board.workersWake.notify_all();
    if (pass == board.iterations) {
      lock.unlock();
      ProgressFinish(progress, pass);
      return;
    }
  }
}

void prepareBoard(Board& board, int iterations, int tilesCount, const Image& image,
                  bool hasSnapshot) {
  board.iterations = iterations;
  board.tilesCount = tilesCount;
  board.gatePass = RenderNextSavingPoint(0, iterations);
  // A snapshot doubles the sums' storage; without it the saves only hold rendering up.
  if (!hasSnapshot) return;
  try {
    board.snapshot.width = image.width;
    board.snapshot.height = image.height;
    board.snapshot.isHdri = image.isHdri;
    board.snapshot.format = image.format;
    board.snapshot.pixels.resize(image.pixels.size());
    board.snapshot.features.resize(image.features.size());
    board.snapshot.denoiseThreads = image.denoiseThreads;
    board.hasSnapshot = true;
  } catch (const std::bad_alloc&) {
    board.snapshot.pixels = {};
    board.snapshot.features = {};
    board.hasSnapshot = false;
  }
}

// ---- the single stream: skeletons on one thread, shading on the others
//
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

struct BatchSlot {
  alignas(64) std::atomic<int64_t> freeFor{0};  // the batch it may take next
  Batch batch;
};

struct StreamWork {
  const Camera& camera;
  const Scene& scene;
  Image& image;
  Random& random;
  std::vector<ImageTile> tiles;
  std::vector<int> takenPass;  // per tile: the last pass added to its pixels (under board.lock)
  std::deque<BatchSlot> slots;
  alignas(64) std::atomic<int64_t> traced{0};     // batches traced and published, in order
  std::atomic<int64_t> traceNanoseconds{INT64_MAX};  // how long the latest one took
  alignas(64) std::atomic<int64_t> nextClaim{0};  // the next batch number a shader takes
  alignas(64) std::atomic<int64_t> batchesEnd{INT64_MAX};  // how many there are, once traced
};

void relaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins for up to spinTime until isReady(); false when it is not, or on a stop.
template <typename IsReady>
bool spinUntil(Board& board, std::chrono::nanoseconds spinTime, IsReady isReady) {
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
bool sleepUntil(Board& board, Bell& bell, IsReady isReady) {
  Lock lock(board.lock);
  bell.sleepers.fetch_add(1);
  bell.wakes.wait(lock, [&] { return board.isStopping || isReady(); });
  bell.sleepers.fetch_sub(1);
  return !board.isStopping;
}

// Waits until isReady(), first spinning for up to spinTime, then asleep on bell. False on a stop.
template <typename IsReady>
bool awaitBell(Board& board, Bell& bell, std::chrono::nanoseconds spinTime, IsReady isReady) {
  return spinUntil(board, spinTime, isReady) ||
         (!board.isStopping && sleepUntil(board, bell, isReady));
}

// After a change someone asleep on bell may wait for: wakes them, if anyone sleeps there.
void ringBell(Board& board, Bell& bell) {
  if (bell.sleepers.load() == 0) return;
  { const Lock lock(board.lock); }  // the sleeper is in its wait, or has not looked yet
  bell.wakes.notify_all();
}

// Where the shader of batch number waits. Fewer seats than shaders waiting at once would only
// ring some of them in vain.
Bell& seatOf(Board& board, int64_t number) {
  const int64_t seats = static_cast<int64_t>(board.bells.size()) - 1;
  return board.bells[1 + static_cast<size_t>(number % seats)];
}

Bell& skeletonBell(Board& board) { return board.bells[0]; }

// Adds the first hits of a shaded batch's paths to the features of their pixels.
void addFeatures(StreamWork& work, const Batch& batch, const ImageTile& tile) {
  size_t path = 0;
  size_t firstHit = 0;
  for (int y = tile.yEnd - 1; y >= tile.yBegin; --y) {
    for (int x = tile.xEnd - 1; x >= tile.xBegin; --x, ++path) {
      const PathEnd& end = batch.ends[path];
      const RayTracerFirstHit first =
          RayTracerFirstHitOf(batch.hits.data() + firstHit, batch.hitsEnd[path] - firstHit, end);
      ImageAddFeatures(work.image, x, y, batch.radiance[path],
                       RayTracerFeatures(work.scene, end.rayOrigin, first));
      firstHit = batch.hitsEnd[path];
    }
  }
}

// Waits for batch number, shades it and adds it to its pixels after its tile's previous pass.
// False on a stop, or when every batch is taken.
bool shadeBatch(Board& board, StreamWork& work, int64_t number) {
  Bell& seat = seatOf(board, number);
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
    Lock lock(board.lock);
    board.workersWake.wait(lock, [&] {
      return board.isStopping ||
             (work.takenPass[tileIndex] == pass - 1 && isGateOpen(board, pass));
    });
    if (board.isStopping) return false;
  }
  const Vector3f* radiance = batch.radiance.data();
  for (int y = tile.yEnd - 1; y >= tile.yBegin; --y) {
    for (int x = tile.xEnd - 1; x >= tile.xBegin; --x) ImageAddToPixel(work.image, x, y, *radiance++);
  }
  if (ImageHasFeatures(work.image)) addFeatures(work, batch, tile);
  {
    Lock lock(board.lock);
    work.takenPass[tileIndex] = pass;
    collect(board, lock, work.image, tile, pass);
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
void shadeSkeletons(Board& board, StreamWork& work) {
  while (shadeBatch(board, work, work.nextClaim.fetch_add(1))) {
  }
}

// The skeleton thread: the only one that draws, in stream order. While the ring is full (the
// shaders are the slower side) it shades the batches they have not claimed yet, and once every
// pass is traced it shades with them.
void traceSkeletons(Board& board, StreamWork& work) {
  const CameraPass cameraPass = CameraPassCreate(work.camera, work.image.width, work.image.height);
  const int tiles = static_cast<int>(work.tiles.size());
  const int64_t slots = static_cast<int64_t>(work.slots.size());
  int64_t number = 0;
  for (int pass = 1;; ++pass) {
    {
      const Lock lock(board.lock);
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
      for (int y = tile.yEnd - 1; y >= tile.yBegin; --y) {
        for (int x = tile.xEnd - 1; x >= tile.xBegin; --x) {
          const Vector3f direction = CameraJitteredDirection(cameraPass, x, y, work.random);
          batch.ends.push_back(RayTracerTrace(work.scene, work.camera.viewPosition, direction,
                                              work.random, nullptr, batch.hits));
          batch.hitsEnd.push_back(batch.hits.size());
        }
      }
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
int streamSlots(int shaders) { return std::min(BATCHES_PER_SHADER * shaders + 2, STREAM_SLOTS_MAX); }

// Reserves room for count items and writes it once, so that the system maps its pages now
// rather than when the skeleton thread first fills it.
template <typename Item>
void reserveTouched(std::vector<Item>& items, size_t count) {
  items.resize(count);
  items.clear();
}

bool renderStream(FailureContext& failure, int iterations, const Camera& camera,
                  const Scene& scene, Random& random, const std::string& outputPath, Image& image,
                  int threads, bool hasSnapshot, Progress& progress) {
  Board board;
  StreamWork work{camera, scene, image, random, {}, {}, {}};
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
  prepareBoard(board, iterations, static_cast<int>(work.tiles.size()), image, hasSnapshot);

  Crew crew(board);
  if (!crew.add([&] { traceSkeletons(board, work); })) return false;
  for (int shader = 0; shader < shaders; ++shader) {
    if (!crew.add([&] { shadeSkeletons(board, work); })) return false;
  }
  crew.start();
  supervise(board, failure, outputPath, image, progress);
  return true;
}

// ---- a seed: tiles on every thread

struct TileTurn {
  int pass;
  int tile;
};

struct SeededWork {
  const Camera& camera;
  const Scene& scene;
  Image& image;
  uint64_t seed;
  SeededSampler sampler;
  std::vector<ImageTile> tiles;
  std::vector<TileTurn> waiting;  // each tile's next pass, roughly in the order they fell due
  int finishedTiles = 0;
};

void renderSeededTiles(Board& board, SeededWork& work) {
  RayTracer rayTracer = RayTracerCreate(work.scene);
  for (;;) {
    TileTurn turn;
    {
      Lock lock(board.lock);
      std::vector<TileTurn>::iterator due;
      board.workReady.wait(lock, [&] {
        if (board.isStopping || work.finishedTiles == board.tilesCount) return true;
        due = std::find_if(work.waiting.begin(), work.waiting.end(),
                           [&](const TileTurn& waiting) { return isGateOpen(board, waiting.pass); });
        return due != work.waiting.end();
      });
      if (board.isStopping || work.finishedTiles == board.tilesCount) return;
      turn = *due;
      work.waiting.erase(due);
      announcePass(board, turn.pass);
    }
    const ImageTile& tile = work.tiles[static_cast<size_t>(turn.tile)];
    CameraSeededTile(work.camera, rayTracer, work.image, work.seed, turn.pass, turn.pass, tile,
                     work.sampler);
    {
      Lock lock(board.lock);
      collect(board, lock, work.image, tile, turn.pass);
      if (turn.pass < board.iterations) {
        work.waiting.push_back(TileTurn{turn.pass + 1, turn.tile});
      } else if (++work.finishedTiles == board.tilesCount) {
        board.workReady.notify_all();  // nothing is left: the others end too
      }
    }
    board.workReady.notify_one();
  }
}

bool renderSeeded(FailureContext& failure, int iterations, const Camera& camera,
                  const Scene& scene, const std::string& outputPath, Image& image,
                  const RenderPlan& plan, Progress& progress) {
  Board board;
  SeededWork work{camera, scene, image, plan.seed, plan.sampler, {}, {}, 0};
  try {
    work.tiles = RenderSquareTiles(image.width, image.height,
                                   RenderSquareTileSide(image.width, image.height, plan.threads));
    work.waiting.reserve(work.tiles.size());
    for (int tile = 0; tile < static_cast<int>(work.tiles.size()); ++tile) {
      work.waiting.push_back(TileTurn{1, tile});
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  prepareBoard(board, iterations, static_cast<int>(work.tiles.size()), image, plan.hasSnapshot);

  Crew crew(board);
  for (int thread = 0; thread < plan.threads; ++thread) {
    if (!crew.add([&] { renderSeededTiles(board, work); })) return false;
  }
  crew.start();
  supervise(board, failure, outputPath, image, progress);
  return true;
}

}  // namespace

bool RenderThreaded(FailureContext& failure, int iterations, const Camera& camera,
                    const Scene& scene, Random& random, const std::string& outputPath,
                    Image& image, const RenderPlan& plan) {
  Progress progress = ProgressStart(iterations, image.width * image.height, plan);
  MachineLimitHeaps(plan.heaps);  // blocks built on demand give threads heaps of their own
  if (plan.isSeeded) {
    return renderSeeded(failure, iterations, camera, scene, outputPath, image, plan, progress);
  }
  return renderStream(failure, iterations, camera, scene, random, outputPath, image, plan.threads,
                      plan.hasSnapshot, progress);
}

RenderThreadsMemory RenderThreadsScratch(int width, int height, const RenderPlan& plan) {
  const size_t threads = static_cast<size_t>(plan.threads);
  // Each thread's stack is reserved whole; a walk and a path use little of it. Beside it a thread
  // holds a ray tracer's levels (about 200 kB) and small records.
  constexpr size_t STACK_USED = 256 * 1024;
  constexpr size_t THREAD_RECORDS = 1024 * 1024;
  size_t resident = threads * (STACK_USED + THREAD_RECORDS);
  size_t address = threads * (MachineThreadReserve() + THREAD_RECORDS);
  if (!plan.isSeeded) {
    // The batches in flight, their hits counted at twice the room reserved for them, as paths
    // longer than that grow the storage.
    const size_t tile = static_cast<size_t>(streamTilePixels(width * height));
    const size_t batch = tile * (sizeof(PathEnd) + sizeof(size_t) +
                                 2 * HITS_RESERVED_PER_PATH * sizeof(PathHit) + sizeof(Vector3f));
    const size_t batches = static_cast<size_t>(streamSlots(plan.threads - 1)) * batch;
    resident += batches;
    address += batches;
  }
  return RenderThreadsMemory{resident, address};
}
