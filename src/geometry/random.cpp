#include "geometry/random.h"

namespace {

constexpr uint64_t GOLDEN_GAMMA = 0x9E3779B97F4A7C15u;

// SplitMix64's finaliser: a bijection of 64-bit words in which every input bit reaches every
// output bit.
uint64_t mixed(uint64_t word) {
  word = (word ^ (word >> 30)) * 0xBF58476D1CE4E5B9u;
  word = (word ^ (word >> 27)) * 0x94D049BB133111EBu;
  return word ^ (word >> 31);
}

// A word below the generator's minimum would leave that component stuck at zero.
uint32_t atLeast(uint32_t word, uint32_t minimum) { return word < minimum ? word + minimum : word; }

}  // namespace

Random RandomCreate() { return Random{987654321u, 987654321u, 987654321u, 987654321u}; }

Random RandomSeeded(uint64_t seed, uint32_t iteration, uint32_t pixel) {
  const uint64_t key =
      mixed(mixed(seed + GOLDEN_GAMMA) ^ ((static_cast<uint64_t>(iteration) << 32) | pixel));
  const uint64_t low = mixed(key + GOLDEN_GAMMA);
  const uint64_t high = mixed(key + 2 * GOLDEN_GAMMA);
  return Random{atLeast(static_cast<uint32_t>(low), 2u), atLeast(static_cast<uint32_t>(low >> 32), 8u),
                atLeast(static_cast<uint32_t>(high), 16u),
                atLeast(static_cast<uint32_t>(high >> 32), 128u)};
}
