// GrowingArray: a contiguous array of trivially copyable records that grows geometrically with
// realloc, so that large arrays move their pages instead of being copied (no double peak while
// reading millions of triangles). Storage failure throws std::bad_alloc, which the run reports
// as a storage allocation error.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

template <typename T>
struct GrowingArray {
  static_assert(std::is_trivially_copyable_v<T>, "records are moved by realloc");

  T* items = nullptr;
  size_t count = 0;
  size_t capacity = 0;

  GrowingArray() = default;
  GrowingArray(const GrowingArray&) = delete;
  GrowingArray& operator=(const GrowingArray&) = delete;
  GrowingArray(GrowingArray&& other) noexcept { *this = static_cast<GrowingArray&&>(other); }
  GrowingArray& operator=(GrowingArray&& other) noexcept {
    if (this != &other) {
      std::free(items);
      items = other.items;
      count = other.count;
      capacity = other.capacity;
      other.items = nullptr;
      other.count = other.capacity = 0;
    }
    return *this;
  }
  ~GrowingArray() { std::free(items); }

  void reserve(size_t wanted) {
    if (wanted <= capacity) return;
    if (wanted > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    T* grown = static_cast<T*>(std::realloc(items, wanted * sizeof(T)));
    if (grown == nullptr) throw std::bad_alloc();
    items = grown;
    capacity = wanted;
  }
  // By value: the item may be one of this array's own records, which growing would move.
  void push_back(T item) {
    growFor(count + 1);
    items[count++] = item;
  }
  // Appends n copies of item.
  void append(size_t n, T item) {
    growFor(count + n);
    for (size_t i = 0; i < n; ++i) items[count + i] = item;
    count += n;
  }
  // Records beyond the old count are left to the caller to fill.
  void resize(size_t n) {
    growFor(n);
    count = n;
  }
  void clear() { count = 0; }
  // Gives back the room beyond the records held, for arrays that are complete.
  void shrinkToFit() {
    if (capacity == count) return;
    if (count == 0) {
      release();
      return;
    }
    T* shrunk = static_cast<T*>(std::realloc(items, count * sizeof(T)));
    if (shrunk != nullptr) {  // a failed shrink keeps the larger block, which is still valid
      items = shrunk;
      capacity = count;
    }
  }
  void release() {
    std::free(items);
    items = nullptr;
    count = capacity = 0;
  }

  size_t size() const { return count; }
  T* data() { return items; }
  const T* data() const { return items; }
  T& operator[](size_t i) { return items[i]; }
  const T& operator[](size_t i) const { return items[i]; }
  T* begin() { return items; }
  T* end() { return items + count; }
  const T* begin() const { return items; }
  const T* end() const { return items + count; }

 private:
  // At least half as much again as now, so that n appends cost O(n) in all.
  void growFor(size_t wanted) {
    if (wanted <= capacity) return;
    const size_t grown = capacity < 16 ? 16 : capacity + capacity / 2;
    reserve(wanted > grown ? wanted : grown);
  }
};
