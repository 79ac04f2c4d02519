// fsi/fsi_listlargest.h — FSI_ListLargest: the N largest entries seen, trimmed in batches.
//
// Entries are tuples whose first item is the 64-bit ranking value; the rest is the caller's.
// Order is descending by tuple comparison (value first, ties by the items after it). The list
// may grow to N + 1000 entries before trim sorts and cuts it, so a sort costs once per 1000
// surplus entries, and the threshold (the N-th value after a trim) lets callers skip rows that
// cannot enter: append only entries >= threshold, trim after each append, finish at the end.
#pragma once
#include <cstdint>

#include "xpl/axo/object/axo_list.h"

inline constexpr int32_t kFsiListLargestSlack = 1000;

class FSI_ListLargest : public AXO_List {
 public:
  explicit FSI_ListLargest(int32_t capacity);

  //! After each append: with more than N + 1000 entries, finish and take the N-th value as the
  //! threshold.
  void trim() {
    if (size() > m_capacity + kFsiListLargestSlack) trimNow();
  }
  //! Sorts descending and keeps the first N entries.
  void finish();

  int64_t threshold() const { return m_threshold; }
  int32_t capacity() const { return m_capacity; }

 private:
  void trimNow();

  int64_t m_threshold = 0;
  int32_t m_capacity;
};
