/*
 * Cuts an image into half-open rectangles, as runs in stream order or as squares, and chooses the
 * squares' side. Both cuts start at the highest y and x and work down to 0, so leftover narrow
 * tiles end at 0.
 */
#include "render/render_tiles.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr int TILES_PER_THREAD = 8;  // enough pieces that no thread waits long for the last one
constexpr int SQUARE_SIDE_MAX = 32;
constexpr int SQUARE_SIDE_MIN = 4;

}  // namespace

std::vector<ImageTile> RenderStreamTiles(int width, int height, int pixelsPerTile) {
  std::vector<ImageTile> tiles;
  if (width >= pixelsPerTile) {
    // Rounded up, so no piece exceeds pixelsPerTile: width 100 at 40 gives 3 pieces, cut at 0, 33,
    // 66 and 100.
    const int pieces = (width + pixelsPerTile - 1) / pixelsPerTile;
    for (int y = height - 1; y >= 0; --y) {
      for (int piece = pieces; piece > 0; --piece) {
        tiles.push_back(ImageTile{width * (piece - 1) / pieces, y, width * piece / pieces, y + 1});
      }
    }
    return tiles;
  }
  // At least 1, as width is below pixelsPerTile here; 0 would never end the loop.
  const int rows = pixelsPerTile / width;
  for (int yEnd = height; yEnd > 0; yEnd -= rows) {
    tiles.push_back(ImageTile{0, std::max(0, yEnd - rows), width, yEnd});
  }
  return tiles;
}

int RenderSquareTileSide(int width, int height, int threads) {
  // For 64 × 64 and 2 threads, 32 gives 4 squares and 16 gives the 16 wanted. Side 4 is accepted
  // however few squares result.
  int side = SQUARE_SIDE_MAX;
  while (side > SQUARE_SIDE_MIN &&
         static_cast<int64_t>((width + side - 1) / side) * ((height + side - 1) / side) <
             static_cast<int64_t>(threads) * TILES_PER_THREAD) {
    side /= 2;
  }
  return side;
}

std::vector<ImageTile> RenderSquareTiles(int width, int height, int side) {
  std::vector<ImageTile> tiles;
  for (int yEnd = height; yEnd > 0; yEnd -= side) {
    for (int xEnd = width; xEnd > 0; xEnd -= side) {
      tiles.push_back(ImageTile{std::max(0, xEnd - side), std::max(0, yEnd - side), xEnd, yEnd});
    }
  }
  return tiles;
}
