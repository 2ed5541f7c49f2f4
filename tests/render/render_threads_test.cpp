// Rendering on several threads: the pieces a pass is cut into, and the bundled scenes giving the
// same bytes on any number of threads, with the single stream and with a seed.
#include "render/render_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Every pixel of a width × height image once, in the order the tiles list them.
std::vector<int> visitedPixels(const std::vector<ImageTile>& tiles, int width) {
  std::vector<int> visited;
  for (const ImageTile& tile : tiles) {
    for (int y = tile.yEnd - 1; y >= tile.yBegin; --y) {
      for (int x = tile.xEnd - 1; x >= tile.xBegin; --x) visited.push_back(y * width + x);
    }
  }
  return visited;
}

// The pixels in the order one pass visits them: from the top row down, each from the right.
std::vector<int> streamOrder(int width, int height) {
  std::vector<int> order;
  for (int y = height - 1; y >= 0; --y) {
    for (int x = width - 1; x >= 0; --x) order.push_back(y * width + x);
  }
  return order;
}

const struct {
  int width;
  int height;
  int size;  // pixels per stream tile, or the side of a square
} TILINGS[] = {{1, 1, 32}, {7, 5, 32}, {160, 120, 85}, {160, 120, 160}, {100, 3, 7},
               {33, 17, 4}, {4000, 1, 4096}, {5, 9, 3}};

}  // namespace

TEST(RenderTiles, StreamTilesFollowThePassOrderExactly) {
  for (const auto& c : TILINGS) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " by " +
                 std::to_string(c.size));
    const std::vector<ImageTile> tiles = RenderStreamTiles(c.width, c.height, c.size);
    EXPECT_EQ(visitedPixels(tiles, c.width), streamOrder(c.width, c.height));
    for (const ImageTile& tile : tiles) {
      EXPECT_GT(ImageTilePixels(tile), 0);
      EXPECT_LE(ImageTilePixels(tile), std::max(c.size, c.width));
    }
  }
}

TEST(RenderTiles, SquareTilesCoverEveryPixelOnce) {
  for (const auto& c : TILINGS) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " by " +
                 std::to_string(c.size));
    std::vector<int> visited = visitedPixels(RenderSquareTiles(c.width, c.height, c.size), c.width);
    std::sort(visited.begin(), visited.end());
    std::vector<int> every(static_cast<size_t>(c.width) * c.height);
    for (size_t pixel = 0; pixel < every.size(); ++pixel) every[pixel] = static_cast<int>(pixel);
    EXPECT_EQ(visited, every);
  }
}

TEST(RenderTiles, NextSavingPointFollowsTheSchedule) {
  const struct {
    int pass, iterations, next;
  } cases[] = {{0, 1, 1},   {0, 10, 1},  {1, 10, 2},    {2, 10, 4},   {4, 10, 8},
               {8, 10, 10}, {9, 10, 10}, {10, 10, 11},  {3, 3, 4},    {5, 1000, 8},
               {512, 1000, 1000}, {(1 << 30) - 1, 2147483647, 1 << 30},
               {1 << 30, 2147483647, 2147483647}};
  for (const auto& c : cases) {
    EXPECT_EQ(RenderNextSavingPoint(c.pass, c.iterations), c.next)
        << "after " << c.pass << " of " << c.iterations;
  }
}

