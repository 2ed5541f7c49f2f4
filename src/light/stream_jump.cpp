#include "light/stream_jump.h"

StreamJump StreamJumpCreate(int steps) {
  StreamJump jump;
  for (int word = 0; word < 4; ++word) {
    for (int byte = 0; byte < 4; ++byte) {
      for (uint32_t value = 0; value < 256; ++value) {
        // The other words at zero stay zero: each word steps on its own.
        uint32_t start[4] = {0, 0, 0, 0};
        start[word] = value << (8 * byte);
        Random random{start[0], start[1], start[2], start[3]};
        for (int step = 0; step < steps; ++step) RandomInt32(random);
        const uint32_t image[4] = {random.z1, random.z2, random.z3, random.z4};
        jump.images[word][byte][value] = image[word];
      }
    }
  }
  return jump;
}
