// xpl/axo/object/axo_vstackdigest.cpp — the digest value stack.
#include "xpl/axo/object/axo_vstackdigest.h"

#include <string>

#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_tuple.h"

namespace {
constexpr int kCodeDigits = 8;
}

EPA_VStackDigest::EPA_VStackDigest() { AXO_List_New(m_levels[0]); }

EPA_VStackDigest::~EPA_VStackDigest() = default;

void EPA_VStackDigest::push() {
  ++m_depth;
  AXO_List_New(m_levels[m_depth]);
}

void EPA_VStackDigest::pop() {
  m_levels[m_depth].clear();
  --m_depth;
}

void EPA_VStackDigest::add(const AXO_Object& a, const AXO_Object& b) {
  AXO_Object pair;
  AXO_Tuple_New(pair);
  AXO_Tuple_Append(a, pair);
  AXO_Tuple_Append(b, pair);
  AXO_List_Append(m_levels[m_depth], pair);
}

EPA_String EPA_VStackDigest::getDigest() {
  AXO_ListType* list = PyList_SafeCast(m_levels[m_depth]);
  if (list->count() == 0) return EPA_String("");
  // Tuples collate element by element, so this orders by the first element and breaks its ties
  // by the second: equal pairs in any order give one text.
  list->sort(false);
  std::string repr;
  AXO_Object_ToString(m_levels[m_depth], repr);
  EPA_String hex;
  m_digest.sha1Hex(repr.data(), static_cast<int>(repr.size()), hex);
  return EPA_String(hex.cString() + hex.length() - kCodeDigits);
}
