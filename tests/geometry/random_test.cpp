/*
 * Checks the random source in three ways: against fixed outputs and state words, against a
 * separate integer construction of the reals, and statistically for seeded streams. Draws go from
 * a state through RandomInt32 into one of two pairings, which turn two 32-bit draws into a real in
 * [0, 1). The pairing tests pass draws in directly, so they need no generator state. No state is
 * shared between tests, so they can run in any order.
 */
#include "geometry/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace {

// The generator's published first outputs after seeding.
constexpr uint32_t FIRST_OUTPUTS[6] = {0xEB975594u, 0x471B9434u, 0x9078435Eu,
                                       0x49540227u, 0x2EF9F25Du, 0x23C908D6u};

// A real built straight from its 53-bit integer: the draw giving the upper part is read as
// signed, so flipping its sign bit gives the offset-binary upper 32 bits of k.
double realFromParts(uint32_t upperDraw, uint32_t lowerDraw) {
  // The upper 32 bits sit above 21 bits of the other draw, so k stays below 2^53 and a double
  // holds it exactly. Upper draw 0x471B9434 flips to 0xC71B9434, lower draw 0xEB975594 keeps
  // 0x175594, and k is 7005480464897428.
  const uint64_t k = (static_cast<uint64_t>(upperDraw ^ 0x80000000u) << 21) |
                     static_cast<uint64_t>(lowerDraw & 0x1FFFFFu);
  // Scaling by a power of two does not round here, which is why the tests can demand exact
  // equality.
  return std::ldexp(static_cast<double>(k), -53);
}

}  // namespace

TEST(Random, CreateSeedsAllFourWords) {
  const Random random = RandomCreate();
  EXPECT_EQ(random.z1, 987654321u);
  EXPECT_EQ(random.z2, 987654321u);
  EXPECT_EQ(random.z3, 987654321u);
  EXPECT_EQ(random.z4, 987654321u);
}

TEST(Random, Int32GivesThePublishedSequenceAndState) {
  Random random = RandomCreate();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(RandomInt32(random), FIRST_OUTPUTS[i]) << "output " << i;
  }
  // The words after exactly six steps are pinned too, since matching outputs alone would not show
  // a state that goes wrong later.
  EXPECT_EQ(random.z1, 0x9FBE8BC4u);
  EXPECT_EQ(random.z2, 0xE68B68D3u);
  EXPECT_EQ(random.z3, 0x61CB1CB0u);
  EXPECT_EQ(random.z4, 0x3B37F771u);
}

TEST(Random, FirstLowPairingGivesThePublishedReals) {
  const double expected[3] = {0.777764571069087, 0.7864381167474723, 0.6397862934532658};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(RandomRealFromDrawsFirstLow(FIRST_OUTPUTS[2 * i], FIRST_OUTPUTS[2 * i + 1]),
              expected[i])
        << "real " << i;
  }
  // The divisor is 2^53, so this states the first real as an exact fraction, free of decimal
  // rounding.
  EXPECT_EQ(RandomRealFromDrawsFirstLow(FIRST_OUTPUTS[0], FIRST_OUTPUTS[1]),
            7005480464897428.0 / 9007199254740992.0);
}

TEST(Random, BothPairingsMatchTheirIntegerForm) {
  for (int i = 0; i < 3; ++i) {
    const uint32_t first = FIRST_OUTPUTS[2 * i];
    const uint32_t second = FIRST_OUTPUTS[2 * i + 1];
    EXPECT_EQ(RandomRealFromDrawsFirstLow(first, second), realFromParts(second, first))
        << "real " << i;
    EXPECT_EQ(RandomRealFromDrawsFirstHigh(first, second), realFromParts(first, second))
        << "real " << i;
    // The two builds must really differ in noise.
    EXPECT_NE(RandomRealFromDrawsFirstLow(first, second),
              RandomRealFromDrawsFirstHigh(first, second));
  }
}

TEST(Random, PairingsReachExactlyZeroAndOneMinusUlp) {
  const double largest = 1.0 - std::ldexp(1.0, -53);
  // Bits above the low 21 of the low draw must not leak into the real.
  EXPECT_EQ(RandomRealFromDrawsFirstLow(0x00000000u, 0x80000000u), 0.0);
  EXPECT_EQ(RandomRealFromDrawsFirstLow(0xFFE00000u, 0x80000000u), 0.0);
  // All 53 bits are set: 0x7FFFFFFF flips to 0xFFFFFFFF and the low 21 bits are ones, so k is 2^53
  // - 1 and the real stays below 1.
  EXPECT_EQ(RandomRealFromDrawsFirstLow(0x001FFFFFu, 0x7FFFFFFFu), largest);
  EXPECT_EQ(RandomRealFromDrawsFirstLow(0xFFFFFFFFu, 0x7FFFFFFFu), largest);

  EXPECT_EQ(RandomRealFromDrawsFirstHigh(0x80000000u, 0x00000000u), 0.0);
  EXPECT_EQ(RandomRealFromDrawsFirstHigh(0x80000000u, 0xFFE00000u), 0.0);
  EXPECT_EQ(RandomRealFromDrawsFirstHigh(0x7FFFFFFFu, 0x001FFFFFu), largest);
  EXPECT_EQ(RandomRealFromDrawsFirstHigh(0x7FFFFFFFu, 0xFFFFFFFFu), largest);

  // Negative zero compares equal to 0.0, so only the sign bit can tell them apart.
  EXPECT_FALSE(std::signbit(RandomRealFromDrawsFirstLow(0u, 0x80000000u)));
  EXPECT_FALSE(std::signbit(RandomRealFromDrawsFirstHigh(0x80000000u, 0u)));
}

