// Compiled for AVX-512 F and DQ and GFNI where the build targets x86-64 (see CMakeLists.txt). The
// pair runs only once the processor is known to have them, so this file calls no inline function
// of another header: one emitted here in AVX-512 form could be the copy that the rest of the
// program shares. The reals' sums are single adds and multiplies, never fused.
#include "geometry/sobol_wide.h"

#include "core/splitmix.h"  // for its constant only

#if defined(__x86_64__) && defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__GFNI__)
#include <immintrin.h>

namespace {

// All eight lanes: the masked forms of a few operations, whose unmasked ones GCC 12 warns about
// (their unused source is left undefined).
constexpr __mmask8 ALL = 0xFF;

// Every lane's 32 bits in reverse order: each byte's bits by an affine map of GF(2), then the
// bytes.
__m256i reversedLanes(__m256i x) {
  const __m256i bits = _mm256_gf2p8affine_epi64_epi8(x, _mm256_set1_epi64x(0x8040201008040201), 0);
  const __m256i bytes = _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3,
                                        12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  return _mm256_shuffle_epi8(bits, bytes);
}

__m256i xorMultiplied(__m256i x, uint32_t constant) {
  return _mm256_xor_si256(x, _mm256_mullo_epi32(x, _mm256_set1_epi32(static_cast<int>(constant))));
}

__m512i xorShifted(__m512i x, unsigned shift) {
  return _mm512_xor_si512(x, _mm512_maskz_srli_epi64(ALL, x, shift));
}

__m256i xorMaskedShifted(__m256i x, int shift, uint32_t mask) {
  return _mm256_xor_si256(
      x, _mm256_and_si256(_mm256_srli_epi32(x, shift), _mm256_set1_epi32(static_cast<int>(mask))));
}

[[gnu::always_inline]] inline uint32_t tablePoint(int table, uint32_t r) {
  const auto& bytes = SOBOL_POINT_BYTES.tables[table];
  return (bytes[0][r & 0xFFu] ^ bytes[1][(r >> 8) & 0xFFu]) ^
         (bytes[2][(r >> 16) & 0xFFu] ^ bytes[3][r >> 24]);
}

// The second group's 1D draw: dimension 2 of its own point, but dimension 3 or 4 of the first
// bounce's for groups 4 and 6. (The first group of a pair, 0 or odd, is never one of them.)
[[gnu::always_inline]] inline uint32_t secondOneDimensionalPoint(uint32_t group, uint32_t r,
                                                                 uint32_t firstBounceIndex) {
  if (group == 4) return tablePoint(1, firstBounceIndex);
  if (group == 6) return tablePoint(2, firstBounceIndex);
  return tablePoint(0, r);
}

}  // namespace

bool SobolWideAvailable() {
  __builtin_cpu_init();  // asked during the program's start, perhaps before the library's own
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("gfni");
}

