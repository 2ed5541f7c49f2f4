// Geometry for the index tests: triangles, a deterministic generator of points, directions and
// triangles, and a fan, the shape whose tree grows deep.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "geometry/triangle.h"
#include "core/vector3f.h"

inline Triangle triangleOf(Vector3f v0, Vector3f v1, Vector3f v2) {
  return Triangle{{v0, v1, v2}, {0.5, 0.5, 0.5}, {0, 0, 0}};
}

// Deterministic on every standard library: only the engine is standardised, not the
// distributions.
struct Generator {
  std::mt19937 engine;
  float unit() { return static_cast<float>(engine() >> 8) * 0x1p-24f; }  // [0, 1)
  float between(float low, float high) { return low + (high - low) * unit(); }
  int below(int count) { return static_cast<int>(engine() % static_cast<uint32_t>(count)); }
  Vector3f pointIn(Vector3f low, Vector3f high) {
    return {static_cast<double>(between(static_cast<float>(low.x), static_cast<float>(high.x))),
            static_cast<double>(between(static_cast<float>(low.y), static_cast<float>(high.y))),
            static_cast<double>(between(static_cast<float>(low.z), static_cast<float>(high.z)))};
  }
  Vector3f unitDirection() {
    for (;;) {
      const Vector3f v{between(-1, 1), between(-1, 1), between(-1, 1)};
      const double squared = Vector3fDot(v, v);
      if (squared > 0.01 && squared <= 1.0) return Vector3fUnitized(v);
    }
  }
  // A triangle with float vertices within size of a centre drawn from the box.
  Triangle triangleNear(Vector3f low, Vector3f high, float size) {
    const Vector3f centre = pointIn(low, high);
    Vector3f vertices[3];
    for (Vector3f& vertex : vertices) {
      vertex = {static_cast<double>(static_cast<float>(centre.x) + between(-size, size)),
                static_cast<double>(static_cast<float>(centre.y) + between(-size, size)),
                static_cast<double>(static_cast<float>(centre.z) + between(-size, size))};
    }
    return triangleOf(vertices[0], vertices[1], vertices[2]);
  }
  Vector3f pointOn(const Triangle& triangle) {
    double a = unit();
    double b = unit();
    if (a + b > 1.0) {
      a = 1.0 - a;
      b = 1.0 - b;
    }
    const Vector3f v0 = triangle.vertices[0];
    return ((triangle.vertices[1] - v0) * a + (triangle.vertices[2] - v0) * b) + v0;
  }
};


// count triangles around the origin in the plane y = 0, out to radius: every wedge's bound
// overlaps the hub, so the cells around it split down to the smallest size.
inline std::vector<Triangle> fanOf(int count, float radius) {
  std::vector<Triangle> triangles;
  const auto rim = [&](int i) {
    const double angle = 2 * 3.14159265358979 * i / count;
    return Vector3f{static_cast<double>(static_cast<float>(radius * std::cos(angle))), 0,
                    static_cast<double>(static_cast<float>(radius * std::sin(angle)))};
  };
  for (int i = 0; i < count; ++i) triangles.push_back(triangleOf({0, 0, 0}, rim(i), rim(i + 1)));
  return triangles;
}

// Scenes whose trees go deep: a fan, and scattered triangles around a dense cluster.
struct SceneFixture {
  const char* name;
  std::vector<Triangle> triangles;
  Vector3f eye;
};

inline std::vector<SceneFixture> deepScenes() {
  Generator random{std::mt19937(31)};
  std::vector<Triangle> mixed;
  for (int i = 0; i < 200; ++i) mixed.push_back(random.triangleNear({0, 0, 0}, {1, 1, 1}, 0.1f));
  for (int i = 0; i < 150; ++i) {
    mixed.push_back(random.triangleNear({0.40f, 0.40f, 0.40f}, {0.42f, 0.42f, 0.42f}, 0.003f));
  }
  return {{"a fan of 40", fanOf(40, 8), {0, 1, -1}}, {"scattered and clustered", mixed, {0.5, 0.5, 0.5}}};
}
