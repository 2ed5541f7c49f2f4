// SobolWide: one hit's two groups of Sobol' draws worked out side by side in AVX-512 lanes, where
// the processor has it: the same reals, bit for bit, as the one-at-a-time form in sobol.cpp,
// which stays the reference (tests compare the two) and the form of every other processor.
#pragma once

#include <cstdint>

// The reversed points of dimensions 2, 3 and 4 (tables[0] to [2]) of the shuffled index
// s = reversed(r), by the bytes of r: the XOR of tables[d][byte][(r >> 8 byte) & 0xFF].
struct SobolPointBytes {
  uint32_t tables[3][4][256];
};
extern const SobolPointBytes SOBOL_POINT_BYTES;

// Whether SobolWidePair can run here (AVX-512 F and DQ, and GFNI).
bool SobolWideAvailable();

// The scrambled reals of groups group and group + 1 of a path whose pixel key, reversed point
// index and first bounce's shuffled index are given. reals[0] to [5] in the order a hit draws
// them: group's dimension 2, 0, 1, then group + 1's; reals[6] and [7] group's dimension 0 and 1
// again, the camera's draws when group is 0. Returns group + 1's shuffled index, reversed.
uint32_t SobolWidePair(uint64_t pixelKey, uint32_t reversedIndex, uint32_t group,
                       uint32_t firstBounceIndex, double reals[8]);
