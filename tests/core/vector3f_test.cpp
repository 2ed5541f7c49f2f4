// The degenerate cases of the vector operations, bit for bit: a sign of zero or a NaN that
// changes here changes image bytes downstream.
#include "core/vector3f.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Same bits, or both NaN.
bool isSameBits(double a, double b) {
  // A NaN's sign and payload are not compared, so any NaN matches any other; a NaN against a
  // number is a mismatch.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // Comparing bytes tells 0.0 from -0.0, which == would call equal.
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// One check per component, so a failure names the row and the axis.
void expectSameBits(Vector3f actual, Vector3f expected, const char* name) {
  EXPECT_TRUE(isSameBits(actual.x, expected.x)) << name << " x " << actual.x;
  EXPECT_TRUE(isSameBits(actual.y, expected.y)) << name << " y " << actual.y;
  EXPECT_TRUE(isSameBits(actual.z, expected.z)) << name << " z " << actual.z;
}

// Two rows worked out: {0.0, -2.0, -0.0} has length 2, and dividing by it gives 0.0, -1.0 and
// -0.0. With an infinite length, infinity over infinity is NaN while 1 over infinity is 0. A
// squared 1e-200 would be 1e-400, too small for a double, so the length is 0 and the result must
// be ZERO instead of a division by 0.
TEST(Vector3f, UnitizedDegenerateCases) {
  const struct {
    const char* name;
    Vector3f input;
    Vector3f expected;
  } cases[] = {
      {"zero", ZERO, ZERO},
      {"negative zeros give positive ones", {-0.0, -0.0, -0.0}, ZERO},
      {"a squared length that underflows to 0", {1e-200, -1e-200, 1e-200}, ZERO},
      {"the smallest subnormal", {5e-324, 0.0, 0.0}, ZERO},
      {"an axis keeps the zeros' signs", {0.0, -2.0, -0.0}, {0.0, -1.0, -0.0}},
      {"NaN spreads to every component", {NAN_VALUE, 0.0, 1.0}, {NAN_VALUE, NAN_VALUE, NAN_VALUE}},
      {"an infinite length gives zeros and NaN", {INF, 1.0, 0.0}, {NAN_VALUE, 0.0, 0.0}},
  };
  for (const auto& each : cases) {
    expectSameBits(Vector3fUnitized(each.input), each.expected, each.name);
  }
}

// The "just outside" values are the doubles nearest to the bounds: -5e-324 is the first below 0
// and 1.0000000000000002 the first above 1, so even the smallest excess must be cut off.
TEST(Vector3f, ClampedDegenerateCases) {
  const Vector3f lower = ZERO;
  const Vector3f upper = ONE;
  const struct {
    const char* name;
    Vector3f input;
    Vector3f expected;
  } cases[] = {
      {"NaN passes through both comparisons", {NAN_VALUE, 0.5, 2.0}, {NAN_VALUE, 0.5, 1.0}},
      {"-0 is not below 0 and stays", {-0.0, -0.0, -0.0}, {-0.0, -0.0, -0.0}},
      {"infinities meet the bounds", {-INF, INF, 1.0}, {0.0, 1.0, 1.0}},
      {"just outside", {-5e-324, 1.0000000000000002, 0.0}, {0.0, 1.0, 0.0}},
  };
  for (const auto& each : cases) {
    expectSameBits(Vector3fClamped(each.input, lower, upper), each.expected, each.name);
  }
}

// These comparisons go by value, unlike isSameBits: -0.0 equals 0.0, and a NaN equals nothing, not
// even itself.
TEST(Vector3f, NegativeZeroAndNaNInComparisons) {
  const Vector3f negativeZero{-0.0, -0.0, -0.0};
  expectSameBits(-ZERO, negativeZero, "negation gives -0");
  EXPECT_TRUE(Vector3fIsZero(negativeZero));
  EXPECT_TRUE(Vector3fIsSame(negativeZero, ZERO));
  const Vector3f withNaN{NAN_VALUE, 0.0, 0.0};
  EXPECT_FALSE(Vector3fIsZero(withNaN));
  EXPECT_FALSE(Vector3fIsSame(withNaN, withNaN));
  // The written order, (x·x' + y·y') + z·z': regrouped as x·x' + (y·y' + z·z') the 1 is lost.
  EXPECT_EQ(Vector3fDot({1e16, -1e16, 1.0}, ONE), 1.0);
  // Doubles near 1e16 are 2 apart, so 1 + 1e16 rounds back to 1e16 and subtracting 1e16 leaves 0.
  // Adding the last two products first would give 1.
  EXPECT_EQ(Vector3fDot({1.0, 1e16, -1e16}, ONE), 0.0);
}

}  // namespace