TEST(Random, Real64UsesTheConfiguredPairingAndTwoSteps) {
  Random random = RandomCreate();
  Random reference = RandomCreate();
  for (int i = 0; i < 3; ++i) {
    // Separate statements fix the order of the two draws; as arguments of one call they could be
    // evaluated either way round.
    const uint32_t first = RandomInt32(reference);
    const uint32_t second = RandomInt32(reference);
#if PENUMBRAX_PAIRING_FIRST_LOW
    const double expected = realFromParts(second, first);
#else
    const double expected = realFromParts(first, second);
#endif
    EXPECT_EQ(RandomReal64(random), expected) << "real " << i;
    // Equal states after every real prove that it consumed exactly two steps.
    EXPECT_EQ(random.z1, reference.z1);
    EXPECT_EQ(random.z2, reference.z2);
    EXPECT_EQ(random.z3, reference.z3);
    EXPECT_EQ(random.z4, reference.z4);
  }
}

// Streams of neighbouring pixels, iterations and seeds look like independent uniform draws:
// their first reals have mean 1/2, variance 1/12 and no correlation with each other, within five
// standard deviations. A weak hash (the pixel number as a state word, say) fails at once.
TEST(Random, SeededStreamsOfNeighboursAreUnrelated) {
  constexpr int COUNT = 20000;
  constexpr int REALS = 4;
  const uint64_t seed = 12345;
  const struct {
    const char* name;
    uint64_t seedStep;
    uint32_t iterationStep;
    uint32_t pixelStep;
  } neighbours[] = {{"next pixel", 0, 0, 1}, {"next iteration", 0, 1, 0}, {"next seed", 1, 0, 0}};
  for (const auto& neighbour : neighbours) {
    SCOPED_TRACE(neighbour.name);
    for (int real = 0; real < REALS; ++real) {
      double sum = 0.0, sumOfSquares = 0.0, sumOfProducts = 0.0;
      for (uint32_t pixel = 0; pixel < COUNT; ++pixel) {
        Random one = RandomSeeded(seed, 7, pixel);
        Random other = RandomSeeded(seed + neighbour.seedStep, 7 + neighbour.iterationStep,
                                    pixel + neighbour.pixelStep);
        EXPECT_GE(one.z1, 2u);
        EXPECT_GE(one.z2, 8u);
        EXPECT_GE(one.z3, 16u);
        EXPECT_GE(one.z4, 128u);
        double a = 0.0, b = 0.0;
        // Both streams restart for each value of real, so this loop runs real + 1 times and keeps
        // only the last draw, centred on zero.
        for (int skip = 0; skip <= real; ++skip) {
          a = RandomReal64(one) - 0.5;
          b = RandomReal64(other) - 0.5;
        }
        sum += a;
        sumOfSquares += a * a;
        sumOfProducts += a * b;
      }
      const double n = COUNT;
      EXPECT_NEAR(sum / n, 0.0, 5.0 * std::sqrt(1.0 / 12.0 / n)) << "real " << real;
      // The square of a centred uniform has variance 1/80 - 1/144 = 1/180; with 20000 samples the
      // tolerance is about 0.0026.
      EXPECT_NEAR(sumOfSquares / n, 1.0 / 12.0, 5.0 * std::sqrt(1.0 / 180.0 / n)) << "real " << real;
      // The product of two independent centred uniforms has variance 1/144.
      EXPECT_NEAR(sumOfProducts / n, 0.0, 5.0 * std::sqrt(1.0 / 144.0 / n)) << "real " << real;
    }
  }
}

TEST(Random, SeededStreamsDifferForEveryInput) {
  const Random base = RandomSeeded(1, 1, 1);
  // Besides small changes, the top bit of the pixel and of the seed is tried, so a hash that
  // dropped high bits would fail.
  for (const Random other : {RandomSeeded(0, 1, 1), RandomSeeded(1, 0, 1), RandomSeeded(1, 1, 0),
                             RandomSeeded(1, 1, 1u << 31), RandomSeeded(1ull << 63, 1, 1)}) {
    EXPECT_FALSE(other.z1 == base.z1 && other.z2 == base.z2 && other.z3 == base.z3 &&
                 other.z4 == base.z4);
  }
  // The same three inputs must give the same state again, so seeding cannot depend on earlier
  // calls.
  const Random again = RandomSeeded(1, 1, 1);
  EXPECT_TRUE(again.z1 == base.z1 && again.z2 == base.z2 && again.z3 == base.z3 &&
              again.z4 == base.z4);
}
