// The pieces a pass is cut into for its threads.
#include "render/render_tiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Every pixel of a width × height image once, in the order the tiles list them.
std::vector<int> visitedPixels(const std::vector<ImageTile>& tiles, int width) {
  std::vector<int> visited;
  for (const ImageTile& tile : tiles) {
    ImageTileForEachPixel(tile, [&](int x, int y) { visited.push_back(y * width + x); });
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