// Lanes 0 to 3 belong to group, 4 to 7 to group + 1; lane 4 g + k takes the group's word k
// (SplitMix64's, from the pixel key), the index scramble's seed for k = 0 and dimension k - 1's
// Owen scramble for k = 1 to 3, each lane's point of that dimension.
uint32_t SobolWidePair(uint64_t pixelKey, uint32_t reversedIndex, uint32_t group,
                       uint32_t firstBounceIndex, double reals[8]) {
  // SplitMix64's sequence from the key: key + γ (4 group + 1 + lane), wrapping.
  constexpr uint64_t GAMMA = SPLITMIX_GAMMA;
  const uint64_t first = pixelKey + GAMMA * (4u * group + 1u);
  __m512i words = _mm512_add_epi64(
      _mm512_set1_epi64(static_cast<long long>(first)),
      _mm512_set_epi64(static_cast<long long>(7 * GAMMA), static_cast<long long>(6 * GAMMA),
                       static_cast<long long>(5 * GAMMA), static_cast<long long>(4 * GAMMA),
                       static_cast<long long>(3 * GAMMA), static_cast<long long>(2 * GAMMA),
                       static_cast<long long>(GAMMA), 0));
  words = _mm512_mullo_epi64(xorShifted(words, 30),
                             _mm512_set1_epi64(static_cast<long long>(0xBF58476D1CE4E5B9u)));
  words = _mm512_mullo_epi64(xorShifted(words, 27),
                             _mm512_set1_epi64(static_cast<long long>(0x94D049BB133111EBu)));
  words = xorShifted(words, 31);
  const __m256i low = _mm512_maskz_cvtepi64_epi32(ALL, words);
  const __m256i high = _mm512_maskz_cvtepi64_epi32(ALL, _mm512_maskz_srli_epi64(ALL, words, 32));
  const __m256i lower = _mm512_maskz_cvtepi64_epi32(ALL, _mm512_maskz_srli_epi64(ALL, words, 43));

  // The shuffled index of each lane's group, from its word 0.
  const __m256i firsts = _mm256_set_epi32(4, 4, 4, 4, 0, 0, 0, 0);
  const __m256i indexLow = _mm256_permutevar8x32_epi32(low, firsts);
  const __m256i indexHigh = _mm256_or_si256(_mm256_permutevar8x32_epi32(high, firsts),
                                            _mm256_set1_epi32(1));
  const uint32_t mixedIndex = reversedIndex ^ (reversedIndex * 0x6A09E666u);
  __m256i r = _mm256_mullo_epi32(_mm256_set1_epi32(static_cast<int>(mixedIndex)), indexHigh);
  r = xorMultiplied(xorMultiplied(r, 0xBB67AE86u), 0x3C6EF372u);
  r = _mm256_add_epi32(r, indexLow);
  const auto groupR = static_cast<uint32_t>(_mm256_cvtsi256_si32(r));
  const auto nextR = static_cast<uint32_t>(_mm256_extract_epi32(r, 4));

  // Dimension 0's reversed point is s itself, dimension 1's its superset sums, dimension 2's (or
  // the roulettes' 3 and 4) from the tables.
  const __m256i s = reversedLanes(r);
  __m256i pascal = xorMaskedShifted(s, 1, 0x55555555u);
  pascal = xorMaskedShifted(pascal, 2, 0x33333333u);
  pascal = xorMaskedShifted(pascal, 4, 0x0F0F0F0Fu);
  pascal = xorMaskedShifted(pascal, 8, 0x00FF00FFu);
  pascal = _mm256_xor_si256(pascal, _mm256_srli_epi32(pascal, 16));
  const __m256i tables = _mm256_set_epi32(
      static_cast<int>(secondOneDimensionalPoint(group + 1u, nextR, firstBounceIndex)), 0, 0, 0,
      static_cast<int>(tablePoint(0, groupR)), 0, 0, 0);
  const __m256i points = _mm256_blend_epi32(_mm256_blend_epi32(s, pascal, 0x44), tables, 0x88);

  // Owen's scramble of each point by its word's low half, reversed back.
  __m256i x = _mm256_add_epi32(points, low);
  x = xorMultiplied(x, 0x6C50B47Cu);
  x = xorMultiplied(x, 0xB82F1E52u);
  x = xorMultiplied(x, 0xC7AFE638u);
  x = xorMultiplied(x, 0x8D22F6E6u);
  const __m256i upper = _mm256_xor_si256(reversedLanes(x), _mm256_set1_epi32(INT32_MIN));

  // (upper × 2^21 + lower) / 2^53 as the random stream forms it: lower / 2^53 + signed upper / 2^32
  // + 1/2, each product and sum exact.
  const __m512d lowerPart =
      _mm512_mul_pd(_mm512_maskz_cvtepi32_pd(ALL, _mm256_and_si256(lower, _mm256_set1_epi32(0x1FFFFF))),
                    _mm512_set1_pd(1.0 / 9007199254740992.0));
  const __m512d upperPart =
      _mm512_mul_pd(_mm512_maskz_cvtepi32_pd(ALL, upper), _mm512_set1_pd(1.0 / 4294967296.0));
  const __m512d lanes =
      _mm512_add_pd(_mm512_add_pd(lowerPart, upperPart), _mm512_set1_pd(0.5));
  _mm512_storeu_pd(reals,
                   _mm512_maskz_permutexvar_pd(ALL, _mm512_set_epi64(2, 1, 6, 5, 7, 2, 1, 3), lanes));
  return nextR;
}

#else

bool SobolWideAvailable() { return false; }

uint32_t SobolWidePair(uint64_t, uint32_t, uint32_t, uint32_t, double*) { return 0; }

#endif
