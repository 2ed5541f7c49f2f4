#include "geometry/sobol.h"

#include <array>
#include <cstddef>

#include "core/splitmix.h"
#include "geometry/sobol_wide.h"

namespace {

constexpr int BITS = 32;
constexpr int DIMENSIONS = 5;

// The direction numbers of one dimension, V[k] for bit k of the index, from its primitive
// polynomial x^s + a1 x^(s-1) + ... + 1 (coefficients packed, a1 highest) and initial odd
// m1 ... ms: m_k = 2 a1 m_(k-1) ^ 4 a2 m_(k-2) ^ ... ^ 2^s m_(k-s) ^ m_(k-s), and
// V[k] = m_(k+1) / 2^(k+1) as a 32-bit fraction.
constexpr std::array<uint32_t, BITS> directions(int degree, uint32_t coefficients,
                                                 std::array<uint32_t, 3> initial) {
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

// Dimension 0 is the van der Corput sequence; 1 to 4 come from the primitive polynomials x + 1
// (m1 = 1), x^2 + x + 1 (m1 = 1, m2 = 3), x^3 + x + 1 (1, 3, 1) and x^3 + x^2 + 1 (1, 1, 1).
constexpr std::array<std::array<uint32_t, BITS>, DIMENSIONS> DIRECTIONS = {
    radicalInverse(),
    directions(1, 0, {1, 0, 0}),
    directions(2, 1, {1, 3, 0}),
    directions(3, 1, {1, 3, 1}),
    directions(3, 2, {1, 1, 1}),
};

constexpr uint32_t reversed(uint32_t x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
  x = ((x >> 8) & 0x00FF00FFu) | ((x & 0x00FF00FFu) << 8);
  return (x >> 16) | (x << 16);
}

// The points are worked out bit-reversed, where the scramble below works on them: the reversed
// point of the shuffled index s = reversed(r). By bytes of r: bit j of r is bit 31 - j of s, so
// the point is the XOR over the set bits j of r of V[31 - j].
using ByteTables = std::array<std::array<uint32_t, 256>, 4>;

constexpr ByteTables reversedByteTables(const std::array<uint32_t, BITS>& v) {
  ByteTables tables{};
  for (int byte = 0; byte < 4; ++byte) {
    for (uint32_t value = 0; value < 256; ++value) {
      uint32_t sum = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if ((value >> bit) & 1u) sum ^= v[BITS - 1 - (8 * byte + bit)];
      }
      tables[byte][value] = reversed(sum);
    }
  }
  return tables;
}

constexpr SobolPointBytes pointBytes() {
  SobolPointBytes bytes{};
  for (int dimension = 2; dimension < DIMENSIONS; ++dimension) {
    const ByteTables tables = reversedByteTables(DIRECTIONS[static_cast<size_t>(dimension)]);
    for (int byte = 0; byte < 4; ++byte) {
      for (size_t value = 0; value < 256; ++value) {
        bytes.tables[dimension - 2][byte][value] = tables[static_cast<size_t>(byte)][value];
      }
    }
  }
  return bytes;
}

using PointTable = uint32_t[4][256];

uint32_t byByteTables(const PointTable& tables, uint32_t r) {
  return (tables[0][r & 0xFFu] ^ tables[1][(r >> 8) & 0xFFu]) ^
         (tables[2][(r >> 16) & 0xFFu] ^ tables[3][r >> 24]);
}

const PointTable& TABLES_2 = SOBOL_POINT_BYTES.tables[0];
const PointTable& TABLES_3 = SOBOL_POINT_BYTES.tables[1];
const PointTable& TABLES_4 = SOBOL_POINT_BYTES.tables[2];

// Dimension 1 without a table: x + 1's direction numbers are Pascal's triangle mod 2, so digit j
// of the point of s is the XOR of the bits k of s whose binary digits include j's (Lucas). Digit
// j is bit j of the reversed point: the superset-sum transform of s over the five bits of a
// bit's position, one step per bit.
uint32_t pascalReversedPoint(uint32_t s) {
  s ^= (s >> 1) & 0x55555555u;
  s ^= (s >> 2) & 0x33333333u;
  s ^= (s >> 4) & 0x0F0F0F0Fu;
  s ^= (s >> 8) & 0x00FF00FFu;
  return s ^ (s >> 16);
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

// Owen's scramble of a point, all 32 digits, in the hash form of Laine and Karras with Burley's
// constants, on its reversed bits: each digit is flipped by a seed-chosen function of the digits
// before it, so that every point moves within the strata of its prefix, as a jittered sample
// does within its cell. For any point the result is uniform over the seeds: adding the seed is
// a bijection of the seeds, and every step after it one of the words.
uint32_t owenScrambled(uint32_t reversedPoint, uint32_t seed) {
  uint32_t x = reversedPoint + seed;
  x ^= x * 0x6C50B47Cu;
  x ^= x * 0xB82F1E52u;
  x ^= x * 0xC7AFE638u;
  x ^= x * 0x8D22F6E6u;
  return reversed(x);
}

// A real from a reversed point and a random word: the point scrambled by the word's low 32 bits,
// as the upper 32 bits, and the word's top 21 bits below them, which no two of the 2^32 points
// need to tell them apart: k / 2^53, uniform over the words.
[[gnu::always_inline]] inline double scrambledReal(uint32_t reversedPoint, uint64_t word) {
  const uint32_t upper = owenScrambled(reversedPoint, static_cast<uint32_t>(word));
  const auto lower = static_cast<uint32_t>(word >> 43);
  // (upper × 2^21 + lower) / 2^53, formed as the random stream's reals are: from 32-bit
  // conversions, which 32-bit x86 does in SSE2 as well.
  return RandomRealFromDrawsFirstLow(lower, upper ^ 0x80000000u);
}

constexpr uint64_t PIXEL_DOMAIN = 0x50B01D2A5C3E9F17u;  // apart from the streams' keys

// The seed of a group's index scramble (part 0) or the word of one of its dimensions' scrambles
// (parts 1 to 3): SplitMix64's sequence from the pixel's key, four words per group.
uint64_t groupSeed(const SobolDraws& draws, uint32_t group, uint32_t part) {
  return SplitmixMixed(draws.pixelKey + SPLITMIX_GAMMA * (4u * group + part + 1u));
}

// Dimension 0, 1 or 2 of the group's point, whose index is s = reversed(r), scrambled, as a
// real. Inlined, so that a group's dimensions overlap. Dimension 0 is van der Corput's,
// reversed(s), whose reversed point is s itself.
[[gnu::always_inline]] inline double groupReal(const SobolDraws& draws, uint32_t group,
                                               uint32_t r, uint32_t s, int dimension) {
  const uint32_t reversedPoint =
      dimension == 0 ? s : (dimension == 1 ? pascalReversedPoint(s) : byByteTables(TABLES_2, r));
  return scrambledReal(reversedPoint,
                       groupSeed(draws, group, static_cast<uint32_t>(dimension) + 1u));
}

// The 1D draw of an even group whose point index is s = reversed(r): dimension 2 of that
// point, but the second and third hits' roulettes (groups 4 and 6 in a scene with emitters)
// take dimensions 3 and 4 of the first bounce's point (group 2), whose roulette is its
// dimension 2: how many paths survive to each of the first three bounces is then stratified
// too, not only each roulette alone.
[[gnu::always_inline]] inline double oneDimensionalReal(const SobolDraws& draws, uint32_t group,
                                                        uint32_t r, uint32_t s) {
  if (group != 4 && group != 6) return groupReal(draws, group, r, s, 2);
  const uint32_t reversedPoint =
      byByteTables(group == 4 ? TABLES_3 : TABLES_4, draws.firstBounceIndex);
  return scrambledReal(reversedPoint, groupSeed(draws, group, 3u));
}

// Whether the processor works out a hit's draws in lanes, once for the program's life.
const bool IS_WIDE = SobolWideAvailable();

// In lanes, the groups come in chunks of four, two hits' draws, each in one half of the reals.
// The path reads a chunk in two parts: when it reaches the chunk's last group (the next hit's
// emitter draws, with emitters), the next chunk starts in the other half, so that its arithmetic
// runs beside that hit's shadow ray, and no path starts a chunk it does not read (a path that
// gets there always goes on to the roulette). The sequence's last group, 2 SOBOL_HITS, begins
// the last chunk, which holds only it.
constexpr uint32_t CHUNK = 4;
constexpr uint32_t HALF = 16;
constexpr uint32_t LAST_CHUNK = 2 * SOBOL_HITS;
static_assert(LAST_CHUNK % CHUNK == 0, "the last group begins a chunk");

void startChunk(SobolDraws& draws, uint32_t chunk, uint32_t half) {
  const uint32_t index =
      SobolWideChunk(draws.pixelKey, draws.reversedIndex, chunk, draws.firstBounceIndex,
                     draws.reals + half);
  if (chunk == 0) draws.firstBounceIndex = index;
}

}  // namespace

constexpr SobolPointBytes SOBOL_POINT_BYTES = pointBytes();

SobolDraws SobolDrawsCreate(uint64_t seed, uint32_t iteration, uint32_t pixel) {
  SobolDraws draws;  // the reals and the stream are written before they are read
  draws.pixelKey = SplitmixMixed(SplitmixMixed(seed ^ PIXEL_DOMAIN) + pixel);
  draws.reversedIndex = reversed(iteration - 1u);
  draws.group = 0;
  draws.next = 0;
  draws.end = 0;
  draws.firstBounceIndex = 0;
  draws.seed = seed;
  draws.iteration = iteration;
  draws.pixel = pixel;
  return draws;
}

double SobolDrawsStarted(SobolDraws& draws) {
  if (!IS_WIDE) return SobolDrawsStartedOneByOne(draws);
  const uint32_t group = draws.group;  // the next group whose draws need a look
  if (group == 0) {  // the camera's jitter, group 0's dimensions 0 and 1, and groups 1 and 2
    startChunk(draws, 0, 0);
    draws.group = CHUNK - 1;
    draws.next = 2;
    draws.end = 3 * (CHUNK - 1);
    return draws.reals[1];
  }
  if (group > LAST_CHUNK) {
    if (group == LAST_CHUNK + 1) {
      draws.tail = RandomSeeded(draws.seed, draws.iteration, draws.pixel);
      draws.group = group + 1;
    }
    return RandomReal64(draws.tail);
  }
  const uint32_t half = draws.next > HALF ? HALF : 0;  // the half being read
  if (group % CHUNK == CHUNK - 1) {  // the chunk's last group: the next chunk starts
    if (group + 1 <= LAST_CHUNK) startChunk(draws, group + 1, HALF - half);
    draws.group = group + 1;
    draws.end = half + 3 * CHUNK;
    return draws.reals[draws.next++];
  }
  // The chunk from group on is ready in the other half.
  const uint32_t ready = HALF - half;
  draws.next = ready + 1;
  draws.end = ready + (group == LAST_CHUNK ? 3 : 3 * (CHUNK - 1));
  draws.group = group == LAST_CHUNK ? group + 1 : group + CHUNK - 1;
  return draws.reals[ready];
}

double SobolDrawsStartedOneByOne(SobolDraws& draws) {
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
    const uint32_t s = reversed(r);
    draws.reals[0] = groupReal(draws, 0, r, s, 0);
    draws.reals[1] = groupReal(draws, 0, r, s, 1);
    draws.group = 1;
    draws.end = 2;
  } else {  // in each, the 1D draw first, on dimension 2, then the 2D sample on dimensions 0, 1
    const uint32_t r = nestedScrambled(draws.reversedIndex, groupSeed(draws, group, 0));
    const uint32_t nextR = nestedScrambled(draws.reversedIndex, groupSeed(draws, group + 1, 0));
    if (group == 1) draws.firstBounceIndex = nextR;
    const uint32_t s = reversed(r);
    const uint32_t nextS = reversed(nextR);
    draws.reals[0] = groupReal(draws, group, r, s, 2);
    draws.reals[1] = groupReal(draws, group, r, s, 0);
    draws.reals[2] = groupReal(draws, group, r, s, 1);
    draws.reals[3] = oneDimensionalReal(draws, group + 1, nextR, nextS);
    draws.reals[4] = groupReal(draws, group + 1, nextR, nextS, 0);
    draws.reals[5] = groupReal(draws, group + 1, nextR, nextS, 1);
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
