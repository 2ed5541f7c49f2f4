#include "render/render_board.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/platform_signals.h"
#include "render/render_plan.h"

namespace {

void failFrom(RenderBoard& board, int code) {
  {
    const RenderLock lock(board.lock);
    if (board.failureCode == 0) board.failureCode = code;
    board.isStopping = true;
  }
  RenderBoardWakeEveryone(board);
}

// The body of a rendering thread: waits for the start and hands a failure to main instead of
// ending the process. Signals go to the main thread, which wakes at every pass.
void runRendering(RenderBoard& board, const std::function<void()>& work) {
  PlatformHoldSignalsOffThisThread();
  try {
    {
      RenderLock lock(board.lock);
      board.workersWake.wait(lock, [&] { return board.isStarted || board.isStopping; });
      if (board.isStopping) return;
    }
    work();
  } catch (...) {
    failFrom(board, FailureCodeOfCurrentException());
  }
}

// Makes the pass in progress the last one: the latest begun, unless a tile has taken it
// already (it was then collected only if it is a saving point), or else the one after it.
// Returns the next save to write after writtenPass. Called under lock.
int lowerIterations(RenderBoard& board, int writtenPass) {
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

}  // namespace

RenderBoard::~RenderBoard() { RenderBoardStop(*this); }

void RenderBoardPrepare(RenderBoard& board, int iterations, int tilesCount,
                        RenderSaveWriter writer) {
  board.iterations = iterations;
  board.tilesCount = tilesCount;
  board.gatePass = RenderNextSavingPoint(0, iterations);
  board.writer = std::move(writer);
  // A snapshot doubles the sums' storage; without it the saves only hold rendering up.
  board.hasSnapshot = board.writer.collect && (!board.writer.reserve || board.writer.reserve());
}

bool RenderBoardAddThread(RenderBoard& board, std::function<void()> work) {
  try {
    board.threads.emplace_back([&board, work = std::move(work)] { runRendering(board, work); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void RenderBoardStart(RenderBoard& board) {
  {
    const RenderLock lock(board.lock);
    board.isStarted = true;
  }
  board.workersWake.notify_all();
}

void RenderBoardStop(RenderBoard& board) {
  if (board.threads.empty()) return;
  {
    const RenderLock lock(board.lock);
    board.isStopping = true;
  }
  RenderBoardWakeEveryone(board);
  for (std::thread& thread : board.threads) thread.join();
  board.threads.clear();
}

void RenderBoardWakeEveryone(RenderBoard& board) {
  board.workersWake.notify_all();
  board.workReady.notify_all();
  for (RenderBell& bell : board.bells) bell.wakes.notify_all();
  board.mainWakes.notify_one();
}

void RenderBoardAnnouncePass(RenderBoard& board, int pass) {
  if (pass <= board.startedPass) return;
  board.startedPass = pass;
  board.mainWakes.notify_one();
}

void RenderBoardCollect(RenderBoard& board, RenderLock& lock, const Image& image,
                        const ImageTile& tile, size_t tileIndex, int pass) {
  board.takenPass = std::max(board.takenPass, pass);
  if (!RenderIsSavingPoint(pass, board.iterations)) return;
  if (board.hasSnapshot) {
    board.workersWake.wait(lock, [&] { return board.isStopping || !board.isSnapshotBusy; });
    if (board.isStopping) return;
    board.writer.collect(image, tile, tileIndex);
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

// A pass's line waits for the saves before it, so that the lines, the saves and a failing
// save's line come out in the order of a run on one thread.
void RenderBoardSupervise(RenderBoard& board, FailureContext& failure, Progress& progress) {
  int printedPass = 0;
  int writtenPass = 0;
  int unwrittenSave = RenderNextSavingPoint(0, board.iterations);
  const Progress::Clock::time_point deadline = ProgressDeadline(progress);
  bool isLimitPending = progress.timeLimit >= 0.0;
  const auto isPrintable = [&] {
    return printedPass < board.startedPass && printedPass < unwrittenSave;
  };
  RenderLock lock(board.lock);
  // Without tiles (a cluster's rank that owns none) every save is collected at once.
  const auto collectEmpty = [&](int pass) {
    if (board.tilesCount == 0 && pass < board.iterations) {
      board.collectedPass = RenderNextSavingPoint(pass, board.iterations);
    }
  };
  collectEmpty(0);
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
    board.writer.write(pass, failure);
    lock.lock();
    writtenPass = pass;
    unwrittenSave = RenderNextSavingPoint(pass, board.iterations);
    collectEmpty(pass);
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
