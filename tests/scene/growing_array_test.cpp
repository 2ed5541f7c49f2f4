#include <gtest/gtest.h>

#include <cstdint>

#include "scene/growing_array.h"

// Growing one record at a time, by push_back or by resize, must move the records only a
// logarithmic number of times: exact-size growth made building an octree quadratic.
TEST(GrowingArray, GrowsGeometricallyWhicheverWayItGrows) {
  for (const bool byResize : {false, true}) {
    GrowingArray<uint32_t> array;
    int growths = 0;
    size_t capacity = array.capacity;
    for (uint32_t i = 0; i < 100000; ++i) {
      if (byResize) {
        array.resize(array.size() + 1);
        array[i] = i;
      } else {
        array.push_back(i);
      }
      if (array.capacity != capacity) {
        ++growths;
        capacity = array.capacity;
      }
    }
    EXPECT_LE(growths, 30) << (byResize ? "resize" : "push_back");
    for (uint32_t i = 0; i < 100000; i += 9973) ASSERT_EQ(array[i], i);
  }
}

// Appending one of the array's own records is safe even when that append moves the records.
TEST(GrowingArray, AppendsItsOwnRecordWhileGrowing) {
  GrowingArray<uint64_t> array;
  array.push_back(7);
  for (int i = 0; i < 1000; ++i) array.push_back(array[0]);
  for (const uint64_t value : array) ASSERT_EQ(value, 7u);
  array.append(3, array[0]);
  EXPECT_EQ(array.size(), 1004u);
  EXPECT_EQ(array[1003], 7u);
}
