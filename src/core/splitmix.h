// SplitMix64's step and finaliser: a bijection of 64-bit words in which every input bit reaches
// every output bit. The seeded streams' keys, the cluster's digest and the temporary names' last
// resort are mixed with it.
#pragma once

#include <cstdint>

inline constexpr uint64_t SPLITMIX_GAMMA = 0x9E3779B97F4A7C15u;

inline uint64_t SplitmixMixed(uint64_t word) {
  word = (word ^ (word >> 30)) * 0xBF58476D1CE4E5B9u;
  word = (word ^ (word >> 27)) * 0x94D049BB133111EBu;
  return word ^ (word >> 31);
}
