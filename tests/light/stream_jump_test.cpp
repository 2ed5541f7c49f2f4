#include "light/stream_jump.h"

#include <gtest/gtest.h>

namespace {

// Jumps of several lengths from several states, among them one with every bit set, land where
// as many generator steps do.
TEST(StreamJump, LandsWhereTheStepsDo) {
  const Random starts[] = {RandomCreate(), RandomSeeded(1, 1, 0), RandomSeeded(7, 3, 12345),
                           Random{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (int steps : {0, 1, 2, 6, 13, 64}) {
    const StreamJump jump = StreamJumpCreate(steps);
    for (const Random& start : starts) {
      Random stepped = start;
      Random jumped = start;
      for (int round = 0; round < 5; ++round) {  // from the states the jumps themselves reach
        for (int step = 0; step < steps; ++step) RandomInt32(stepped);
        StreamJumpApply(jump, jumped);
        ASSERT_EQ(jumped.z1, stepped.z1) << steps << " steps, round " << round;
        ASSERT_EQ(jumped.z2, stepped.z2) << steps << " steps, round " << round;
        ASSERT_EQ(jumped.z3, stepped.z3) << steps << " steps, round " << round;
        ASSERT_EQ(jumped.z4, stepped.z4) << steps << " steps, round " << round;
      }
    }
  }
}

}  // namespace
