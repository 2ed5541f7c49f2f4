// Random: L'Ecuyer's LFSR113 combined Tausworthe generator, seeded with a constant so that one
// build renders one model to the same bytes every time.
#pragma once

#include <cstdint>

struct Random {
  uint32_t z1, z2, z3, z4;
};

// The seeded state: all four words 987654321.
Random RandomCreate();

// An independent stream for one sample: the state hashed from (seed, iteration, pixel) so that
// nearby pixels and iterations get unrelated streams, each word at or above the generator's
// minimum (z1 >= 2, z2 >= 8, z3 >= 16, z4 >= 128). Distinct iteration and pixel pairs of one
// seed give distinct states.
Random RandomSeeded(uint64_t seed, uint32_t iteration, uint32_t pixel);

// One generator step; the combined 32-bit output.
inline uint32_t RandomInt32(Random& random) {
  random.z1 = ((random.z1 & 0xFFFFFFFEu) << 18) ^ (((random.z1 << 6) ^ random.z1) >> 13);
  random.z2 = ((random.z2 & 0xFFFFFFF8u) << 2) ^ (((random.z2 << 2) ^ random.z2) >> 27);
  random.z3 = ((random.z3 & 0xFFFFFFF0u) << 7) ^ (((random.z3 << 13) ^ random.z3) >> 21);
  random.z4 = ((random.z4 & 0xFFFFFF80u) << 13) ^ (((random.z4 << 3) ^ random.z4) >> 12);
  return random.z1 ^ random.z2 ^ random.z3 ^ random.z4;
}

// How two 32-bit draws make a real k / 2^53 in [0, 1 - 2^-53]:
//  - first-low (the 32-bit Windows build): the first draw gives the low 21 bits, the second,
//    read as signed, the upper 32;
//  - first-high (the 64-bit Linux build): the first draw gives the upper part, the second the low.
inline double RandomRealFromDrawsFirstLow(uint32_t first, uint32_t second) {
  // Every term and partial sum is exact in a double, so the sum needs no particular order.
  return static_cast<double>(first & 0x1FFFFFu) * (1.0 / 9007199254740992.0) +
         static_cast<double>(static_cast<int32_t>(second)) * (1.0 / 4294967296.0) + 0.5;
}

inline double RandomRealFromDrawsFirstHigh(uint32_t first, uint32_t second) {
  return RandomRealFromDrawsFirstLow(second, first);
}

// The generator steps a real takes (RandomReal64's RandomInt32 calls).
inline constexpr int RANDOM_STEPS_PER_REAL = 2;

// A real from two steps, paired as this build was configured (PENUMBRAX_PAIRING).
inline double RandomReal64(Random& random) {
  const uint32_t first = RandomInt32(random);
  const uint32_t second = RandomInt32(random);
#if PENUMBRAX_PAIRING_FIRST_LOW
  return RandomRealFromDrawsFirstLow(first, second);
#else
  return RandomRealFromDrawsFirstHigh(first, second);
#endif
}

