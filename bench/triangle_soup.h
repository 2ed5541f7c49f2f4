// Deterministic test geometry for the benchmarks, shared by the model generator and the index
// build benchmark so that a generated model file and the in-memory triangles are the same.
// Coordinates are single-precision values widened, as the model reader stores them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "geometry/triangle.h"

enum class BenchShape {
  SOUP,    // small random triangles filling a cube: many triangles per cell, no structure
  SPHERE,  // a latitude-longitude sphere: a closed surface, as real models are
};

namespace benchDetail {

// The engine is standardised, the distributions are not: convert by hand.
inline float unit(std::mt19937& engine) { return static_cast<float>(engine() >> 8) * 0x1p-24f; }

inline Vector3f widened(float x, float y, float z) {
  return {static_cast<double>(x), static_cast<double>(y), static_cast<double>(z)};
}

inline Triangle triangleOf(Vector3f v0, Vector3f v1, Vector3f v2, Vector3f emitivity) {
  return Triangle{{v0, v1, v2}, widened(0.7f, 0.7f, 0.7f), emitivity};
}

}  // namespace benchDetail

// About count triangles (the sphere rounds to whole bands), inside [-1, 1]^3. One triangle in a
// thousand emits, so a generated model also renders.
inline std::vector<Triangle> BenchTriangles(BenchShape shape, int count, uint32_t seed = 1) {
  using namespace benchDetail;
  std::vector<Triangle> triangles;
  triangles.reserve(static_cast<size_t>(count) + 4096);
  const Vector3f light{4, 4, 4};
  if (shape == BenchShape::SOUP) {
    std::mt19937 engine(seed);
    // Edges about the mean spacing of the centres, so that neighbours overlap a little.
    const float size = 2.0f / std::cbrt(static_cast<float>(count));
    for (int i = 0; i < count; ++i) {
      const float cx = unit(engine) * 2 - 1, cy = unit(engine) * 2 - 1, cz = unit(engine) * 2 - 1;
      Vector3f vertices[3];
      for (Vector3f& vertex : vertices) {
        vertex = widened(cx + (unit(engine) - 0.5f) * size, cy + (unit(engine) - 0.5f) * size,
                         cz + (unit(engine) - 0.5f) * size);
      }
      triangles.push_back(
          triangleOf(vertices[0], vertices[1], vertices[2], i % 1000 == 0 ? light : ZERO));
    }
    return triangles;
  }
  // 2 * bands * bands triangles.
  const int bands = std::max(2, static_cast<int>(std::lround(std::sqrt(count / 2.0))));
  const auto point = [bands](int band, int sector) {
    const double theta = PI * band / bands;
    const double phi = 2 * PI * sector / bands;
    return widened(static_cast<float>(std::sin(theta) * std::cos(phi)),
                   static_cast<float>(std::cos(theta)),
                   static_cast<float>(std::sin(theta) * std::sin(phi)));
  };
  int serial = 0;
  for (int band = 0; band < bands; ++band) {
    for (int sector = 0; sector < bands; ++sector) {
      const Vector3f a = point(band, sector), b = point(band + 1, sector);
      const Vector3f c = point(band + 1, sector + 1), d = point(band, sector + 1);
      triangles.push_back(triangleOf(a, b, c, serial++ % 1000 == 0 ? light : ZERO));
      triangles.push_back(triangleOf(a, c, d, serial++ % 1000 == 0 ? light : ZERO));
    }
  }
  return triangles;
}
