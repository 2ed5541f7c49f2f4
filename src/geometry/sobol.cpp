#include "geometry/sobol.h"

#include <array>
#include <cstddef>

#include "core/splitmix.h"

namespace {

constexpr int BITS = 32;

// The direction numbers of one dimension, V[k] for bit k of the index, from its primitive
// polynomial x^s + a1 x^(s-1) + ... + 1 (coefficients packed, a1 highest) and initial odd
// m1 ... ms: m_k = 2 a1 m_(k-1) ^ 4 a2 m_(k-2) ^ ... ^ 2^s m_(k-s) ^ m_(k-s), and
// V[k] = m_(k+1) / 2^(k+1) as a 32-bit fraction.
constexpr std::array<uint32_t, BITS> directions(int degree, uint32_t coefficients,
                                                 std::array<uint32_t, 2> initial) {
  std::array<uint64_t, BITS> m{};
  for (int k = 0; k < BITS; ++k) {
    if (k < degree) {
      m[k] = initial[k];
      continue;
    }
    uint64_t value = m[k - degree] ^ (m[k - degree] << degree);
    for (int j = 1; j < degree; ++j) {
      if ((coefficients >> (degree - 1 - j)) & 1u) value ^= m[k - j] << j;
    }
    m[k] = value;
  }
  std::array<uint32_t, BITS> v{};
  for (int k = 0; k < BITS; ++k) v[k] = static_cast<uint32_t>(m[k] << (BITS - 1 - k));
  return v;
}

// Every m_k = 1: the van der Corput sequence.
constexpr std::array<uint32_t, BITS> radicalInverse() {
  std::array<uint32_t, BITS> v{};
  for (int k = 0; k < BITS; ++k) v[k] = 1u << (BITS - 1 - k);
  return v;
}

// Dimension 0 is the van der Corput sequence; 1 and 2 come from the primitive polynomials x + 1
// (m1 = 1) and x^2 + x + 1 (m1 = 1, m2 = 3).
constexpr std::array<std::array<uint32_t, BITS>, 3> DIRECTIONS = {
    radicalInverse(),
    directions(1, 0, {1, 0}),
    directions(2, 1, {1, 3}),
};

constexpr uint32_t reversed(uint32_t x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
  x = ((x >> 8) & 0x00FF00FFu) | ((x & 0x00FF00FFu) << 8);
  return (x >> 16) | (x << 16);
}

// The point of the shuffled index s = reversed(r), by bytes of r: bit j of r is bit 31 - j of
// s, so the point is the XOR over the set bits j of r of V[31 - j].
using ByteTables = std::array<std::array<uint32_t, 256>, 4>;

constexpr ByteTables byteTables(const std::array<uint32_t, BITS>& v) {
  ByteTables tables{};
  for (int byte = 0; byte < 4; ++byte) {
    for (uint32_t value = 0; value < 256; ++value) {
      uint32_t sum = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if ((value >> bit) & 1u) sum ^= v[BITS - 1 - (8 * byte + bit)];
      }
      tables[byte][value] = sum;
    }
  }
  return tables;
}

constexpr ByteTables TABLES_2 = byteTables(DIRECTIONS[2]);

// Dimension 1 without a table: x + 1's direction numbers are Pascal's triangle mod 2, so digit i
// of the point of s is the XOR of the bits k of s whose binary digits include i's (Lucas), which
// for r = reversed(s) reads: bit q of the point is the XOR of the bits p of r with p ⊆ q. That is
// the subset-sum transform over the five bits of a bit's position, one step per bit.
uint32_t pascalPoint(uint32_t r) {
  r ^= (r << 1) & 0xAAAAAAAAu;
  r ^= (r << 2) & 0xCCCCCCCCu;
  r ^= (r << 4) & 0xF0F0F0F0u;
  r ^= (r << 8) & 0xFF00FF00u;
  return r ^ (r << 16);
}

uint32_t byByteTables(const ByteTables& tables, uint32_t r) {
  return (tables[0][r & 0xFFu] ^ tables[1][(r >> 8) & 0xFFu]) ^
         (tables[2][(r >> 16) & 0xFFu] ^ tables[3][r >> 24]);
}

// A nested uniform scramble of the index in the reversed-bit domain, where bit k of the result
// depends on bits 0 to k of x only: read forward, each digit is flipped by a seed-chosen
// function of the digits before it, which keeps every power-of-two prefix of the points a net
// of the same strata. Multiplying by an even constant and XOR-ing, or by an odd one, and adding
// keep that dependence one-way. It only has to decorrelate the groups.
uint32_t nestedScrambled(uint32_t x, uint64_t seed) {
  x ^= x * 0x6A09E666u;
  x *= static_cast<uint32_t>(seed >> 32) | 1u;
  x ^= x * 0xBB67AE86u;
  x ^= x * 0x3C6EF372u;
  return x + static_cast<uint32_t>(seed);
}

