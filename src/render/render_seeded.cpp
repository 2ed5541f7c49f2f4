/*
 * Keeps a queue of turns, each a tile with its next pass, under the board's lock. A rendering
 * thread takes the first turn the gate admits, renders it without the lock, records it on the
 * board and queues the tile's following pass. A tile has at most one turn, queued or in hand, so
 * its passes run in order and no two threads write its pixels at once. The calling thread fills
 * the queue, starts the threads and then supervises the board.
 */
#include "render/render_seeded.h"

#include <algorithm>
#include <new>
#include <utility>

#include "light/ray_tracer.h"
#include "render/render_tiles.h"

namespace {

void renderSeededTiles(RenderBoard& board, RenderSeededWork& work) {
  RayTracer rayTracer = RayTracerCreate(*work.scene);
  for (;;) {
    RenderTileTurn turn;
    {
      RenderLock lock(board.lock);
      std::vector<RenderTileTurn>::iterator due;
      // The lock stays held from the search that sets due until the erase, so the iterator cannot
      // go stale; on a stop or at the end due is not set, hence the second check before it is
      // used.
      board.workReady.wait(lock, [&] {
        if (board.isStopping || work.finishedTiles == board.tilesCount) return true;
        due = std::find_if(work.waiting.begin(), work.waiting.end(),
                           [&](const RenderTileTurn& waiting) {
                             return RenderBoardIsGateOpen(board, waiting.pass);
                           });
        return due != work.waiting.end();
      });
      if (board.isStopping || work.finishedTiles == board.tilesCount) return;
      turn = *due;
      work.waiting.erase(due);
      RenderBoardAnnouncePass(board, turn.pass);
    }
    const size_t tileIndex = static_cast<size_t>(turn.tile);
    const ImageTile& tile = work.tiles[tileIndex];
    CameraSeededTile(*work.camera, rayTracer, *work.image, work.seed, turn.pass, turn.pass, tile,
                     work.sampler);
    {
      RenderLock lock(board.lock);
      RenderBoardCollect(board, lock, *work.image, tile, tileIndex, turn.pass);
      // Read again under the lock, as a time limit may have lowered it: if 100 became 5, a tile
      // that took pass 5 is finished.
      if (turn.pass < board.iterations) {
        work.waiting.push_back(RenderTileTurn{turn.pass + 1, turn.tile});
      } else if (++work.finishedTiles == board.tilesCount) {
        board.workReady.notify_all();  // nothing is left: the others end too
      }
    }
    board.workReady.notify_one();
  }
}

}  // namespace

void RenderSeededPrepare(RenderSeededWork& work, RenderBoard& board, int iterations,
                         std::vector<ImageTile> tiles, RenderSaveWriter writer) {
  work.tiles = std::move(tiles);
  // One turn per tile at most, so requeuing never has to grow the storage.
  work.waiting.reserve(work.tiles.size());
  for (int tile = 0; tile < static_cast<int>(work.tiles.size()); ++tile) {
    work.waiting.push_back(RenderTileTurn{1, tile});
  }
  RenderBoardPrepare(board, iterations, static_cast<int>(work.tiles.size()), std::move(writer));
}

int RenderSeededAddThreads(RenderBoard& board, RenderSeededWork& work, int threads) {
  int started = 0;
  while (started < threads &&
         RenderBoardAddThread(board, [&board, &work] { renderSeededTiles(board, work); })) {
    ++started;
  }
  return started;
}

bool RenderSeeded(FailureContext& failure, int iterations, const Camera& camera, const Scene& scene,
                  Image& image, const RenderPlan& plan, const RenderSaveWriter& writer,
                  Progress& progress) {
  RenderSeededWork work;
  work.camera = &camera;
  work.scene = &scene;
  work.image = &image;
  work.seed = plan.seed;
  work.sampler = plan.sampler;
  RenderBoard board;  // after the work, which its threads use until they are joined
  try {
    RenderSeededPrepare(
        work, board, iterations,
        RenderSquareTiles(image.width, image.height,
                          RenderSquareTileSide(image.width, image.height, plan.threads)),
        writer);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Threads already started still wait for the start; the board's destructor stops and joins them
  // with the image untouched.
  if (RenderSeededAddThreads(board, work, plan.threads) < plan.threads) return false;
  RenderBoardStart(board);
  RenderBoardSupervise(board, failure, progress);
  return true;
}
