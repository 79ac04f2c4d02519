// xpl/axo/object/axo_vstackdigest.h — the digest value stack: one list of value pairs per nesting level,
// answered as a short code that does not depend on the order the pairs were added in.
// It lives beside the object model because its levels are script lists; it joins the gangs of
// epa_vstack.h like any other stack. Server only: the later revision has no digest stack.
#pragma once
#include "xpl/axo/object/axo_type.h"
#include "xpl/epa/epa_string.h"
#include "xpl/epa/epa_stringdigest.h"
#include "xpl/epa/epa_vstack.h"

class EPA_VStackDigest final : public EPA_VStackBase {
 public:
  //! Level 0 holds an empty list from construction.
  EPA_VStackDigest();
  ~EPA_VStackDigest() override;

  //! Depth + 1 and a new empty list at the new level. Bounds are kept by the gang.
  void push() override;
  //! Releases the current level's list; depth - 1.
  void pop() override;
  //! Appends the pair (a, b) to the current level's list.
  void add(const AXO_Object& a, const AXO_Object& b);
  //! "" for an empty level; otherwise the level's pairs are sorted (by their first element, then
  //! their second) and the last 8 lower-case hex digits of the SHA-1 of the list's repr answered.
  EPA_String getDigest();
  int getDepth() const { return m_depth; }

 private:
  int32_t m_depth = 0;
  AXO_Object m_levels[kEpaVStackLevels];
  EPA_StringDigest m_digest;
};
