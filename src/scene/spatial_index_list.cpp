/*
 * Packs a list of item numbers into runs of consecutive numbers, or copies it unchanged, and
 * restores it in order. One routine both counts and writes the runs, so the chosen size matches
 * what is written. Encoding needs the form chosen for that same list.
 */
#include "scene/spatial_index_list.h"

#include <cstring>

namespace {

// The runs of consecutive items in list, written after their count to words unless it is null;
// counting stops once there are more than limit.
uint32_t encodeRuns(const uint32_t* list, uint32_t count, uint32_t limit, uint32_t* words) {
  uint32_t runs = 0;
  for (uint32_t at = 0; at < count && runs <= limit;) {
    uint32_t length = 1;
    bool isDown = false;
    // 4 5 6 9 8 gives 4 with length 3, then 9 with length 2 counting down; an item without a
    // consecutive successor becomes a run of 1.
    if (at + 1 < count && (list[at + 1] == list[at] + 1 || list[at + 1] == list[at] - 1)) {
      isDown = list[at + 1] == list[at] - 1;
      const uint32_t step = isDown ? 0xFFFFFFFFu : 1u;
      while (at + length < count && list[at + length] == list[at + length - 1] + step) ++length;
    }
    if (words != nullptr) {
      words[1 + 2 * runs] = list[at];
      words[2 + 2 * runs] = length | (isDown ? SPATIAL_INDEX_RUN_DOWN : 0u);
    }
    ++runs;
    at += length;
  }
  if (words != nullptr) words[0] = runs;
  return runs;
}

}  // namespace

SpatialIndexListForm SpatialIndexListFormOf(const uint32_t* list, uint32_t count) {
  if (count < SPATIAL_INDEX_RUNS_MIN_COUNT) return SpatialIndexListForm{false, count};
  // For 16 items, (8 - 1) / 2 allows 3 runs, 7 words; the minimum count keeps the subtraction from
  // wrapping.
  const uint32_t limit = (count / 2 - 1) / 2;  // 1 + 2 × runs <= count / 2
  const uint32_t runs = encodeRuns(list, count, limit, nullptr);
  if (runs > limit) return SpatialIndexListForm{false, count};
  return SpatialIndexListForm{true, 1 + 2 * runs};
}

void SpatialIndexListEncode(const uint32_t* list, uint32_t count, SpatialIndexListForm form,
                            uint32_t* words) {
  if (!form.isRuns) {
    if (count > 0) std::memcpy(words, list, count * sizeof(uint32_t));
    return;
  }
  // The word count gives back the exact number of runs, so the limit never cuts the writing short.
  encodeRuns(list, count, (form.words - 1) / 2, words);
}

void SpatialIndexListDecode(const uint32_t* words, bool isRuns, uint32_t count, uint32_t* out) {
  if (!isRuns) {
    if (count > 0) std::memcpy(out, words, count * sizeof(uint32_t));
    return;
  }
  const uint32_t runs = words[0];
  for (uint32_t run = 0; run < runs; ++run) {
    uint32_t item = words[1 + 2 * run];
    const uint32_t length = words[2 + 2 * run] & SPATIAL_INDEX_RUN_LENGTH;
    const uint32_t step = (words[2 + 2 * run] & SPATIAL_INDEX_RUN_DOWN) != 0 ? 0xFFFFFFFFu : 1u;
    // After a run down to 0 item wraps, but length ends the loop before that value is written.
    for (uint32_t k = 0; k < length; ++k, item += step) *out++ = item;
  }
}
