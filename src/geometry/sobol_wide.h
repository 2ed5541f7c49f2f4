// SobolWide: four groups of Sobol' draws (two hits') worked out side by side in AVX-512 lanes, where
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

// Whether SobolWideChunk can run here (AVX-512 F, DQ and BW, and GFNI).
bool SobolWideAvailable();

// The scrambled reals of the four groups from group on (a multiple of 4) of a path whose pixel
// key, reversed point index and first bounce's shuffled index (for group 4's chunk) are given:
// reals[0] to [11] in the order the path draws them, each group's dimension 2, 0 and 1 (group 0's
// dimension 2 is never drawn); reals[12] to [15] are spare. Returns group + 2's shuffled index,
// bits reversed.
uint32_t SobolWideChunk(uint64_t pixelKey, uint32_t reversedIndex, uint32_t group,
                        uint32_t firstBounceIndex, double reals[16]);
