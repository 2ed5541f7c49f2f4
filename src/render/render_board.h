// The board that the rendering threads and the main thread share: the gate that keeps every
// pixel's passes in order and every save whole, where the saves are collected and written, and
// the one crew of threads. The single stream and the seeded tiles are two kinds of work on it.
//
// A tile takes pass p only after pass p - 1, so every pixel's sum receives its iterations in
// order. No tile takes a pass beyond gatePass, the earliest saving point whose save is not yet
// collected: once every tile has taken that pass, its sums are complete for the save. With a
// snapshot, each tile's sums are copied into it (the save writer's collect) as the tile takes the
// saving pass, and the gate moves on as soon as the last one is copied, while the main thread
// writes the save; without one (when its storage could not be had) the gate waits until the
// image itself is written.
//
// The main thread alone prints the progress lines and writes the saves, in the order of a run on
// one thread. A time limit lowers iterations, once, to a pass that no tile has taken yet (so that
// its save collects from every tile) and no thread has gone beyond.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/failure.h"
#include "image/image.h"
#include "render/progress.h"

using RenderLock = std::unique_lock<std::mutex>;

// Where a save's sums are collected and how the save is written: into a snapshot and to the
// output on one machine; on a cluster, gathered from every rank first.
struct RenderSaveWriter {
  // Copies the sums of tile (number tileIndex of the work's tiles) as it takes a saving pass;
  // under the board's lock, on the thread that rendered it. Empty: there is no snapshot, and the
  // saves are written from the image itself while the threads wait.
  std::function<void(const Image& image, const ImageTile& tile, size_t tileIndex)> collect;
  // Writes the save of pass from what collect copied (or from the image), on the main thread.
  std::function<void(int pass, FailureContext& failure)> write;
  // Makes room for what collect copies, once the work has its own storage; false when there is
  // none to be had, and the saves are then written from the image. Empty: the room is there.
  std::function<bool()> reserve;
};

// Where threads that wait without the lock sleep (with the lock), and how many do.
struct RenderBell {
  std::condition_variable wakes;
  alignas(64) std::atomic<int> sleepers{0};
};

// Each field names what guards it. "lock": read and written under lock. "before start": set
// while no rendering thread runs, then only read. Whatever a kind of work keeps beside the board
// says the same of its own fields.
struct RenderBoard {
  std::mutex lock;
  std::condition_variable mainWakes;    // a pass began, a save is collected, a thread failed
  std::condition_variable workReady;    // work for an idle thread: a due tile
  std::condition_variable workersWake;  // rarer news: a tile took a pass, the gate moved, the
                                        // snapshot is free, the start, stop
  std::deque<RenderBell> bells;         // before start: the single stream's seats (render_stream)
  RenderSaveWriter writer;              // before start
  bool hasSnapshot = false;             // before start: writer.collect is given and has its room
  int tilesCount = 0;                   // before start
  int iterations = 0;      // lock: the last pass, lowered when the time limit is reached
  bool isStarted = false;  // lock: every thread exists, the work may begin
  std::atomic<bool> isStopping{false};  // set under lock; also read without it
  int failureCode = 0;               // lock: a rendering thread failed (storage), for main to raise
  int startedPass = 0;               // lock: the latest pass whose rendering has begun
  int takenPass = 0;                 // lock: the latest pass that a tile has taken
  int gatePass = 0;                  // lock
  int collectedTiles = 0;            // lock: tiles of gatePass's save collected so far
  int collectedPass = 0;             // lock: a collected save for main to write; 0 when none
  bool isSnapshotBusy = false;       // lock: main is writing from the snapshot
  std::vector<std::thread> threads;  // the main thread's alone

  RenderBoard() = default;
  RenderBoard(const RenderBoard&) = delete;
  RenderBoard& operator=(const RenderBoard&) = delete;
  ~RenderBoard();  // stops and joins the threads (RenderBoardStop)
};

// Readies the board for a render of iterations passes of tilesCount tiles, saved by writer, and
// reserves the writer's room.
void RenderBoardPrepare(RenderBoard& board, int iterations, int tilesCount,
                        RenderSaveWriter writer);

// Starts a rendering thread on work, which waits for RenderBoardStart. The thread holds signals
// off and hands a failure to the main thread instead of ending the process. False when the
// system has no more threads to give.
bool RenderBoardAddThread(RenderBoard& board, std::function<void()> work);

// Lets the threads begin.
void RenderBoardStart(RenderBoard& board);

// Stops the threads and joins them; also when a save failed, or before the start.
void RenderBoardStop(RenderBoard& board);

// The main thread's part: prints each pass's progress line once its rendering has begun and
// writes each save once it is collected, until the last one is written; raises a rendering
// thread's failure.
void RenderBoardSupervise(RenderBoard& board, FailureContext& failure, Progress& progress);

// Whether a tile may now take pass, having taken the passes before it. Under lock.
inline bool RenderBoardIsGateOpen(const RenderBoard& board, int pass) {
  return board.isStopping || pass <= board.gatePass;
}

// Marks the work for main to see once a thread begins on pass. Under lock.
void RenderBoardAnnouncePass(RenderBoard& board, int pass);

// Records that tile (number tileIndex) has taken pass into image; at a saving point, collects the
// tile's sums for the save. Under lock, which it may let go of while it waits for the snapshot.
void RenderBoardCollect(RenderBoard& board, RenderLock& lock, const Image& image,
                        const ImageTile& tile, size_t tileIndex, int pass);

// Wakes every thread and main, after a stop or a failure.
void RenderBoardWakeEveryone(RenderBoard& board);
