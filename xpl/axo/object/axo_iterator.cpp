// xpl/axo/object/axo_iterator.cpp — walking the items of any value.
#include "xpl/axo/object/axo_iterator.h"

#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_tuple.h"

namespace {
// Turns a value into a run of items addressed by position: the constructor picks the kind from the
// container's type and fixes the end, next() fetches the item at the current position and then
// advances, and getKey() tells where that item came from.
constexpr const char kAxoIteratorSource[] = "axo_iterator";
}

AXO_Iterator::AXO_Iterator(const AXO_Object& container, bool sorted) : m_container(container) {
  // An empty holder keeps the default kind and an end of 0, so a loop on position() < end() does
  // nothing and a direct next() raises.
  if (container.isEmpty()) return;
  if (container.is(kAxoNoneType)) {
    m_kind = Kind::noneValue;
  } else if (container.is(kAxoDictType)) {
    m_kind = Kind::dict;
    AXO_Dict_Keys(container, m_keyList);
    if (sorted) PyList_SafeCast(m_keyList)->sort(false);
    m_end = AXO_List_Size(m_keyList);
  } else if (container.is(kAxoListType)) {
    m_kind = Kind::list;
    m_end = AXO_List_Size(container);
  } else if (container.is(kAxoTupleType)) {
    m_kind = Kind::tuple;
    m_end = PyTuple_SafeCast(container)->count();
  } else {
    m_kind = Kind::other;
    m_end = 1;
  }
}

void AXO_Iterator::next() {
  switch (m_kind) {
    case Kind::none:
      AXO_Raise(kAxoIteratorSource, __LINE__, "RuntimeError", "", "next() called on null container", nullptr);
    case Kind::noneValue:
      break;
    case Kind::dict:
      AXO_List_GetItem(m_keyList, m_position, m_key);
      AXO_Dict_GetItem(m_container, m_key, m_item);
      break;
    case Kind::list:
      AXO_List_GetItem(m_container, m_position, m_item);
      break;
    case Kind::tuple:
      AXO_Tuple_GetItem(m_container, m_position, m_item);
      break;
    case Kind::other:
      m_item = m_container;
      break;
  }
  // The step comes after the fetch, so a fetch that raises leaves the position unchanged.
  ++m_position;
}

void AXO_Iterator::getKey(AXO_Object& out) const {
  if (m_kind == Kind::dict)
    out = m_key;
  else
    AXO_Int_Set(out, m_position);
}
