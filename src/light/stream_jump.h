// StreamJump: steps a Random stream ahead by a fixed number of generator steps at once. Every
// step of the generator is linear over the bits of each of its four words, separately, so many
// steps are one linear map per word: the jump looks up the images of a word's four bytes and
// combines them. The skeleton skips a hit's emitter draws this way.
#pragma once

#include <cstdint>

#include "geometry/random.h"

struct StreamJump {
  uint32_t images[4][4][256];  // [word][byte][value]: the word's image of that byte alone
};

// The jump of steps generator steps (RandomInt32 calls).
StreamJump StreamJumpCreate(int steps);

// The stream as steps RandomInt32 calls would leave it.
inline void StreamJumpApply(const StreamJump& jump, Random& random) {
  uint32_t* words[4] = {&random.z1, &random.z2, &random.z3, &random.z4};
  for (int word = 0; word < 4; ++word) {
    const uint32_t value = *words[word];
    const uint32_t(&bytes)[4][256] = jump.images[word];
    *words[word] = (bytes[0][value & 0xFFu] ^ bytes[1][(value >> 8) & 0xFFu]) ^
                   (bytes[2][(value >> 16) & 0xFFu] ^ bytes[3][value >> 24]);
  }
}
