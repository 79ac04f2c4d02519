// fsi/fsi_listlargest.cpp — the largest-N list.
#include "fsi/fsi_listlargest.h"

#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_tuple.h"

// Batches the sort and cut of a largest-N list: finish does both, and trimNow runs it and then
// takes the N-th entry's value as the threshold.
FSI_ListLargest::FSI_ListLargest(int32_t capacity) : m_capacity(capacity) {}

void FSI_ListLargest::finish() {
  list()->sort(true);
  list()->truncate(m_capacity);
}

void FSI_ListLargest::trimNow() {
  finish();
  // With N below 1 there is no N-th entry to read, so the threshold stays as it was; with N = 10
  // it comes from item 9.
  if (m_capacity < 1) return;
  AXO_Type* entry = list()->itemAt(m_capacity - 1);
  m_threshold = AXO_Object_GetInt64(AXO_Object(static_cast<AXO_TupleType*>(entry)->itemAt(0)));
}
