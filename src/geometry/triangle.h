// Triangle: the only geometry, the model's own triangle record (vertices, reflectivity in
// [0, 1], emitivity >= 0). Read once, never changed, owned by the scene's triangle array and
// referred to by address everywhere else (two references are the same triangle only when they
// point to the same record).
#pragma once

#include "core/vector3f.h"
#include "geometry/random.h"
#include "geometry/sobol.h"
#include "model/model_values.h"

using Triangle = ModelTriangle;

// Margin added on every side of a triangle's bound; the index widens leaf cells by the same.
inline constexpr double TRIANGLE_BOUND_MARGIN = 1.0 / 1024.0;

// Whether a point lies within bound (lower x y z, upper x y z) widened by the margin: where a
// leaf of the index accepts a hit.
inline bool TriangleIsWithinBound(const double bound[6], double x, double y, double z) {
  return bound[0] - x <= TRIANGLE_BOUND_MARGIN && bound[1] - y <= TRIANGLE_BOUND_MARGIN &&
         bound[2] - z <= TRIANGLE_BOUND_MARGIN && x - bound[3] <= TRIANGLE_BOUND_MARGIN &&
         y - bound[4] <= TRIANGLE_BOUND_MARGIN && z - bound[5] <= TRIANGLE_BOUND_MARGIN;
}

// Below this magnitude of the raw determinant a ray never hits the triangle.
inline constexpr double TRIANGLE_DETERMINANT_MIN = 1.0 / 1048576.0;

// Lower x, y, z then upper x, y, z: the vertices' extremes widened by the absolute margin.
void TriangleBound(const Triangle& triangle, double bound[6]);

// Two-sided hit test. On a hit at distance >= 0 (in lengths of rayDirection) returns true;
// when a test before the distance fails, hitDistance is not written.
bool TriangleIntersection(const Triangle& triangle, Vector3f rayOrigin, Vector3f rayDirection,
                          double& hitDistance);

// A uniform point on the triangle; draws exactly two reals, from a stream or a path's Sobol'
// draws.
Vector3f TriangleSamplePoint(const Triangle& triangle, Random& random);
Vector3f TriangleSamplePoint(const Triangle& triangle, SobolDraws& draws);

// Unit normal from e1 = v1 - v0 and e3 = v2 - v1 (counter-clockwise front); ZERO when degenerate.
Vector3f TriangleNormal(const Triangle& triangle);

// Unit vector along v1 - v0; ZERO when v0 equals v1.
Vector3f TriangleTangent(const Triangle& triangle);

// Half the length of cross(e1, e3); 0 for a degenerate triangle.
double TriangleArea(const Triangle& triangle);

// TriangleNormal, TriangleTangent and TriangleArea of one triangle, worked out once for the
// shading of its hits.
struct TriangleShading {
  Vector3f normal;
  Vector3f tangent;
  double area;
};

inline TriangleShading TriangleShadingOf(const Triangle& triangle) {
  return TriangleShading{TriangleNormal(triangle), TriangleTangent(triangle), TriangleArea(triangle)};
}
