/*
 * Works out bounds, ray hits, sample points and surface measures straight from a triangle's three
 * vertices, keeping no state between calls. The hit test and the sampler express a point as vertex
 * 0 plus weights of the two edges leaving it. Both public samplers forward to one template, so
 * either source of reals goes through the same arithmetic.
 */
#include "geometry/triangle.h"

#include <cmath>

void TriangleBound(const Triangle& triangle, double bound[6]) {
  const Vector3f& last = triangle.vertices[2];
  bound[0] = bound[3] = last.x;
  bound[1] = bound[4] = last.y;
  bound[2] = bound[5] = last.z;
  // The last vertex, which seeded the bound without a margin, is visited again here so that its
  // own sides are widened too.
  for (const Vector3f& vertex : triangle.vertices) {
    const double coordinates[3] = {vertex.x, vertex.y, vertex.z};
    for (int axis = 0; axis < 3; ++axis) {
      const double lower = coordinates[axis] - TRIANGLE_BOUND_MARGIN;
      if (bound[axis] > lower) bound[axis] = lower;
      const double upper = coordinates[axis] + TRIANGLE_BOUND_MARGIN;
      if (!(bound[axis + 3] > upper)) bound[axis + 3] = upper;
    }
  }
}

bool TriangleIntersection(const Triangle& triangle, Vector3f rayOrigin, Vector3f rayDirection,
                          double& hitDistance) {
  const Vector3f& vertex0 = triangle.vertices[0];
  const Vector3f edge1 = triangle.vertices[1] - vertex0;
  const Vector3f edge2 = triangle.vertices[2] - vertex0;
  const Vector3f p = Vector3fCross(rayDirection, edge2);
  // Either sign passes the test below, which makes the hit two-sided; the value scales with the
  // length of rayDirection and the size of the triangle.
  const double determinant = Vector3fDot(edge1, p);
  // A NaN determinant fails both comparisons: no hit.
  if (!(determinant <= -TRIANGLE_DETERMINANT_MIN || determinant >= TRIANGLE_DETERMINANT_MIN)) {
    return false;
  }
  const double inverse = 1.0 / determinant;
  const Vector3f t = rayOrigin - vertex0;
  const double u = Vector3fDot(t, p) * inverse;
  if (!(u >= 0.0 && u <= 1.0)) return false;
  const Vector3f q = Vector3fCross(t, edge1);
  const double v = Vector3fDot(rayDirection, q) * inverse;
  if (!(v >= 0.0 && u + v <= 1.0)) return false;
  // Written before its sign is tested, so a triangle behind the origin leaves a negative distance
  // here and returns false.
  hitDistance = Vector3fDot(edge2, q) * inverse;
  return hitDistance >= 0.0;
}

namespace {

template <typename Draws>
Vector3f samplePoint(const Triangle& triangle, Draws& random) {
  const double r1 = RandomReal64(random);
  // The square root makes the density uniform over the area. With r1 = 0.25 and r2 = 0.5, s is
  // 0.5, a is 0.5 and b is 0.25, leaving 0.25 for vertex 0; a + b = 1 - r2 * s never exceeds 1 for
  // reals in [0, 1].
  const double s = std::sqrt(r1);
  const double r2 = RandomReal64(random);
  const double a = 1.0 - s;
  const double b = (1.0 - r2) * s;
  const Vector3f& vertex0 = triangle.vertices[0];
  const Vector3f edge1 = triangle.vertices[1] - vertex0;
  const Vector3f edge2 = triangle.vertices[2] - vertex0;
  return (edge1 * a + edge2 * b) + vertex0;
}

}  // namespace

Vector3f TriangleSamplePoint(const Triangle& triangle, Random& random) {
  return samplePoint(triangle, random);
}

Vector3f TriangleSamplePoint(const Triangle& triangle, SobolDraws& draws) {
  return samplePoint(triangle, draws);
}

Vector3f TriangleNormal(const Triangle& triangle) {
  const Vector3f edge1 = triangle.vertices[1] - triangle.vertices[0];
  // edge3 is (v2 - v0) - edge1, so its cross product with edge1 has the direction that the two
  // edges from vertex 0 would give.
  const Vector3f edge3 = triangle.vertices[2] - triangle.vertices[1];
  return Vector3fUnitized(Vector3fCross(edge1, edge3));
}

Vector3f TriangleTangent(const Triangle& triangle) {
  return Vector3fUnitized(triangle.vertices[1] - triangle.vertices[0]);
}

double TriangleArea(const Triangle& triangle) {
  const Vector3f edge1 = triangle.vertices[1] - triangle.vertices[0];
  const Vector3f edge3 = triangle.vertices[2] - triangle.vertices[1];
  const Vector3f cross = Vector3fCross(edge1, edge3);
  // The cross product's length is the parallelogram's area: perpendicular edges of 3 and 4 give
  // 12, hence 6.
  return 0.5 * std::sqrt(Vector3fDot(cross, cross));
}
