#include "scene/spatial_index_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <thread>

namespace {

// A block is freed once its epoch is at most the oldest running walk's: a walk that began before
// the block was unlinked must hold it off, one that began after must not.
TEST(SpatialIndexReader, AWalkHoldsOffTheEpochsThatBeganAfterItUntilItLeaves) {
  ASSERT_EQ(SpatialIndexReaderOldest(), UINT64_MAX) << "no walk runs yet";
  SpatialIndexReaderSlot* first = SpatialIndexReaderEnter();
  const uint64_t held = SpatialIndexReaderOldest();
  const uint64_t unlinked = SpatialIndexReaderNextEpoch();  // a block dropped during the walk
  EXPECT_GT(unlinked, held) << "the block must wait for the walk";

  // A second walk, on another thread, begins after the unlinking: it cannot have seen the block.
  std::promise<void> entered;
  std::promise<void> firstLeft;
  uint64_t whileBoth = 0;
  uint64_t afterFirst = 0;
  std::thread second([&] {
    SpatialIndexReaderSlot* slot = SpatialIndexReaderEnter();
    whileBoth = SpatialIndexReaderOldest();
    entered.set_value();
    firstLeft.get_future().wait();
    afterFirst = SpatialIndexReaderOldest();
    SpatialIndexReaderLeave(slot);
  });
  entered.get_future().wait();
  SpatialIndexReaderLeave(first);
  firstLeft.set_value();
  second.join();
  EXPECT_EQ(whileBoth, held);
  EXPECT_EQ(afterFirst, unlinked) << "only the later walk remains, which began in the new epoch";
  EXPECT_EQ(SpatialIndexReaderOldest(), UINT64_MAX);
}

}  // namespace
