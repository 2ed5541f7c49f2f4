// Sobol: the seeded mode's low-discrepancy draws. A pixel's iteration i (from 1) takes point
// i - 1 of a Sobol' sequence, scrambled for that pixel, so that the pixel's first 2^k
// iterations spread their jitter, emitter points and bounces evenly instead of independently.
//
// The construction (shuffled, Owen-scrambled Sobol' in small groups of dimensions):
//  - A path's draws are numbered in the order it takes them: 0 and 1 the camera's jitter, then
//    per hit the emitter choice and the point on it (when the scene has emitters), the roulette
//    and the bounce direction. Draws 0 and 1 form one group; after them every three draws form
//    one: (emitter choice, point across, point along) or (roulette, angle, radius). A group takes
//    the first three dimensions of the sequence, its 2D sample (jitter, emitter point, bounce
//    direction) the first two, which stratify every elementary interval of a power-of-two
//    prefix; its 1D draw the third.
//  - Except for the roulettes of the second and third hits (groups 4 and 6 in a scene with
//    emitters): they take dimensions 3 and 4 of the first bounce's point (group 2), whose own
//    roulette is its dimension 2, so that how many paths survive to each of the first bounces
//    is stratified, not only each roulette alone. Every pair of dimensions 2 to 4 stratifies
//    the elementary intervals 4 or 8 times as large as a 2D sample's.
//  - Each group shuffles the points by scrambling their index with its own nested permutation
//    (a hash in which each binary digit is flipped by a function of the digits before it), so
//    groups are not correlated with one another. Each dimension of the group takes its own Owen
//    scramble of all 32 digits (the hash form of Laine and Karras, with Burley's constants), so
//    that each point moves within the strata of its prefix as a jittered sample does within its
//    cell, seeded by one random 64-bit word, which also gives the digits below the 32nd. Every
//    permutation comes from a hash of (seed, pixel, group), so neighbouring pixels share no
//    pattern; both keep the stratification of every power-of-two prefix of a pixel's
//    iterations.
//  - Past SOBOL_DRAWS_MAX draws (the first SOBOL_HITS hits) the path draws from the pixel's
//    pseudo-random stream, RandomSeeded(seed, iteration, pixel), as the random sampler would.
//
// A real is the scrambled 32-bit value as its upper 32 bits and 21 random digits below it (of
// the same word), k / 2^53 in [0, 1 - 2^-53] like RandomReal64, but the same on both
// random pairings: only the pseudo-random draws past SOBOL_DRAWS_MAX follow the pairing.
//
// Over the scrambles every draw is uniform on [0, 1) and a path's draws are independent of one
// another, so each sample has the distribution of a random one and the estimate keeps its mean.
// Every real is a pure function of (seed, iteration, pixel, draw number): the image is the same
// on any number of threads and machines. The sequence has 2^32 points, more than the largest
// iteration count (2^31 - 1), so a pixel's points never repeat.
#pragma once

#include <cstdint>

#include "geometry/random.h"

// What the seeded mode draws from.
enum SeededSampler { SAMPLER_RANDOM, SAMPLER_SOBOL };

// The hits whose draws come from the sequence, and so the draws: two for the camera, six per hit.
inline constexpr uint32_t SOBOL_HITS = 10;
inline constexpr uint32_t SOBOL_DRAWS_MAX = 2 + 6 * SOBOL_HITS;

struct SobolDraws {
  uint64_t pixelKey;       // the pixel's scrambles, from (seed, pixel)
  uint32_t reversedIndex;  // the point's index, iteration - 1, bits reversed
  uint32_t group;          // the next group to start
  uint32_t next;           // reals[next] to reals[end - 1]: the started groups' draws to come
  uint32_t end;
  uint32_t firstBounceIndex;  // the first bounce's (group 2's) shuffled index, bits reversed
  // The started groups' reals, in the order they are drawn; in lanes, two halves of sixteen, the
  // chunk of four groups being read and the next.
  double reals[32];
  uint64_t seed;           // for the pseudo-random stream past SOBOL_DRAWS_MAX
  uint32_t iteration;
  uint32_t pixel;
  Random tail;             // that stream, made at its first draw
};

// The draws of one pixel's one iteration (from 1), before the path's first draw.
SobolDraws SobolDrawsCreate(uint64_t seed, uint32_t iteration, uint32_t pixel);

// Where the started groups are used up: starts the next ones and returns the first real, or
// past the last group draws from the stream. One at a time, groups start in twos after the
// camera's, the six draws of a hit with emitters, so that their arithmetic overlaps; in AVX-512
// lanes (sobol_wide.h), in fours, each four started while the path still reads the four before.
double SobolDrawsStarted(SobolDraws& draws);

// The same, always worked out one real at a time: what the processors without AVX-512 run, and
// the reference that the lanes' form is tested against.
double SobolDrawsStartedOneByOne(SobolDraws& draws);

// The path's next real in [0, 1 - 2^-53]: the draw-by-draw counterpart of RandomReal64 on a
// stream, under the same name so that the samplers share the code that draws.
inline double RandomReal64(SobolDraws& draws) {
  if (draws.next < draws.end) return draws.reals[draws.next++];
  return SobolDrawsStarted(draws);
}

// The unscrambled sequence: the 32-bit fraction of dimension 0 to 4 of point index.
uint32_t SobolPoint(uint32_t index, int dimension);
