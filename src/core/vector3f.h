// Vector3f: three doubles used for points, directions and RGB radiance alike.
// Every operation is evaluated exactly as written, component by component; a dot product is
// (x·x' + y·y') + z·z'. Image bytes depend on this order, so never regroup these expressions.
#pragma once

#include <cmath>

struct Vector3f {
  double x, y, z;
};

// The program's PI: fourteen decimals, not the double nearest to pi.
inline constexpr double PI = 3.14159265358979;

inline constexpr Vector3f ZERO{0.0, 0.0, 0.0};
inline constexpr Vector3f ONE{1.0, 1.0, 1.0};
// The default view direction, and one of the two up vectors of a view straight up or down.
inline constexpr Vector3f UNIT_Z{0.0, 0.0, 1.0};

// ---- unary
inline Vector3f operator-(Vector3f a) { return {-a.x, -a.y, -a.z}; }

// ---- binary, component-wise
inline Vector3f operator+(Vector3f a, Vector3f b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vector3f operator-(Vector3f a, Vector3f b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vector3f operator*(Vector3f a, Vector3f b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
inline Vector3f operator*(Vector3f a, double s) { return {a.x * s, a.y * s, a.z * s}; }

// ---- reductions and products
inline double Vector3fDot(Vector3f a, Vector3f b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }

inline Vector3f Vector3fCross(Vector3f a, Vector3f b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// The vector times 1/length; a computed length of exactly 0 gives ZERO (positive zeros).
inline Vector3f Vector3fUnitized(Vector3f a) {
  const double length = std::sqrt(Vector3fDot(a, a));
  if (length == 0.0) return ZERO;
  return a * (1.0 / length);
}

inline bool Vector3fIsZero(Vector3f a) { return a.x == 0.0 && a.y == 0.0 && a.z == 0.0; }

// Component-wise equality (so -0 equals 0, and a NaN equals nothing).
inline bool Vector3fIsSame(Vector3f a, Vector3f b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// Per component: below lower gives lower, else above upper gives upper, else the value
// (a NaN fails both comparisons and stays).
inline double clampedComponent(double value, double lower, double upper) {
  return value < lower ? lower : (value > upper ? upper : value);
}
inline Vector3f Vector3fClamped(Vector3f a, Vector3f lower, Vector3f upper) {
  return {clampedComponent(a.x, lower.x, upper.x), clampedComponent(a.y, lower.y, upper.y),
          clampedComponent(a.z, lower.z, upper.z)};
}
