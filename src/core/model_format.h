// The model format's fixed values: its magic and the limits that reading applies. The renderer,
// the importer and the benchmarks take them from here, so that they agree on what a model is.
#pragma once

#include <cstdint>

// The first ten characters of every model file.
inline constexpr const char* MODEL_FORMAT_ID = "#Penumbrax";

// Triangles beyond this many are never read.
inline constexpr int32_t MODEL_TRIANGLES_MAX = 16777216;  // 2^24

// Image width and height are each limited to 1..IMAGE_SIZE_MAX pixels.
inline constexpr int IMAGE_SIZE_MAX = 4000;

// The horizontal angle of view, in degrees, is limited to VIEW_ANGLE_MIN..VIEW_ANGLE_MAX.
inline constexpr double VIEW_ANGLE_MIN = 10.0;
inline constexpr double VIEW_ANGLE_MAX = 160.0;
