// The pieces a pass is cut into for its threads.
#pragma once

#include <vector>

#include "image/image.h"

// The image cut into runs of about pixelsPerTile pixels of the stream's order: whole rows, or
// pieces of one row when a row is longer; listed in the order a pass visits them.
std::vector<ImageTile> RenderStreamTiles(int width, int height, int pixelsPerTile);

// The image cut into squares of the given side (smaller at the left and bottom edges), listed
// in the order a pass visits their top-right corners.
std::vector<ImageTile> RenderSquareTiles(int width, int height, int side);

// The side of the squares for threads rendering threads: the largest of 32, 16, 8 and 4 that
// still gives each of them several squares.
int RenderSquareTileSide(int width, int height, int threads);
