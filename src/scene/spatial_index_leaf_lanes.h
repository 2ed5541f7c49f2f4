// The hit test of TriangleIntersection on several triangles at once, one per lane, for the wide
// leaf tests (scene/spatial_index_leaf_wide.cpp, four lanes, and spatial_index_leaf_wide8.cpp,
// eight). Included inside their unnamed namespaces, after each has defined its Lanes (one double
// per triangle, with + - * /, lanesOf and ordered <= and >=) and its LaneMask (with &, | and
// bitsOf, the lanes where it holds as bits), so every copy is compiled for its own processor and
// stays private to its file.
#pragma once

struct LaneVector {
  Lanes x, y, z;
};

inline LaneVector operator-(const LaneVector& a, const LaneVector& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline Lanes dot(const LaneVector& a, const LaneVector& b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }
inline LaneVector cross(const LaneVector& a, const LaneVector& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// A ray in every lane.
struct LaneRay {
  LaneVector origin;
  LaneVector direction;
};

inline LaneRay laneRayOf(const double origin[3], const double direction[3]) {
  return {{lanesOf(origin[0]), lanesOf(origin[1]), lanesOf(origin[2])},
          {lanesOf(direction[0]), lanesOf(direction[1]), lanesOf(direction[2])}};
}

// The hit test of TriangleIntersection, every step in every lane; a lane hits when all the
// tests it would have passed one by one hold.
inline uint32_t hitLanes(const LaneVector& origin, const LaneVector& direction, const LaneVector vertices[3],
                         Lanes& distance, LaneMask& hitMask) {
  const LaneVector& vertex0 = vertices[0];
  const LaneVector edge1 = vertices[1] - vertex0;
  const LaneVector edge2 = vertices[2] - vertex0;
  const LaneVector p = cross(direction, edge2);
  const Lanes determinant = dot(edge1, p);
  // A NaN determinant fails both comparisons: no hit.
  LaneMask isHit = (determinant <= lanesOf(-TRIANGLE_DETERMINANT_MIN)) |
                   (determinant >= lanesOf(TRIANGLE_DETERMINANT_MIN));
  const Lanes inverse = lanesOf(1.0) / determinant;
  const LaneVector t = origin - vertex0;
  const Lanes u = dot(t, p) * inverse;
  isHit = isHit & (u >= lanesOf(0.0)) & (u <= lanesOf(1.0));
  const LaneVector q = cross(t, edge1);
  const Lanes v = dot(direction, q) * inverse;
  isHit = isHit & (v >= lanesOf(0.0)) & (u + v <= lanesOf(1.0));
  distance = dot(edge2, q) * inverse;
  isHit = isHit & (distance >= lanesOf(0.0));
  hitMask = isHit;
  return bitsOf(isHit);
}

