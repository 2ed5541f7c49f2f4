/*
 * Checks the two forms a list of item numbers is kept in: the items themselves, or runs that count
 * up or down by one. For each case the form and word count are chosen first, then the list is
 * encoded in that form. Both readers start from the expected words rather than the encoded ones,
 * so an encoder fault cannot hide a reader's.
 */
#include "scene/spatial_index_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Set in a run's length word when the run counts down: 30, 16 | DOWN stands for 30 to 15.
constexpr uint32_t DOWN = SPATIAL_INDEX_RUN_DOWN;

// A step of -1 becomes 2^32 - 1 and the unsigned product wraps, so counting(15, 16, -1) ends at 15
// - 15 = 0.
std::vector<uint32_t> counting(uint32_t first, uint32_t count, int step) {
  std::vector<uint32_t> items;
  for (uint32_t k = 0; k < count; ++k) items.push_back(first + static_cast<uint32_t>(step) * k);
  return items;
}

std::vector<uint32_t> joined(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> items;
  for (const std::vector<uint32_t>& part : parts) items.insert(items.end(), part.begin(), part.end());
  return items;
}

// In run form the first word is the number of runs, followed by a first item and a length for
// each: {1, 7, 16} is one run from 7 to 22.
struct ListCase {
  std::string name;
  std::vector<uint32_t> list;
  bool isRuns;
  std::vector<uint32_t> words;
};

// Each list, the words it is kept in, and back from the words by both readers.
TEST(SpatialIndexList, ListsToWordsAndBackByBothReaders) {
  const std::vector<uint32_t> up16 = counting(7, 16, 1);
  const std::vector<uint32_t> fourRuns =
      joined({counting(0, 4, 1), counting(10, 4, 1), counting(20, 4, 1), counting(30, 4, 1)});
  const ListCase cases[] = {
      {"empty", {}, false, {}},
      {"short lists stay items", {5, 3, 9}, false, {5, 3, 9}},
      {"fifteen in a row are too short for runs", counting(0, 15, 1), false, counting(0, 15, 1)},
      {"sixteen counting up", up16, true, {1, 7, 16}},
      {"sixteen counting down", counting(30, 16, -1), true, {1, 30, 16 | DOWN}},
      // Up to 107, then down from 106: the turn starts a run of its own, and so does a lone item.
      {"up, down and alone", joined({counting(100, 8, 1), counting(106, 7, -1), {42}}), true,
       {3, 100, 8, 106, 7 | DOWN, 42, 1}},
      {"a run of two at the end", joined({counting(0, 14, 1), {9, 8}}), true, {2, 0, 14, 9, 2 | DOWN}},
      {"a lone item after a run", joined({counting(0, 16, 1), {3}}), true, {2, 0, 16, 3, 1}},
      // Four runs would take 9 words, more than half of 16.
      {"runs taking over half the words stay items", fourRuns, false, fourRuns},
      {"down to item 0", counting(15, 16, -1), true, {1, 15, 16 | DOWN}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t count = static_cast<uint32_t>(c.list.size());
    const SpatialIndexListForm form = SpatialIndexListFormOf(c.list.data(), count);
    EXPECT_EQ(form.isRuns, c.isRuns);
    // Has to hold before encoding, because the buffer below is sized from the expected words.
    ASSERT_EQ(form.words, c.words.size());
    std::vector<uint32_t> words(c.words.size() + 1, 0xDEADBEEFu);  // one more, which stays
    SpatialIndexListEncode(c.list.data(), count, form, words.data());
    EXPECT_EQ(words.back(), 0xDEADBEEFu) << "written past its words";
    words.pop_back();
    EXPECT_EQ(words, c.words);

    std::vector<uint32_t> forward(count + 1, 0xDEADBEEFu);
    SpatialIndexListDecode(c.words.data(), c.isRuns, count, forward.data());
    EXPECT_EQ(forward.back(), 0xDEADBEEFu) << "decoded past its items";
    forward.pop_back();
    EXPECT_EQ(forward, c.list);

    // The runs reader needs only the words, which begin with their number of runs; plain items
    // carry no count, so that reader is told it. Either one is asked for exactly count items.
    std::vector<uint32_t> backward;
    if (c.isRuns) {
      SpatialIndexListRunsBack reader = SpatialIndexListRunsFromEnd(c.words.data());
      for (uint32_t k = 0; k < count; ++k) backward.push_back(reader.next());
    } else {
      SpatialIndexListItemsBack reader = SpatialIndexListItemsFromEnd(c.words.data(), count);
      for (uint32_t k = 0; k < count; ++k) backward.push_back(reader.next());
    }
    // Read from the end, the items must come out as the list reversed: {5, 3, 9} gives 9, 3, 5.
    EXPECT_EQ(backward, std::vector<uint32_t>(c.list.rbegin(), c.list.rend()));
  }
}

}  // namespace
