// xpl/axo/object/axo_iterator.h — the one native way to walk any value's items.
//
// Dictionaries, lists and tuples are collections, None is empty, every other value is a
// collection of one item (itself). The end is fixed at construction; a dictionary is walked over
// a snapshot of its keys. Protocol: while position() < end(): next(), then use item().
#pragma once
#include "xpl/axo/object/axo_type.h"

class AXO_Iterator {
 public:
  enum class Kind : int32_t { none = 0, noneValue = 1, dict = 2, list = 3, tuple = 4, other = 5 };

  //! Takes a reference to the container; with `sorted`, dictionary keys ascend (the list sort).
  AXO_Iterator(const AXO_Object& container, bool sorted);
  AXO_Iterator(const AXO_Iterator&) = delete;
  AXO_Iterator& operator=(const AXO_Iterator&) = delete;

  //! Sets item (and key) and advances. An iterator over an empty holder raises RuntimeError
  //! "next() called on null container"; a shrunken list or tuple raises IndexError; a removed
  //! dictionary key raises KeyError.
  void next();
  //! The dictionary key, or the 1-based position for other kinds.
  void getKey(AXO_Object& out) const;

  const AXO_Object& item() const { return m_item; }
  int32_t position() const { return m_position; }
  int32_t end() const { return m_end; }
  Kind kind() const { return m_kind; }

 private:
  AXO_Object m_item;
  int32_t m_position = 0;
  int32_t m_end = 0;
  AXO_Object m_keyList;
  AXO_Object m_key;
  AXO_Object m_container;
  Kind m_kind = Kind::none;
};
