// netkit/nk_xmlp.h — XMLp, the XML reader: parses one whole document per Input and keeps a
// current element that XPath moves.
//
// Input parses the text with libxml2's push parser, without network access, without loading a
// DTD or an external entity and without substituting entities, so outside text cannot make the
// reader fetch a file; expansion stays inside libxml2's own limits. A document that is not
// well-formed raises the Error event (5: the parser's code and its message) and answers
// malformedXml; the document parsed before is kept. Input is bounded at 16 MiB (tooLarge).
//
// XPath: "/" the root element; "/a/b[2]/c" from the root, each step an element name (or "*")
// with an optional 1-based index among the siblings of that name; ".." the parent; "." stays;
// a path without a leading "/" starts at the current element; empty steps (a trailing "/")
// are skipped. Reading XPath answers the current element's path with an index where it is not
// the first of its name. A path naming no element answers noSuchElement and moves nothing.
//
// XText is all the text inside the current element; XElement its name as written (with the
// prefix); XNamespace its namespace; XChildren its child elements. Attr* read the attributes
// (namespace declarations are not attributes), AttrName the local name.
#pragma once
#include <string>

#include "netkit/nk_component.h"
#include "netkit/nk_describe.h"

#define NK_XMLP_METHODS(M)      \
  M(1, Config, "t", true, false) \
  M(2, Input, "t", false, false) \
  M(3, Reset, "", false, false)

#define NK_XMLP_PROPERTIES(P)           \
  P(1, AttrCount, integer, R, 0)        \
  P(2, AttrName, text, R, 1)            \
  P(3, AttrNamespace, text, R, 1)       \
  P(4, AttrPrefix, text, R, 1)          \
  P(5, AttrValue, text, R, 1)           \
  P(6, XChildren, integer, R, 0)        \
  P(7, XElement, text, R, 0)            \
  P(8, XNamespace, text, R, 0)          \
  P(9, XPath, text, RW, 0)              \
  P(10, XText, text, R, 0)

#define NK_XMLP_EVENTS(E)    \
  E(1, Characters)           \
  E(2, Comment)              \
  E(3, EndElement)           \
  E(4, EndPrefixMapping)     \
  E(5, Error)                \
  E(6, EvalEntity)           \
  E(7, IgnorableWhitespace)  \
  E(8, Meta)                 \
  E(9, PI)                   \
  E(10, SpecialSection)      \
  E(11, StartElement)        \
  E(12, StartPrefixMapping)

NK_DESCRIPTION(XMLp, NK_XMLP_METHODS, NK_XMLP_PROPERTIES, NK_XMLP_EVENTS)

namespace netkit {

class XMLpComponent final : public Component {
 public:
  static constexpr size_t kMaxInput = size_t{16} << 20;

  XMLpComponent(EventSink sink, void* owner) : Component(sink, owner) {}
  ~XMLpComponent() override;

  const char* className() const override { return "XMLp"; }
  const PropertyInfo* properties(int* count) const override;
  const MethodInfo* methods(int* count) const override;

 protected:
  int setProperty(const PropertyInfo& info, int index, const void* value, int length) override;
  const void* getProperty(const PropertyInfo& info, int index, int* length) override;
  int callMethod(const MethodInfo& info, int argCount, const char* const* args) override;
  int callTyped(const MethodInfo& info, int n, void** values, int* lengths) override;

 private:
  int input(const char* text, size_t length);
  int moveTo(const std::string& path);
  void* attribute(int index) const;
  const void* answer(const std::string& text, int* length);
  void clear();

  void* m_doc = nullptr;      //!< xmlDocPtr
  void* m_current = nullptr;  //!< xmlNodePtr, an element of m_doc
  ByteValue m_answer;
};

}  // namespace netkit

NK_DECLARE_FLAT(XMLp)
