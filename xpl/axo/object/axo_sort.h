// xpl/axo/object/axo_sort.h — the stable merge sort behind list sorting and ordered dictionary views.
//
// Comparisons come from script values (collate slots), which need not be consistent: NaN
// compares unequal to itself, mixed types answer 1 both ways. A quicksort partition scans until
// a comparison stops it and can run off the range on such input; this merge sort only ever
// indexes inside the range, whatever the comparisons answer, and always terminates in
// O(n log n) comparisons. It is stable, so equal items keep their order. It sorts a scratch copy
// and writes back only on success, so a comparison that raises leaves the input as it was.
#pragma once
#ifndef QV_AXO_INTERNAL
#error "axo_sort.h is internal to xpl/axo"
#endif
#include <cstddef>
#include <vector>

namespace axo_sort {

inline constexpr size_t kInsertionRun = 16;  //!< runs this short are sorted by insertion

// less(a, b) answers true when a must come before b.
template <typename T, typename Less>
void insertionSort(T* items, size_t count, Less& less) {
  for (size_t i = 1; i < count; ++i) {
    T moving = items[i];
    size_t j = i;
    while (j > 0 && less(moving, items[j - 1])) {
      items[j] = items[j - 1];
      --j;
    }
    items[j] = moving;
  }
}

template <typename T, typename Less>
void mergeSort(T* items, T* scratch, size_t count, Less& less) {
  if (count <= kInsertionRun) {
    insertionSort(items, count, less);
    return;
  }
  size_t half = count / 2;
  mergeSort(items, scratch, half, less);
  mergeSort(items + half, scratch, count - half, less);
  if (!less(items[half], items[half - 1])) return;  // already in order
  for (size_t i = 0; i < half; ++i) scratch[i] = items[i];
  size_t left = 0, right = half, out = 0;
  while (left < half && right < count) {
    // Take from the right only when strictly before: keeps equal items in order.
    if (less(items[right], scratch[left]))
      items[out++] = items[right++];
    else
      items[out++] = scratch[left++];
  }
  while (left < half) items[out++] = scratch[left++];
}

//! Sorts `items` stably; on an exception from `less` the vector is unchanged.
template <typename T, typename Less>
void stableSort(std::vector<T>& items, Less less) {
  if (items.size() < 2) return;
  std::vector<T> work(items);
  std::vector<T> scratch(items.size() / 2 + 1);
  mergeSort(work.data(), scratch.data(), work.size(), less);
  items.swap(work);
}

}  // namespace axo_sort
