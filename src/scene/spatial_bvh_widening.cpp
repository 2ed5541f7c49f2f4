// The boxes of the hierarchy's triangles, widened so that no hit of the triangle test is missed.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "scene/spatial_bvh_parts.h"

namespace {

// Edges longer than this on some axis make the determinant's own rounding comparable to its
// threshold; such triangles are tested on every ray.
constexpr double EDGE_MAX = 2048.0;
constexpr double UNIT_ROUNDOFF = 1.1102230246251565e-16;  // 2^-53
constexpr double DETERMINANT_FLOOR = 1.0 / 2097152.0;     // 2^-21, half the test's threshold
constexpr double SLAB_MARGIN = 1.0 / 1048576.0;           // 2^-20

// How far the point origin + direction × d can lie (per axis) from the triangle when the test
// reports a hit at d, for |direction| <= 1 per component and |origin| <= originLimit.
//
// The test solves origin + d·direction = vertex0 + u·e1 + v·e2 by Cramer's rule with computed
// e1, e2, t = origin − vertex0 (each within one rounding). With E the largest edge component, T
// the largest of |t|, and D the exact determinant, the computed cross products are within 6·2^-53
// of their products of magnitudes and the dots within 9·2^-53 (per unit of their terms), so that
//   |δD| <= 36·u·E²,  |δu|, |δv| <= 36·u·(T·E + E²) / |D| + 2u,
//   |δd| <= 36·u·(T·E² + |d|·E²) / |D| + 2u·|d|,   with |d|·|direction| <= T + 2.2·E,
// and the point is vertex0 + ũ·e1 + ṽ·e2 (on the triangle, since the test checked ũ, ṽ >= 0 and
// ũ + ṽ <= 1) moved by δu·e1 + δv·e2 + δd·direction, plus the roundings of the edges and of t:
//   u·[(144·T·E² + 152·E³) / |D| + 3T + 11E].
// The test passes only for |computed D| >= 2^-20, and |δD| <= 2^-21 for E <= 2^11, so |D| >=
// 2^-21. The result is doubled to cover the terms of second order. Then the slab test, in single
// precision: (lower − origin) × (1 / direction) with the origin and the inverse rounded to floats
// and two float roundings carries, as a position along the ray, an error below 2^-21.5 ×
// (|box| + |origin|), which a further SLAB_MARGIN × (|box| + originLimit) absorbs, so a box that
// holds the point is found entered at or before it and left at or after it. A zero component (or
// one whose inverse overflows) gives infinite parameters of the right signs, the point then lying
// strictly between the faces on that axis.
double spatialBvhWidening(double edge, double offset, double extent) {
  const double u = UNIT_ROUNDOFF;
  const double cramer =
      (144.0 * offset * edge * edge + 152.0 * edge * edge * edge) / DETERMINANT_FLOOR;
  return 2.0 * u * (cramer + 3.0 * offset + 11.0 * edge) + SLAB_MARGIN * extent;
}

double largestMagnitude(Vector3f a) {
  return std::max(std::fabs(a.x), std::max(std::fabs(a.y), std::fabs(a.z)));
}

}  // namespace

float SpatialBvhFloatBelow(double value) {
  if (value < -FLT_MAX) return -INFINITY;
  float narrowed = static_cast<float>(value);
  if (static_cast<double>(narrowed) > value) narrowed = std::nextafter(narrowed, -INFINITY);
  return narrowed;
}

float SpatialBvhFloatAbove(double value) {
  if (value > FLT_MAX) return INFINITY;
  float narrowed = static_cast<float>(value);
  if (static_cast<double>(narrowed) < value) narrowed = std::nextafter(narrowed, INFINITY);
  return narrowed;
}

bool SpatialBvhTriangleBox(const Triangle& triangle, double originLimit, SpatialBvhBox& box) {
  const Vector3f& vertex0 = triangle.vertices[0];
  const Vector3f edge1 = triangle.vertices[1] - vertex0;
  const Vector3f edge2 = triangle.vertices[2] - vertex0;
  const double edge = std::max(largestMagnitude(edge1), largestMagnitude(edge2));
  double extent = 0.0;
  for (const Vector3f& vertex : triangle.vertices)
    extent = std::max(extent, largestMagnitude(vertex));
  // NaN fails the comparisons too.
  if (!(edge <= EDGE_MAX && extent <= SPATIAL_BVH_MAGNITUDE_MAX)) return false;
  const double offset = originLimit + largestMagnitude(vertex0);
  const double widening = spatialBvhWidening(edge, offset, extent + originLimit + 1.0);
  for (int axis = 0; axis < 3; ++axis) {
    double lower = INFINITY;
    double upper = -INFINITY;
    for (const Vector3f& vertex : triangle.vertices) {
      const double coordinate = axis == 0 ? vertex.x : axis == 1 ? vertex.y : vertex.z;
      lower = std::min(lower, coordinate);
      upper = std::max(upper, coordinate);
    }
    box.lower[axis] = SpatialBvhFloatBelow(lower - widening);
    box.upper[axis] = SpatialBvhFloatAbove(upper + widening);
  }
  return true;
}