// Owen's scramble of a point's first TREE_DIGITS digits: digit k (bit 31 - k) is flipped by bit
// 2^k - 1 + (the k digits before it) of tree, a binary tree of 63 independent random flips, one
// for every prefix. The digits after them take a random digital shift (XOR with shift), which
// also keeps the strata; the 21 digits below the 32nd come from shift as well, which no two of
// the 2^32 points need to tell them apart. For any point the result is uniform over the trees and
// shifts: each digit is flipped by a bit of its own.
constexpr int TREE_DIGITS = 6;
constexpr uint32_t SHIFTED_DIGITS = 0xFFFFFFFFu >> TREE_DIGITS;

[[gnu::always_inline]] inline double scrambledReal(uint32_t point, uint64_t tree, uint64_t shift) {
  uint32_t flips = static_cast<uint32_t>(tree & 1u) << 31;
  for (int k = 1; k < TREE_DIGITS; ++k) {
    const uint32_t before = point >> (BITS - k);
    flips |= static_cast<uint32_t>((tree >> ((1u << k) - 1u + before)) & 1u) << (BITS - 1 - k);
  }
  const uint32_t upper = (point ^ flips) ^ (static_cast<uint32_t>(shift) & SHIFTED_DIGITS);
  const auto lower = static_cast<uint32_t>(shift >> 43);
  // (upper × 2^21 + lower) / 2^53, formed as the random stream's reals are: from 32-bit
  // conversions, which 32-bit x86 does in SSE2 as well.
  return RandomRealFromDrawsFirstLow(lower, upper ^ 0x80000000u);
}

constexpr uint64_t PIXEL_DOMAIN = 0x50B01D2A5C3E9F17u;  // apart from the streams' keys

// The seed of a group's index scramble (part 0), of one of its dimensions' trees (parts 1 to 3)
// or of its shifts (parts 5 to 7): SplitMix64's sequence from the pixel's key, eight words per
// group.
uint64_t groupSeed(const SobolDraws& draws, uint32_t group, uint32_t part) {
  return SplitmixMixed(draws.pixelKey + SPLITMIX_GAMMA * (8u * group + part + 1u));
}

// Dimension 0, 1 or 2 of the group's point, whose index is reversed(r), scrambled, as a real.
// Inlined, so that a group's dimensions overlap. Dimension 0, van der Corput's, of s is
// reversed(s) = r.
[[gnu::always_inline]] inline double groupReal(const SobolDraws& draws, uint32_t group,
                                               uint32_t r, int dimension) {
  const uint32_t point =
      dimension == 0 ? r : (dimension == 1 ? pascalPoint(r) : byByteTables(TABLES_2, r));
  const auto part = static_cast<uint32_t>(dimension) + 1u;
  return scrambledReal(point, groupSeed(draws, group, part), groupSeed(draws, group, part + 4u));
}

}  // namespace

SobolDraws SobolDrawsCreate(uint64_t seed, uint32_t iteration, uint32_t pixel) {
  SobolDraws draws{};
  draws.pixelKey = SplitmixMixed(SplitmixMixed(seed ^ PIXEL_DOMAIN) + pixel);
  draws.reversedIndex = reversed(iteration - 1u);
  draws.group = 0;
  draws.next = 0;
  draws.end = 0;
  draws.seed = seed;
  draws.iteration = iteration;
  draws.pixel = pixel;
  return draws;
}

double SobolDrawsStarted(SobolDraws& draws) {
  const uint32_t group = draws.group;
  if (group > 2 * SOBOL_HITS) {
    if (group == 2 * SOBOL_HITS + 1) {
      draws.tail = RandomSeeded(draws.seed, draws.iteration, draws.pixel);
      draws.group = group + 1;
    }
    return RandomReal64(draws.tail);
  }
  if (group == 0) {  // the camera's jitter
    const uint32_t r = nestedScrambled(draws.reversedIndex, groupSeed(draws, 0, 0));
    draws.reals[0] = groupReal(draws, 0, r, 0);
    draws.reals[1] = groupReal(draws, 0, r, 1);
    draws.group = 1;
    draws.end = 2;
  } else {  // in each, the 1D draw first, on dimension 2, then the 2D sample on dimensions 0, 1
    const uint32_t r = nestedScrambled(draws.reversedIndex, groupSeed(draws, group, 0));
    const uint32_t nextR = nestedScrambled(draws.reversedIndex, groupSeed(draws, group + 1, 0));
    draws.reals[0] = groupReal(draws, group, r, 2);
    draws.reals[1] = groupReal(draws, group, r, 0);
    draws.reals[2] = groupReal(draws, group, r, 1);
    draws.reals[3] = groupReal(draws, group + 1, nextR, 2);
    draws.reals[4] = groupReal(draws, group + 1, nextR, 0);
    draws.reals[5] = groupReal(draws, group + 1, nextR, 1);
    draws.group = group + 2;
    draws.end = 6;
  }
  draws.next = 1;
  return draws.reals[0];
}

uint32_t SobolPoint(uint32_t index, int dimension) {
  uint32_t point = 0;
  for (int bit = 0; bit < BITS; ++bit) {
    if ((index >> bit) & 1u) point ^= DIRECTIONS[static_cast<size_t>(dimension)][bit];
  }
  return point;
}