// The bundled scenes, shrunk, on one thread and on several; five passes save after 1, 2, 4 and
// 5, so the saves collected from the snapshot while later passes run are all compared too.
TEST(RenderThreads, BundledScenesGiveTheSameBytesOnAnyNumberOfThreads) {
  const std::vector<std::vector<std::string>> threadCounts = {
      {"--threads", "2"}, {"--threads", "3"}, {"--threads", "7"}, {}};  // {}: every hardware thread
  // Each pass in several batches of whole rows, or (the wide one) of pieces of rows; more
  // batches in all than the ring holds.
  const struct {
    const char* scene;
    int width;
    int height;
  } sizes[] = {{"cornell.txt", 37, 23}, {"sky.txt", 37, 23}, {"example.txt", 37, 23},
               {"cornell.txt", 301, 2}};
  for (const auto& [scene, width, height] : sizes) {
    const std::string model = TestResizedScene(scene, 5, width, height);
    for (const bool isHdri : {false, true}) {
      const std::vector<std::vector<std::string>> drawings = {
          {}, {"--seed", "20261222"}, {"--seed", "20261222", "--sampler", "sobol"}};
      for (const std::vector<std::string>& drawing : drawings) {
        SCOPED_TRACE(std::string(scene) + " " + std::to_string(width) + "x" + std::to_string(height) +
                     (isHdri ? " RGBE " : " PPM ") + ::testing::PrintToString(drawing));
        std::vector<std::string> mode = drawing;
        if (isHdri) mode.push_back("-hdri");
        std::vector<std::string> single = {"--threads", "1"};
        single.insert(single.end(), mode.begin(), mode.end());
        const std::string reference = TestRenderBytes(model, single);
        ASSERT_FALSE(reference.empty());
        for (const std::vector<std::string>& threads : threadCounts) {
          // Without --threads and a seed this is the plain command line, -hdri first if at all.
          std::vector<std::string> options = threads;
          options.insert(options.end(), mode.begin(), mode.end());
          SCOPED_TRACE(::testing::PrintToString(options));
          EXPECT_TRUE(TestRenderBytes(model, options) == reference);
        }
      }
    }
  }
}

// Denoised saves too are the same bytes on any number of threads, in both modes and both forms;
// and they are denoised: not the raw mean's bytes.
TEST(RenderThreads, DenoisedSavesGiveTheSameBytesOnAnyNumberOfThreads) {
  const std::string model = TestResizedScene("cornell.txt", 5, 37, 23);
  for (const bool isHdri : {false, true}) {
    for (const bool isSeeded : {false, true}) {
      SCOPED_TRACE(std::string(isHdri ? "RGBE" : "PPM") + (isSeeded ? " seeded" : " single stream"));
      std::vector<std::string> mode = {"--denoise"};
      if (isSeeded) mode.insert(mode.end(), {"--seed", "7"});
      if (isHdri) mode.push_back("-hdri");
      std::vector<std::string> single = {"--threads", "1"};
      single.insert(single.end(), mode.begin(), mode.end());
      const std::string reference = TestRenderBytes(model, single);
      ASSERT_FALSE(reference.empty());
      std::vector<std::string> raw(single.begin(), single.end());
      raw.erase(std::find(raw.begin(), raw.end(), "--denoise"));
      EXPECT_FALSE(TestRenderBytes(model, raw) == reference);
      for (const char* threads : {"2", "3", "7"}) {
        std::vector<std::string> options = {"--threads", threads};
        options.insert(options.end(), mode.begin(), mode.end());
        SCOPED_TRACE(::testing::PrintToString(options));
        EXPECT_TRUE(TestRenderBytes(model, options) == reference);
      }
    }
  }
}

// A seed draws other noise than the single stream, and another seed other noise again.
TEST(RenderThreads, SeedsChangeTheNoise) {
  const std::string model = TestResizedScene("cornell.txt", 2, 24, 18);
  const std::string single = TestRenderBytes(model, {"--threads", "2"});
  const std::string seeded = TestRenderBytes(model, {"--seed", "1"});
  const std::string reseeded = TestRenderBytes(model, {"--seed", "2"});
  EXPECT_FALSE(single == seeded);
  EXPECT_FALSE(seeded == reseeded);
  EXPECT_TRUE(TestRenderBytes(model, {"--seed", "0x1", "--threads", "5"}) == seeded);
  // The samplers estimate the same image with other noise; random is the seeded default.
  const std::string sobol = TestRenderBytes(model, {"--seed", "1", "--sampler", "sobol"});
  EXPECT_FALSE(sobol == seeded);
  EXPECT_FALSE(sobol == TestRenderBytes(model, {"--seed", "2", "--sampler", "sobol"}));
  EXPECT_TRUE(TestRenderBytes(model, {"--seed", "1", "--sampler", "random"}) == seeded);
}

TEST(RenderTiles, SquareSideShrinksUntilEveryThreadHasSeveral) {
  const struct {
    int width, height, threads, side;
  } cases[] = {{160, 120, 1, 32}, {160, 120, 15, 8}, {160, 120, 60, 4}, {1, 1, 4, 4},
               {4000, 4000, 1024, 32}, {4000, 1, 1024, 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(RenderSquareTileSide(c.width, c.height, c.threads), c.side)
        << c.width << " x " << c.height << " for " << c.threads << " threads";
  }
}
