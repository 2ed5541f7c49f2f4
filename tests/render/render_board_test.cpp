// The board under both kinds of work, seen through its save writer: every save collects every
// pixel exactly once, holds exactly the passes up to its saving point, and comes in the order of
// the schedule, on any number of threads, with a snapshot and without one.
#include "render/render_board.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "light/ray_tracer.h"
#include "render/render_plan.h"
#include "render/render_seeded.h"
#include "render/render_stream.h"
#include "support/test_loaded_model.h"
#include "support/test_model.h"
#include "support/test_support.h"

namespace {

constexpr uint64_t SEED = 20261226;

// A lit model of the given passes and size.
std::string litText(int iterations, int width, int height) {
  return TestLitModel()
      .with(&TestModel::iterations, std::to_string(iterations))
      .with(&TestModel::size, std::to_string(width) + " " + std::to_string(height))
      .text();
}

bool isSameSums(const Image& a, const Image& b) {
  return a.pixels.size() == b.pixels.size() &&
         std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size() * sizeof(Vector3f)) == 0;
}

// What a writer saw: the passes it wrote, and per save whether every pixel was collected once
// and the sums were those of a run on one thread.
struct Seen {
  std::vector<int> passes;
  std::vector<bool> isWhole;
  std::vector<bool> isExact;
};

// A save writer that checks each save against a reference rendered on this thread pass by pass.
struct CheckingWriter {
  const LoadedRun& model;
  bool isSeeded;
  bool hasSnapshot;
  Image snapshot;
  Image reference;
  Random random = RandomCreate();
  int referencePass = 0;
  std::vector<int> collected;  // per pixel, since the last save
  Seen seen;

  CheckingWriter(const LoadedRun& model, bool isSeeded, bool hasSnapshot)
      : model(model),
        isSeeded(isSeeded),
        hasSnapshot(hasSnapshot),
        snapshot(*model.image),
        reference(*model.image),
        collected(model.image->pixels.size(), 0) {}

  void advanceReference(int pass) {
    RayTracer rayTracer = RayTracerCreate(*model.scene);
    for (; referencePass < pass; ++referencePass) {
      if (isSeeded) {
        CameraSeededTile(model.camera, rayTracer, reference, SEED, referencePass + 1,
                         referencePass + 1, ImageTile{0, 0, reference.width, reference.height});
      } else {
        CameraFrame(model.camera, rayTracer, reference, random);
      }
    }
  }

  RenderSaveWriter writer() {
    RenderSaveWriter writer;
    if (hasSnapshot) {
      writer.collect = [this](const Image& image, const ImageTile& tile, size_t) {
        ImageCopyTile(image, tile, snapshot);
        ImageTileForEachPixel(tile,
                              [&](int x, int y) { ++collected[ImagePixelIndex(image, x, y)]; });
      };
    }
    writer.write = [this](int pass, FailureContext&) {
      advanceReference(pass);
      seen.passes.push_back(pass);
      seen.isExact.push_back(isSameSums(hasSnapshot ? snapshot : *model.image, reference));
      bool isWhole = true;
      for (int& count : collected) {
        isWhole = isWhole && count == (hasSnapshot ? 1 : 0);
        count = 0;
      }
      seen.isWhole.push_back(isWhole);
    };
    return writer;
  }
};

std::vector<int> savingPoints(int iterations) {
  std::vector<int> points;
  for (int pass = RenderNextSavingPoint(0, iterations); pass <= iterations;
       pass = RenderNextSavingPoint(pass, iterations)) {
    points.push_back(pass);
  }
  return points;
}

TEST(RenderBoard, EverySaveIsWholeExactAndInTurnOnAnyThreads) {
  const struct { int iterations, width, height; } sizes[] = {{1, 7, 5}, {5, 37, 23}, {9, 301, 2}};
  for (const auto& size : sizes)
    for (const bool isSeeded : {false, true})
      for (const bool hasSnapshot : {true, false})
        for (const int threads : {2, 3, 6}) {
          SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height) + ", " +
                       std::to_string(size.iterations) + " passes, " +
                       (isSeeded ? "seeded" : "stream") +
                       (hasSnapshot ? ", snapshot, " : ", no snapshot, ") +
                       std::to_string(threads) + " threads");
          TestLoadedModel loaded(litText(size.iterations, size.width, size.height));
          const LoadedRun& model = loaded.model;
          CheckingWriter checking(model, isSeeded, hasSnapshot);
          RenderPlan plan;
          plan.threads = threads;
          plan.isSeeded = isSeeded;
          plan.seed = SEED;
          plan.isQuiet = true;
          Progress progress = ProgressStart(model.iterations, size.width * size.height, plan);
          FailureContext failure;
          Random random = RandomCreate();
          const bool isRendered =
              isSeeded ? RenderSeeded(failure, model.iterations, model.camera, *model.scene,
                                      *model.image, plan, checking.writer(), progress)
                       : RenderStream(failure, model.iterations, model.camera, *model.scene, random,
                                      *model.image, threads, checking.writer(), progress);
          ASSERT_TRUE(isRendered);
          const std::vector<int> points = savingPoints(size.iterations);
          EXPECT_EQ(checking.seen.passes, points);
          EXPECT_EQ(checking.seen.isWhole, std::vector<bool>(points.size(), true));
          EXPECT_EQ(checking.seen.isExact, std::vector<bool>(points.size(), true));
        }
}

// A cluster's rank may own no tile: its saves are written all the same, for the gathering.
TEST(RenderBoard, WithoutTilesEverySaveIsWrittenInTurn) {
  TestLoadedModel loaded(litText(5, 1, 1));
  const LoadedRun& model = loaded.model;
  RenderSeededWork work;
  work.camera = &model.camera;
  work.scene = model.scene;
  work.image = model.image;
  RenderBoard board;
  std::vector<int> written;
  RenderSaveWriter writer;
  writer.collect = [](const Image&, const ImageTile&, size_t) {
    ADD_FAILURE() << "no tile to collect";
  };
  writer.write = [&](int pass, FailureContext&) { written.push_back(pass); };
  RenderSeededPrepare(work, board, model.iterations, {}, writer);
  ASSERT_EQ(RenderSeededAddThreads(board, work, 2), 2);
  RenderPlan plan;
  plan.isQuiet = true;
  Progress progress = ProgressStart(model.iterations, 1, plan);
  FailureContext failure;
  RenderBoardStart(board);
  RenderBoardSupervise(board, failure, progress);
  EXPECT_EQ(written, (std::vector<int>{1, 2, 4, 5}));
}

}  // namespace
