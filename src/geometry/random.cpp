/*
 * Builds generator states, either one fixed state or one hashed from a seed, iteration and pixel.
 */
#include "geometry/random.h"

#include "core/splitmix.h"

namespace {

// A word below the generator's minimum would leave that component stuck at zero.
uint32_t atLeast(uint32_t word, uint32_t minimum) { return word < minimum ? word + minimum : word; }

}  // namespace

Random RandomCreate() { return Random{987654321u, 987654321u, 987654321u, 987654321u}; }

Random RandomSeeded(uint64_t seed, uint32_t iteration, uint32_t pixel) {
  // Iteration fills the upper 32 bits and pixel the lower, so under one seed no two pairs share a
  // key.
  const uint64_t key = SplitmixMixed(SplitmixMixed(seed + SPLITMIX_GAMMA) ^
                                   ((static_cast<uint64_t>(iteration) << 32) | pixel));
  const uint64_t low = SplitmixMixed(key + SPLITMIX_GAMMA);
  const uint64_t high = SplitmixMixed(key + 2 * SPLITMIX_GAMMA);
  // A first word of 1 becomes 3, while one already at its minimum stays.
  return Random{atLeast(static_cast<uint32_t>(low), 2u), atLeast(static_cast<uint32_t>(low >> 32), 8u),
                atLeast(static_cast<uint32_t>(high), 16u),
                atLeast(static_cast<uint32_t>(high >> 32), 128u)};
}
