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
  const uint64_t k = (static_cast<uint64_t>(upperDraw ^ 0x80000000u) << 21) |
                     static_cast<uint64_t>(lowerDraw & 0x1FFFFFu);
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
  EXPECT_EQ(RandomRealFromDrawsFirstLow(0x001FFFFFu, 0x7FFFFFFFu), largest);
  EXPECT_EQ(RandomRealFromDrawsFirstLow(0xFFFFFFFFu, 0x7FFFFFFFu), largest);

  EXPECT_EQ(RandomRealFromDrawsFirstHigh(0x80000000u, 0x00000000u), 0.0);
  EXPECT_EQ(RandomRealFromDrawsFirstHigh(0x80000000u, 0xFFE00000u), 0.0);
  EXPECT_EQ(RandomRealFromDrawsFirstHigh(0x7FFFFFFFu, 0x001FFFFFu), largest);
  EXPECT_EQ(RandomRealFromDrawsFirstHigh(0x7FFFFFFFu, 0xFFFFFFFFu), largest);

  EXPECT_FALSE(std::signbit(RandomRealFromDrawsFirstLow(0u, 0x80000000u)));
  EXPECT_FALSE(std::signbit(RandomRealFromDrawsFirstHigh(0x80000000u, 0u)));
}

TEST(Random, Real64UsesTheConfiguredPairingAndTwoSteps) {
  Random random = RandomCreate();
  Random reference = RandomCreate();
  for (int i = 0; i < 3; ++i) {
    const uint32_t first = RandomInt32(reference);
    const uint32_t second = RandomInt32(reference);
#if PENUMBRAX_PAIRING_FIRST_LOW
    const double expected = realFromParts(second, first);
#else
    const double expected = realFromParts(first, second);
#endif
    EXPECT_EQ(RandomReal64(random), expected) << "real " << i;
    EXPECT_EQ(random.z1, reference.z1);
    EXPECT_EQ(random.z2, reference.z2);
    EXPECT_EQ(random.z3, reference.z3);
    EXPECT_EQ(random.z4, reference.z4);
  }
}
