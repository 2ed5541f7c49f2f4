// Compiled for AVX-512 (F, DQ, BW) and GFNI where the build targets x86-64 (see CMakeLists.txt).
// The chunk runs only once the processor is known to have them, so this file calls no inline
// function of another header: one emitted here in AVX-512 form could be the copy that the rest
// of the program shares. The reals' sums are single adds and multiplies, never fused.
#include "geometry/sobol_wide.h"

#include "core/splitmix.h"  // for its constant only

#if defined(__x86_64__) && defined(__AVX512F__) && defined(__AVX512DQ__) && \
    defined(__AVX512BW__) && defined(__GFNI__)
#include <immintrin.h>

namespace {

// All lanes: the masked forms of a few operations, whose unmasked ones GCC 12 warns about
// (their unused source is left undefined).
constexpr __mmask8 ALL_8 = 0xFF;
constexpr __mmask16 ALL_16 = 0xFFFF;

// Every lane's 32 bits in reverse order: each byte's bits by an affine map of GF(2), then the
// bytes.
__m512i reversedLanes(__m512i x) {
  const __m512i bits = _mm512_gf2p8affine_epi64_epi8(x, _mm512_set1_epi64(0x8040201008040201), 0);
  const __m512i bytes = _mm512_maskz_broadcast_i32x4(ALL_16, 
      _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
  return _mm512_shuffle_epi8(bits, bytes);  // within each 128-bit quarter
}

__m512i xorMultiplied(__m512i x, uint32_t constant) {
  return _mm512_xor_si512(x, _mm512_mullo_epi32(x, _mm512_set1_epi32(static_cast<int>(constant))));
}

__m512i xorMaskedShifted(__m512i x, unsigned shift, uint32_t mask) {
  return _mm512_xor_si512(x, _mm512_and_si512(_mm512_maskz_srli_epi32(ALL_16, x, shift),
                                              _mm512_set1_epi32(static_cast<int>(mask))));
}

// SplitMix64's finaliser of eight words.
__m512i mixed(__m512i words) {
  words = _mm512_xor_si512(words, _mm512_maskz_srli_epi64(ALL_8, words, 30));
  words = _mm512_mullo_epi64(words, _mm512_set1_epi64(static_cast<long long>(0xBF58476D1CE4E5B9u)));
  words = _mm512_xor_si512(words, _mm512_maskz_srli_epi64(ALL_8, words, 27));
  words = _mm512_mullo_epi64(words, _mm512_set1_epi64(static_cast<long long>(0x94D049BB133111EBu)));
  return _mm512_xor_si512(words, _mm512_maskz_srli_epi64(ALL_8, words, 31));
}

// Bits from shift on of sixteen words, as sixteen 32-bit lanes in the words' order.
__m512i narrowed(__m512i firstWords, __m512i secondWords, unsigned shift) {
  const __m256i first = _mm512_maskz_cvtepi64_epi32(ALL_8, _mm512_maskz_srli_epi64(ALL_8, firstWords, shift));
  const __m256i second = _mm512_maskz_cvtepi64_epi32(ALL_8, _mm512_maskz_srli_epi64(ALL_8, secondWords, shift));
  return _mm512_maskz_inserti64x4(ALL_8, _mm512_castsi256_si512(first), second, 1);
}

[[gnu::always_inline]] inline uint32_t tablePoint(int table, uint32_t r) {
  const auto& bytes = SOBOL_POINT_BYTES.tables[table];
  return (bytes[0][r & 0xFFu] ^ bytes[1][(r >> 8) & 0xFFu]) ^
         (bytes[2][(r >> 16) & 0xFFu] ^ bytes[3][r >> 24]);
}

// Eight lanes' reals from their upper 32 bits (signed) and lower 21: lower / 2^53 + upper / 2^32
// + 1/2, as the random stream forms them, each product and sum exact.
__m512d realsOf(__m256i upper, __m256i lower) {
  const __m512d lowerPart =
      _mm512_mul_pd(_mm512_maskz_cvtepi32_pd(ALL_8, lower), _mm512_set1_pd(1.0 / 9007199254740992.0));
  const __m512d upperPart =
      _mm512_mul_pd(_mm512_maskz_cvtepi32_pd(ALL_8, upper), _mm512_set1_pd(1.0 / 4294967296.0));
  return _mm512_add_pd(_mm512_add_pd(lowerPart, upperPart), _mm512_set1_pd(0.5));
}

}  // namespace

bool SobolWideAvailable() {
  __builtin_cpu_init();  // asked during the program's start, perhaps before the library's own
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("gfni");
}

// Lane 4 q + k belongs to group + q and takes its word k (SplitMix64's, from the pixel key): the
// index scramble's seed for k = 0, dimension k - 1's Owen scramble for k = 1 to 3, each lane's
// point of that dimension.
uint32_t SobolWideChunk(uint64_t pixelKey, uint32_t reversedIndex, uint32_t group,
                        uint32_t firstBounceIndex, double reals[16]) {
  // SplitMix64's sequence from the key: key + γ (4 group + 1 + lane), wrapping.
  constexpr uint64_t GAMMA = SPLITMIX_GAMMA;
  const __m512i steps = _mm512_set_epi64(
      static_cast<long long>(7 * GAMMA), static_cast<long long>(6 * GAMMA),
      static_cast<long long>(5 * GAMMA), static_cast<long long>(4 * GAMMA),
      static_cast<long long>(3 * GAMMA), static_cast<long long>(2 * GAMMA),
      static_cast<long long>(GAMMA), 0);
  const uint64_t first = pixelKey + GAMMA * (4u * group + 1u);
  const __m512i firstWords =
      mixed(_mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(first)), steps));
  const __m512i secondWords =
      mixed(_mm512_add_epi64(_mm512_set1_epi64(static_cast<long long>(first + 8 * GAMMA)), steps));
  const __m512i low = narrowed(firstWords, secondWords, 0);
  const __m512i high = narrowed(firstWords, secondWords, 32);
  const __m512i lower = narrowed(firstWords, secondWords, 43);

  // The shuffled index of each lane's group, from its word 0.
  const __m512i firsts = _mm512_set_epi32(12, 12, 12, 12, 8, 8, 8, 8, 4, 4, 4, 4, 0, 0, 0, 0);
  const __m512i indexLow = _mm512_maskz_permutexvar_epi32(ALL_16, firsts, low);
  const __m512i indexHigh =
      _mm512_or_si512(_mm512_maskz_permutexvar_epi32(ALL_16, firsts, high), _mm512_set1_epi32(1));
  const uint32_t mixedIndex = reversedIndex ^ (reversedIndex * 0x6A09E666u);
  __m512i r = _mm512_mullo_epi32(_mm512_set1_epi32(static_cast<int>(mixedIndex)), indexHigh);
  r = xorMultiplied(xorMultiplied(r, 0xBB67AE86u), 0x3C6EF372u);
  r = _mm512_add_epi32(r, indexLow);
  alignas(64) uint32_t rs[16];
  _mm512_store_si512(rs, r);

  // Dimension 0's reversed point is s itself, dimension 1's its superset sums, dimension 2's from
  // the tables, but the second and third hits' roulettes (groups 4 and 6) take dimensions 3 and 4
  // of the first bounce's point.
  const __m512i s = reversedLanes(r);
  __m512i pascal = xorMaskedShifted(s, 1, 0x55555555u);
  pascal = xorMaskedShifted(pascal, 2, 0x33333333u);
  pascal = xorMaskedShifted(pascal, 4, 0x0F0F0F0Fu);
  pascal = xorMaskedShifted(pascal, 8, 0x00FF00FFu);
  pascal = _mm512_xor_si512(pascal, _mm512_maskz_srli_epi32(ALL_16, pascal, 16));
  const bool isRoulettes = group == 4;
  const uint32_t point0 = isRoulettes ? tablePoint(1, firstBounceIndex) : tablePoint(0, rs[0]);
  const uint32_t point2 = isRoulettes ? tablePoint(2, firstBounceIndex) : tablePoint(0, rs[8]);
  const __m512i tables = _mm512_set_epi32(
      static_cast<int>(tablePoint(0, rs[12])), 0, 0, 0, static_cast<int>(point2), 0, 0, 0,
      static_cast<int>(tablePoint(0, rs[4])), 0, 0, 0, static_cast<int>(point0), 0, 0, 0);
  const __m512i points =
      _mm512_mask_blend_epi32(0x8888, _mm512_mask_blend_epi32(0x4444, s, pascal), tables);

  // Owen's scramble of each point by its word's low half, reversed back.
  __m512i x = _mm512_add_epi32(points, low);
  x = xorMultiplied(x, 0x6C50B47Cu);
  x = xorMultiplied(x, 0xB82F1E52u);
  x = xorMultiplied(x, 0xC7AFE638u);
  x = xorMultiplied(x, 0x8D22F6E6u);
  const __m512i upper = _mm512_xor_si512(reversedLanes(x), _mm512_set1_epi32(INT32_MIN));
  const __m512i lower21 = _mm512_and_si512(lower, _mm512_set1_epi32(0x1FFFFF));
  const __m512d firstReals =
      realsOf(_mm512_maskz_extracti64x4_epi64(0xF, upper, 0), _mm512_maskz_extracti64x4_epi64(0xF, lower21, 0));
  const __m512d secondReals =
      realsOf(_mm512_maskz_extracti64x4_epi64(0xF, upper, 1), _mm512_maskz_extracti64x4_epi64(0xF, lower21, 1));

  // In the order drawn: each group's dimension 2, 0, 1 (lanes 4 q + 3, + 1, + 2); indices 8 to
  // 15 pick from the second eight lanes.
  _mm512_storeu_pd(reals, _mm512_permutex2var_pd(
                              firstReals, _mm512_set_epi64(9, 11, 6, 5, 7, 2, 1, 3), secondReals));
  _mm512_storeu_pd(reals + 8, _mm512_permutex2var_pd(
                                  firstReals, _mm512_set_epi64(0, 0, 0, 0, 14, 13, 15, 10), secondReals));
  return rs[8];
}

#else

bool SobolWideAvailable() { return false; }

uint32_t SobolWideChunk(uint64_t, uint32_t, uint32_t, uint32_t, double*) { return 0; }

#endif
