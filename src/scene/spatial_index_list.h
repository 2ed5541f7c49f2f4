// SpatialIndexList: how a block keeps the item list of a leaf or a stub in its words.
//
// Most lists are kept item by item, as they are. Long ones that come in runs of consecutive
// triangle numbers, as meshes and fans give them, are kept as runs where that takes at most half
// the words: one word with the number of runs, then two words per run, its first item and its
// length, with SPATIAL_INDEX_RUN_DOWN set in the length when the run counts down.
//
//   items 7 8 9 10 ... 22 (16 items)  ->  runs: 1 | 7, 16
//   items 30 29 28 ... 15 (16 items)  ->  runs: 1 | 30, 16 | SPATIAL_INDEX_RUN_DOWN
//
// The walk reads a leaf from its last item back to its first; the build and the cache read it
// forward, whole.
#pragma once

#include <cstdint>

// In the second word of a run: its length, and whether it counts down.
inline constexpr uint32_t SPATIAL_INDEX_RUN_LENGTH = 0x7FFFFFFFu;
inline constexpr uint32_t SPATIAL_INDEX_RUN_DOWN = 0x80000000u;
// Shorter lists are kept item by item, which the walk reads fastest.
inline constexpr uint32_t SPATIAL_INDEX_RUNS_MIN_COUNT = 16;

// How a list of count items is kept: its form and its number of words.
struct SpatialIndexListForm {
  bool isRuns;
  uint32_t words;
};

// The form a list takes: runs when it has at least SPATIAL_INDEX_RUNS_MIN_COUNT items and runs
// take at most half the words, else item by item.
SpatialIndexListForm SpatialIndexListFormOf(const uint32_t* list, uint32_t count);

// Writes the list in its form (from SpatialIndexListFormOf) to words, form.words of them.
void SpatialIndexListEncode(const uint32_t* list, uint32_t count, SpatialIndexListForm form,
                            uint32_t* words);

// Writes the count items of the list kept at words to out, in list order.
void SpatialIndexListDecode(const uint32_t* words, bool isRuns, uint32_t count, uint32_t* out);

// A list kept item by item, read from its last item back: next() gives the items in turn.
struct SpatialIndexListItemsBack {
  const uint32_t* items;
  int32_t entry;  // the next one
  uint32_t next() { return items[entry--]; }
};

inline SpatialIndexListItemsBack SpatialIndexListItemsFromEnd(const uint32_t* words, uint32_t count) {
  return SpatialIndexListItemsBack{words, static_cast<int32_t>(count) - 1};
}

// A list kept as runs, read from the last item of its last run back: each run from its end to
// its start, the runs from the last to the first.
struct SpatialIndexListRunsBack {
  const uint32_t* run;  // the two words of the run being read, once it is started
  uint32_t left;        // of its items
  uint32_t item;        // the next one
  uint32_t back;        // what goes one item back in the run: 1 when it counts down, else -1
  uint32_t next() {
    if (left == 0) {
      run -= 2;
      left = run[1] & SPATIAL_INDEX_RUN_LENGTH;
      back = (run[1] & SPATIAL_INDEX_RUN_DOWN) != 0 ? 1u : 0xFFFFFFFFu;
      item = run[0] - back * (left - 1);  // its last item
    }
    --left;
    const uint32_t value = item;
    item += back;
    return value;
  }
};

inline SpatialIndexListRunsBack SpatialIndexListRunsFromEnd(const uint32_t* words) {
  return SpatialIndexListRunsBack{words + 1 + 2 * words[0], 0, 0, 0};
}
